# find_package(libkx CONFIG): the imported static library libkx::kx, with
# the installed headers' folder as its include directory.
include(${CMAKE_CURRENT_LIST_DIR}/libkxTargets.cmake)
