# libkx as a C programmer gets it: the libkx directory alone, copied out of
# the tree, configured by a fresh CMake with no C++ compiler to be found,
# built, tested with its own suite and installed into a scratch prefix. Then
# the example program of the README's libkx section is compiled through
# pkg-config against that prefix, run, and its output compared with the
# output the README shows.
# usage: cmake -DSOURCE=libkx -DREADME=README.md -DSCRATCH=dir -DGENERATOR=Ninja
#              -DCC=cc -DPKG_CONFIG=pkg-config -P standalone_check.cmake
cmake_minimum_required(VERSION 3.21)

include(${CMAKE_CURRENT_LIST_DIR}/check_steps.cmake)
require_arguments(standalone_check SOURCE README SCRATCH GENERATOR CC PKG_CONFIG)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(COPY ${SOURCE}/ DESTINATION ${SCRATCH}/libkx)

# Without a C++ compiler the GoogleTest suite must simply be left out.
set(ENV{CXX} ${SCRATCH}/no-c++-compiler)
run(configure ${CMAKE_COMMAND} -S ${SCRATCH}/libkx -B ${SCRATCH}/build
  -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC})
run(build ${CMAKE_COMMAND} --build ${SCRATCH}/build)
run(test ${CMAKE_CTEST_COMMAND} --test-dir ${SCRATCH}/build --no-tests=error
  --output-on-failure)
string(REGEX MATCH "[0-9]+% tests passed, 0 tests failed out of [0-9]+"
  summary "${run_output}")
message(STATUS "standalone suite: ${summary}")
if(NOT run_output MATCHES "libkx\\.contract_test\\." OR
   NOT run_output MATCHES "libkx\\.value_test\\." OR
   NOT run_output MATCHES "libkx\\.imports_only_malloc_free_write_errno")
  message(FATAL_ERROR "the standalone suite lacks its C tests:\n${run_output}")
endif()
if(run_output MATCHES "libkx\\.(List|Output|Ltoa|Atol|Nextline)\\.")
  message(FATAL_ERROR "the GoogleTest suite ran without a C++ compiler")
endif()
run(install ${CMAKE_COMMAND} --install ${SCRATCH}/build --prefix ${SCRATCH}/prefix)

# libkx's README: its first C block is the example, the text
# block after it the example's output.
file(READ ${README} readme)
string(FIND "${readme}" "# libkx" section_at)
if(section_at EQUAL -1)
  message(FATAL_ERROR "no libkx section in ${README}")
endif()
string(SUBSTRING "${readme}" ${section_at} -1 section)
string(REGEX MATCH "\n```c\n([^`]*)\n```" c_block "${section}")
set(example "${CMAKE_MATCH_1}")
string(FIND "${section}" "${c_block}" c_at)
string(LENGTH "${c_block}" c_len)
math(EXPR after "${c_at} + ${c_len}")
string(SUBSTRING "${section}" ${after} -1 rest)
string(REGEX MATCH "```text\n([^`]*)```" text_block "${rest}")
set(expected "${CMAKE_MATCH_1}")
if(NOT example OR NOT expected)
  message(FATAL_ERROR "the libkx section lacks its example or its output")
endif()
file(WRITE ${SCRATCH}/example.c "${example}\n")

set(ENV{PKG_CONFIG_PATH} ${SCRATCH}/prefix/lib/pkgconfig)
run(pkg-config ${PKG_CONFIG} --cflags --libs libkx)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(compile ${CC} -std=c11 -Wall -Wextra -Werror -o ${SCRATCH}/example
  ${SCRATCH}/example.c ${flags})
run(example ${SCRATCH}/example)
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "the example wrote:\n${run_output}\nthe README shows:\n${expected}")
endif()
