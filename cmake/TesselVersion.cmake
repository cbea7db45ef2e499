# The package version, asked of git when a package is made (by CPack and the
# install step), never at configure time: a new commit needs no new configure
# run, and configuring runs no git command.
#
#   PROJECT_VERSION+git<COMMITS>.g<HASH>-1   in a git checkout
#   PROJECT_VERSION-1                        outside git (a source tarball)
#
# COMMITS counts every commit reachable from HEAD, so a later commit always
# has the higher version under dpkg --compare-versions, and every git build
# sorts above the tarball build of the same project version. The "-1" is the
# Debian revision (the packaging of that upstream version).
#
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
