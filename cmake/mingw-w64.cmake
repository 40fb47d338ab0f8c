# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# <thread> and std::jthread work):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The tests run under Wine (see Windows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORA_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW tree only, never from the build
# machine's /usr/include (its C library headers are Linux's); programs that
# run during the build come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVORA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
