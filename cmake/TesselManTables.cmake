# Manual page entries written from a table of the Markdown documentation, so
# that each table is kept in one place, the docs, and the manual pages follow
# it when they are installed.
#
#   tessel_man_table_entries(<variable> <markdown> <marker> <tag> <body>)
#
# takes the first table after the first line of the file <markdown> that
# begins with <marker> (a heading, or the sentence that leads to the table;
# the table must come before the next heading) and sets <variable> to one
# `.TP` entry per row of it: <tag> is the entry's tag line, <body> its text,
# with `\n` between lines. In both, <name> stands for the row's cell in the
# column whose header is name (in any letter case); <Name> gives the cell with
# its first letter in upper case (unless it begins with the name of one of
# tessel's programs). A cell that ends with a full stop does not
# get a second one from the text after it. A header that the table lacks, a
# missing table or one without rows stops the install.
#
# Cells become roff: code spans are bold, with `-` as a minus sign, links keep
# their text, backslashes are escaped, and a line that would begin with `.` or
# `'` (a request to roff) begins with `\&` instead.

# The functions keep these policies wherever they are called (an install
# script sets none).
cmake_policy(VERSION 3.25)

# The roff of a cell's Markdown text.
function(tessel_roff_of_markdown result text)
  # Escaped backticks and pipes are literal characters, never code spans.
  string(ASCII 1 backtick)
  string(REPLACE "\\`" "${backtick}" text "${text}")
  string(REPLACE "\\|" "|" text "${text}")
  # Links keep their text, which may hold code spans.
  string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" text "${text}")
  set(roff "")
  while(NOT text STREQUAL "")
    string(FIND "${text}" "`" open)
    if(open EQUAL -1)
      set(prose "${text}")
      set(text "")
      set(code "")
    else()
      string(SUBSTRING "${text}" 0 ${open} prose)
      math(EXPR after "${open} + 1")
      string(SUBSTRING "${text}" ${after} -1 rest)
      string(FIND "${rest}" "`" close)
      if(close EQUAL -1)
        # An unmatched backtick is text.
        set(prose "${text}")
        set(text "")
        set(code "")
      else()
        string(SUBSTRING "${rest}" 0 ${close} code)
        math(EXPR after "${close} + 1")
        string(SUBSTRING "${rest}" ${after} -1 text)
        string(REPLACE "\\" "\\e" code "${code}")
        string(REPLACE "-" "\\-" code "${code}")
        set(code "\\fB${code}\\fR")
      endif()
    endif()
    # Prose: Markdown's escapes keep their character.
    string(REGEX REPLACE "\\\\([]\\!\"#$%&'()*+,./:<=>?@[^_{}~-])" "\\1" prose "${prose}")
    string(REPLACE "\\" "\\e" prose "${prose}")
    string(APPEND roff "${prose}${code}")
  endwhile()
  string(REPLACE "${backtick}" "`" roff "${roff}")
  set(${result} "${roff}" PARENT_SCOPE)
endfunction()

# The cells of a table row, as variables <prefix>_0, <prefix>_1, ... and their
# count as <prefix>_count (lists would split cells at their semicolons).
function(tessel_markdown_cells prefix row)
  string(ASCII 2 pipe)
  string(REPLACE "\\|" "${pipe}" row "${row}")
  string(STRIP "${row}" row)
  string(REGEX REPLACE "^\\|" "" row "${row}")
  string(REGEX REPLACE "\\|$" "" row "${row}")
  set(count 0)
  while(TRUE)
    string(FIND "${row}" "|" bar)
    if(bar EQUAL -1)
      set(cell "${row}")
    else()
      string(SUBSTRING "${row}" 0 ${bar} cell)
      math(EXPR after "${bar} + 1")
      string(SUBSTRING "${row}" ${after} -1 row)
    endif()
    string(REPLACE "${pipe}" "\\|" cell "${cell}")
    string(STRIP "${cell}" cell)
    set(${prefix}_${count} "${cell}" PARENT_SCOPE)
    math(EXPR count "${count} + 1")
    if(bar EQUAL -1)
      break()
    endif()
  endwhile()
  set(${prefix}_count ${count} PARENT_SCOPE)
