# libkx as a CMake project uses it. First through the installed package: the
# libkx component of BUILD is installed into a scratch prefix, a consumer
# project finds it with find_package(libkx CONFIG), builds and runs; the
# prefix is then moved and the consumer built again from its new place.
# Then as a subproject: the consumer takes libkx in with add_subdirectory;
# the archive stays in libkx's own build folder and the consumer's install
# installs no file of libkx unless LIBKX_INSTALL is turned on.
# usage: cmake -DBUILD=dir -DSOURCE=libkx -DCONSUMER=dir -DSCRATCH=dir
#              -DGENERATOR=Ninja -DCC=cc [-DCFLAGS=...] [-DLDFLAGS=...]
#              -P package_check.cmake
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/check_steps.cmake)
require_arguments(package_check BUILD SOURCE CONSUMER SCRATCH GENERATOR CC)

set(expected "consumer ok 1 -9223372036854775807\n")
function(consumer step dir)
  run("${step}: configure" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${dir}
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${CFLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}" ${ARGN})
  run("${step}: build" ${CMAKE_COMMAND} --build ${dir})
  run("${step}: run" ${dir}/consumer)
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${step}: the consumer wrote \"${run_output}\"")
  endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# The tessel build keeps the archive where it promises it.
if(NOT EXISTS ${BUILD}/libkx.a)
  message(FATAL_ERROR "no libkx.a in ${BUILD}")
endif()

# The installed package.
run(install ${CMAKE_COMMAND} --install ${BUILD} --component libkx
  --prefix ${SCRATCH}/prefix)
foreach(f lib/cmake/libkx/libkxConfig.cmake lib/cmake/libkx/libkxConfigVersion.cmake
    lib/cmake/libkx/libkxTargets.cmake lib/libkx.a include/libkx/libkx.h)
  if(NOT EXISTS ${SCRATCH}/prefix/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
consumer(find_package ${SCRATCH}/by-package -DCMAKE_PREFIX_PATH=${SCRATCH}/prefix)
file(RENAME ${SCRATCH}/prefix ${SCRATCH}/moved)
consumer(moved ${SCRATCH}/by-moved-package -DCMAKE_PREFIX_PATH=${SCRATCH}/moved)

# A subproject: the archive in libkx's build folder, nothing of libkx installed.
consumer(subproject ${SCRATCH}/sub -DLIBKX_SOURCE=${SOURCE})
if(NOT EXISTS ${SCRATCH}/sub/libkx/libkx.a OR EXISTS ${SCRATCH}/sub/libkx.a)
  message(FATAL_ERROR "subproject: the archive is not in libkx's own build folder")
endif()
run("subproject: install" ${CMAKE_COMMAND} --install ${SCRATCH}/sub
  --prefix ${SCRATCH}/sub-prefix)
file(GLOB_RECURSE installed RELATIVE ${SCRATCH}/sub-prefix ${SCRATCH}/sub-prefix/*)
if(NOT installed STREQUAL "bin/consumer")
  message(FATAL_ERROR "subproject: the consumer's install installed: ${installed}")
endif()
# Asked for, libkx installs along.
run("subproject: LIBKX_INSTALL=ON" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${SCRATCH}/sub
  -DLIBKX_INSTALL=ON)
run("subproject: install with libkx" ${CMAKE_COMMAND} --install ${SCRATCH}/sub
  --prefix ${SCRATCH}/sub-prefix-libkx)
foreach(f bin/consumer lib/libkx.a lib/cmake/libkx/libkxConfig.cmake include/libkx/libkx.h)
  if(NOT EXISTS ${SCRATCH}/sub-prefix-libkx/${f})
    message(FATAL_ERROR "subproject with LIBKX_INSTALL=ON: not installed: ${f}")
  endif()
endforeach()
