# libkx's C suite on another target, from the libkx directory alone:
#   PLATFORM=s390x  cross-built for s390x, a big-endian machine, with
#                 s390x-linux-gnu-gcc, every test program run by qemu-s390x
#   PLATFORM=m32    built by clang -m32 for 32-bit x86 and run natively (the
#                 imports check then sees the compiler's 64-bit division
#                 helpers); valgrind is left out, having no 32-bit runtime here
# Without the tools the run is skipped, saying which are missing.
# usage: cmake -DPLATFORM=s390x|m32 -DSOURCE=libkx -DSCRATCH=dir -DGENERATOR=Ninja
#              -P target_check.cmake
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/check_steps.cmake)
require_arguments(target_check PLATFORM SOURCE SCRATCH GENERATOR)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

if(PLATFORM STREQUAL "s390x")
  find_program(CROSS_CC s390x-linux-gnu-gcc)
  find_program(QEMU qemu-s390x)
  if(NOT CROSS_CC OR NOT QEMU OR NOT EXISTS /usr/s390x-linux-gnu/lib)
    message("libkx s390x run skipped: needs s390x-linux-gnu-gcc, libc6-dev-s390x-cross "
      "and qemu-user (scripts/install-deps deploy installs them)")
    return()
  endif()
  set(configure_args -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=s390x
    -DCMAKE_C_COMPILER=${CROSS_CC} -DCMAKE_CROSSCOMPILING_EMULATOR=${QEMU})
  # Where qemu finds the s390x C library; ctest passes it on to each test.
  set(ENV{QEMU_LD_PREFIX} /usr/s390x-linux-gnu)
elseif(PLATFORM STREQUAL "m32")
  find_program(CLANG clang)
  file(WRITE ${SCRATCH}/probe.c "int main(void) { return 0; }\n")
  set(probe_rc 1)
  if(CLANG)
    execute_process(COMMAND ${CLANG} -m32 -o ${SCRATCH}/probe ${SCRATCH}/probe.c
      RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT probe_rc EQUAL 0)
    message("libkx m32 run skipped: clang -m32 cannot link a program "
      "(needs clang, libc6-dev-i386 and lib32gcc-12-dev)")
    return()
  endif()
  # <errno.h> includes the kernel's <asm/errno.h>, which Debian's amd64
  # headers keep only in the 64-bit multiarch folder (gcc-multilib would add
  # the link, but conflicts with the cross compiler). x86's kernel headers
  # are the same for both widths, so when clang -m32 finds none, a folder
  # linking asm to the 64-bit one stands in.
  set(m32_flags -m32)
  file(WRITE ${SCRATCH}/errno_probe.c "#include <errno.h>\nint main(void) { return errno; }\n")
  execute_process(COMMAND ${CLANG} -m32 -o ${SCRATCH}/errno_probe ${SCRATCH}/errno_probe.c
    RESULT_VARIABLE errno_rc OUTPUT_QUIET ERROR_QUIET)
  set(x86_asm /usr/include/x86_64-linux-gnu/asm)
  if(NOT errno_rc EQUAL 0 AND EXISTS ${x86_asm}/errno.h)
    file(MAKE_DIRECTORY ${SCRATCH}/m32-include)
    file(CREATE_LINK ${x86_asm} ${SCRATCH}/m32-include/asm SYMBOLIC)
    string(APPEND m32_flags " -isystem ${SCRATCH}/m32-include")
  endif()
  set(configure_args -DCMAKE_C_COMPILER=${CLANG} "-DCMAKE_C_FLAGS=${m32_flags}"
    -DLIBKX_TEST_VALGRIND=OFF)
else()
  message(FATAL_ERROR "target_check: unknown PLATFORM ${PLATFORM}")
endif()

# The C suite alone: no C++ compiler is looked for.
set(ENV{CXX} ${SCRATCH}/no-c++-compiler)
run(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH}/build -G ${GENERATOR}
  ${configure_args})
run(build ${CMAKE_COMMAND} --build ${SCRATCH}/build)
run(test ${CMAKE_CTEST_COMMAND} --test-dir ${SCRATCH}/build --no-tests=error
  --output-on-failure -V)
string(REGEX MATCH "[0-9]+% tests passed, 0 tests failed out of [0-9]+"
  summary "${run_output}")
string(REGEX MATCH "-- imports: ([^\n]*)" imports "${run_output}")
set(imports "${CMAKE_MATCH_1}")
message(STATUS "${PLATFORM} suite: ${summary}")
message(STATUS "${PLATFORM} imports: ${imports}")
if(NOT run_output MATCHES "libkx\\.value_test\\.")
  message(FATAL_ERROR "the ${PLATFORM} run lacks the value tests:\n${run_output}")
endif()
if(PLATFORM STREQUAL "s390x" AND NOT run_output MATCHES "Test command: [^\n]*qemu-s390x")
  message(FATAL_ERROR "the s390x test programs did not run under qemu-s390x")
endif()