endfunction()

# <template> with each <name> replaced by the row's roff cell (variables
# cell_<column> and column_<name> of the caller), in one pass, so that a cell
# holding <text> is never taken for a placeholder.
function(tessel_fill_template result template where)
  set(filled "")
  while(TRUE)
    string(REGEX MATCH "<([A-Za-z][A-Za-z0-9 _-]*)>" placeholder "${template}")
    if(placeholder STREQUAL "")
      break()
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(FIND "${template}" "${placeholder}" at)
    string(SUBSTRING "${template}" 0 ${at} literal)
    string(LENGTH "${placeholder}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${template}" ${after} -1 template)
    string(TOLOWER "${name}" key)
    string(MAKE_C_IDENTIFIER "${key}" key)
    if(NOT DEFINED column_${key})
      message(FATAL_ERROR "${where}: the table has no column \"${name}\"")
    endif()
    set(value "${cell_${column_${key}}}")
    # tessel's programs keep their names in lower case.
    if(name MATCHES "^[A-Z]" AND value MATCHES "^[a-z]" AND NOT value MATCHES "^tessel([ -]|$)")
      string(SUBSTRING "${value}" 0 1 first)
      string(SUBSTRING "${value}" 1 -1 value)
      string(TOUPPER "${first}" first)
      set(value "${first}${value}")
    endif()
    if(value MATCHES "\\.$" AND template MATCHES "^\\.")
      string(REGEX REPLACE "\\.$" "" value "${value}")
    endif()
    string(APPEND filled "${literal}${value}")
  endwhile()
  string(APPEND filled "${template}")
  # Text from the docs never starts a request.
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" filled "\n${filled}")
  string(SUBSTRING "${filled}" 1 -1 filled)
  set(${result} "${filled}" PARENT_SCOPE)
endfunction()

function(tessel_man_table_entries variable markdown marker tag body)
  set(where "${markdown}, the table after \"${marker}\"")
  file(READ "${markdown}" text)
  string(FIND "\n${text}" "\n${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${markdown}: no line begins with \"${marker}\"")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  # Past the marker's own line.
  string(FIND "${text}" "\n" end)
  if(end EQUAL -1)
    set(text "")
  else()
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" ${end} -1 text)
  endif()

  set(entries "")
  set(row 0)
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${text}" ${end} -1 text)
    endif()
    if(NOT line MATCHES "^[ ]*\\|")
      if(row GREATER 0)
        break()
      elseif(line MATCHES "^#")
        break()
      endif()
      continue()
    endif()
    if(row EQUAL 0)
      # The header: each column's number by its name.
      tessel_markdown_cells(header "${line}")
      set(columns ${header_count})
      math(EXPR last "${columns} - 1")
      foreach(column RANGE ${last})
        string(TOLOWER "${header_${column}}" key)
        string(MAKE_C_IDENTIFIER "${key}" key)
        set(column_${key} ${column})
      endforeach()
    elseif(row EQUAL 1)
      if(NOT line MATCHES "^[ ]*\\|[ :|-]+$")
        message(FATAL_ERROR "${where}: the header is not followed by the delimiter row")
      endif()
    else()
      tessel_markdown_cells(cells "${line}")
      if(NOT cells_count EQUAL columns)
        message(FATAL_ERROR "${where}: ${cells_count} cells where the header has ${columns}: ${line}")
      endif()
      foreach(column RANGE ${last})
        tessel_roff_of_markdown(cell_${column} "${cells_${column}}")
      endforeach()
      tessel_fill_template(tag_line "${tag}" "${where}")
      tessel_fill_template(body_lines "${body}" "${where}")
      string(APPEND entries ".TP\n${tag_line}\n${body_lines}\n")
    endif()
    math(EXPR row "${row} + 1")
  endwhile()
  if(row LESS 3)
    message(FATAL_ERROR "${where}: no table with rows before the next heading")
  endif()
  string(REGEX REPLACE "\n$" "" entries "${entries}")
  set(${variable} "${entries}" PARENT_SCOPE)
endfunction()
