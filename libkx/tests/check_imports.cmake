# Fails unless every symbol the archive leaves undefined is malloc, free,
# write, the C library's accessor of errno (__errno_location in glibc and
# musl; __errno, __error or ___errno elsewhere), one the archive defines
# itself, or one of the compiler's own integer helpers: on 32-bit targets 64-bit division and shifts become calls
# such as __divdi3, __udivdi3, __moddi3, __umoddi3 and __udivmoddi4, which
# come from the compiler's runtime (libgcc or compiler-rt), not the C
# library. Every other name is refused, whatever library would provide it
# (memcpy, strlen, calloc, __stack_chk_fail...); the linker's
# _GLOBAL_OFFSET_TABLE_ passes too. Sanitizer builds may also
# import their runtime's entry points (SANITIZER_PREFIXES, name prefixes).
# usage: cmake -DNM=nm -DARCHIVE=libkx.a [-DSANITIZER_PREFIXES=...] -P check_imports.cmake
cmake_minimum_required(VERSION 3.21)
foreach(var NM ARCHIVE)
  if(NOT ${var})
    message(FATAL_ERROR "check_imports: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -u ${ARCHIVE}
  OUTPUT_VARIABLE undefined_text RESULT_VARIABLE undefined_rc)
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE}
  OUTPUT_VARIABLE defined_text RESULT_VARIABLE defined_rc)
if(NOT undefined_rc EQUAL 0 OR NOT defined_rc EQUAL 0)
  message(FATAL_ERROR "check_imports: ${NM} failed on ${ARCHIVE}")
endif()

string(REGEX MATCHALL "[ \t]U [^ \t\r\n]+" undefined "${undefined_text}")
list(TRANSFORM undefined REPLACE "^[ \t]U " "")
string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Z] [^ \t\r\n]+" defined "${defined_text}")
list(TRANSFORM defined REPLACE "^[0-9a-fA-F]+ [A-Z] " "")
if(NOT defined)
  message(FATAL_ERROR "check_imports: ${ARCHIVE} defines no symbols")
endif()

set(imports "")
set(forbidden "")
foreach(symbol IN LISTS undefined)
  if(symbol IN_LIST defined)
    continue()
  endif()
  list(APPEND imports ${symbol})
  set(allowed FALSE)
  # _GLOBAL_OFFSET_TABLE_ is the linker's own: position-independent code
  # on i386 and other targets refers to it.
  if(symbol MATCHES "^(malloc|free|write|_GLOBAL_OFFSET_TABLE_)$")
    set(allowed TRUE)
  endif()
  if(symbol MATCHES "^(__errno_location|__errno|__error|___errno)$")
    set(allowed TRUE)
  endif()
  # __<operation><mode>i<arity>: the integer arithmetic helpers by their
  # libgcc names, in single (s), double (d) or tetra (t) width.
  if(symbol MATCHES "^__(u?(div|mod|divmod)|ash[lr]|lshr|mul|neg|u?cmp|clz|ctz|ffs|popcount|parity|bswap|absv|addv|subv|mulv|negv|mulo)[sdt]i[234]$")
    set(allowed TRUE)
  endif()
  foreach(prefix IN LISTS SANITIZER_PREFIXES)
    string(FIND "${symbol}" "${prefix}" at)
    if(at EQUAL 0)
      set(allowed TRUE)
    endif()
  endforeach()
  if(NOT allowed)
    list(APPEND forbidden ${symbol})
  endif()
endforeach()
list(REMOVE_DUPLICATES imports)
list(REMOVE_DUPLICATES forbidden)

list(JOIN imports " " imports_text)
message(STATUS "imports: ${imports_text}")
if(forbidden)
  list(JOIN forbidden " " forbidden_text)
  message(STATUS "refused: ${forbidden_text}")
  message(FATAL_ERROR "${ARCHIVE} imports more than malloc, free, write and errno: ${forbidden_text}")
endif()
