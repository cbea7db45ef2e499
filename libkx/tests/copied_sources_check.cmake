# The sources compiled as another build would compile them, at -O2 into an
# archive of their own: without the two flags libkx's CMake file adds, the
# optimiser turns loops into C library calls and the imports check refuses
# the archive; with them it passes.
# usage: cmake -DCC=cc [-DCFLAGS=...] -DAR=ar -DNM=nm -DSOURCE=libkx
#              -DSCRATCH=dir -DFLAGS=-fno-builtin;... -P copied_sources_check.cmake
cmake_minimum_required(VERSION 3.21)
foreach(var CC AR NM SOURCE SCRATCH FLAGS)
  if(NOT ${var})
    message(FATAL_ERROR "copied_sources_check: ${var} not given")
  endif()
endforeach()
separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
list(JOIN FLAGS " " flags_text)
file(GLOB sources ${SOURCE}/*.c)

# Builds the archive with the extra flags given; sets `refused` to the names
# the imports check refuses ("" when it passes).
function(build_and_check name)
  set(dir ${SCRATCH}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(objects "")
  foreach(source IN LISTS sources)
    get_filename_component(base ${source} NAME_WE)
    execute_process(COMMAND ${CC} ${cflags} -std=c11 -O2 ${ARGN} -I${SOURCE}
        -c ${source} -o ${dir}/${base}.o
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "compiling ${source} failed:\n${err}")
    endif()
    list(APPEND objects ${dir}/${base}.o)
  endforeach()
  execute_process(COMMAND ${AR} rcs ${dir}/libkx.a ${objects} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${AR} failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DARCHIVE=${dir}/libkx.a
      -P ${CMAKE_CURRENT_LIST_DIR}/check_imports.cmake
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "-- refused: ([^\n]*)" matched "${out}")
  set(refused "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

build_and_check(plain)
message(STATUS "without ${flags_text}: refused ${refused}")
if(NOT refused)
  message(FATAL_ERROR "without ${flags_text} the archive imports nothing more: "
    "the flags would not be needed")
endif()
string(REPLACE " " ";" names "${refused}")
foreach(name IN LISTS names)
  if(NOT name MATCHES "^(memcpy|memset|memmove|strlen|calloc)$")
    message(FATAL_ERROR "without ${flags_text}: unexpected import ${name}")
  endif()
endforeach()

build_and_check(flagged ${FLAGS})
if(refused)
  message(FATAL_ERROR "with ${flags_text} the archive still imports ${refused}")
endif()
message(STATUS "with ${flags_text}: only malloc, free and write")
