# The package version, asked of git when a package is made (by CPack and the
# install step), never at configure time: a new commit needs no new configure
# run, and configuring runs no git command.
#
#   PROJECT_VERSION+git<COMMITS>.g<HASH>-1                  in a clean git checkout
#   PROJECT_VERSION+git<COMMITS>.g<HASH>.dirty<TIME>Z-1     with uncommitted changes
#   PROJECT_VERSION-1                                       outside git (a source tarball)
#
# COMMITS counts every commit reachable from HEAD, so a later commit always
# has the higher version under dpkg --compare-versions, and every git build
# sorts above the tarball build of the same project version. A tree with
# uncommitted changes (modified, deleted or new files that git does not
# ignore) adds the UTC time of its latest change (YYYYMMDDTHHMMSS, from the
# files' modification times, so every call for the same tree gives the same
# version): it sorts above the clean commit and every earlier build of it,
# and below the next commit. The "-1" is the Debian revision (the packaging of
# that upstream version).
#
# The UTC time of the latest uncommitted change in the tree, "" when there is
# none: a changed or new file's modification time, or for a deleted one its
# directory's (the nearest that still exists).
function(tessel_latest_change source_dir time_var)
  execute_process(COMMAND "${TESSEL_GIT}" -C "${source_dir}" -c core.quotePath=false
      status --porcelain=v1 --untracked-files=all
    RESULT_VARIABLE failed OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(latest "")
  if(NOT failed AND NOT status STREQUAL "")
    # "XY path" lines; a rename is "XY old -> new"; a name with a quote or a
    # control character comes in double quotes.
    string(REPLACE ";" "\\;" status "${status}")
    string(REPLACE "\n" ";" entries "${status}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^.. " "" entry "${entry}")
      string(REGEX REPLACE "^.* -> " "" entry "${entry}")
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" entry "${entry}")
      set(path "${source_dir}/${entry}")
      while(NOT EXISTS "${path}" AND NOT path STREQUAL source_dir)
        get_filename_component(path "${path}" DIRECTORY)
      endwhile()
      file(TIMESTAMP "${path}" time "%Y%m%dT%H%M%SZ" UTC)
      if(time STRGREATER latest)
        set(latest "${time}")
      endif()
    endforeach()
    if(latest STREQUAL "")
      string(TIMESTAMP latest "%Y%m%dT%H%M%SZ" UTC)
    endif()
  endif()
  set(${time_var} "${latest}" PARENT_SCOPE)
endfunction()


# tessel_package_version(SOURCE_DIR PROJECT_VERSION VERSION_VAR [DATE_VAR])
# sets VERSION_VAR to the version and DATE_VAR to the commit's date in the
# changelog's format (RFC 2822; the build time outside git).
function(tessel_package_version source_dir project_version version_var)
  set(version "${project_version}")
  set(date "")
  find_program(TESSEL_GIT git)
  if(TESSEL_GIT AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND "${TESSEL_GIT}" -C "${source_dir}" rev-list --count HEAD
      RESULT_VARIABLE count_failed OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # The date as a Debian changelog writes it, in English whatever the locale.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
      "${TESSEL_GIT}" -C "${source_dir}" log -1 --abbrev=12 --format=%h%n%ad "--date=format:%a, %d %b %Y %H:%M:%S %z"
      RESULT_VARIABLE log_failed OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT count_failed AND NOT log_failed AND count MATCHES "^[0-9]+$")
      string(REPLACE "\n" ";" head "${head}")
      list(GET head 0 hash)
      list(GET head 1 date)
      set(version "${project_version}+git${count}.g${hash}")
      tessel_latest_change("${source_dir}" changed)
      if(changed)
        set(version "${version}.dirty${changed}")
      endif()
      execute_process(COMMAND "${TESSEL_GIT}" -C "${source_dir}" rev-parse --is-shallow-repository
        OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(shallow STREQUAL "true")
        message(WARNING "${source_dir} is a shallow clone: the commit count ${count} is too low and the "
                        "package will not upgrade one built from a full clone (git fetch --unshallow)")
      endif()
    endif()
  endif()
  if(date STREQUAL "")
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  set(${version_var} "${version}-1" PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(${ARGV3} "${date}" PARENT_SCOPE)
  endif()
endfunction()
