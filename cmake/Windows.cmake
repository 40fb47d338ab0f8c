# The Windows build (cross compiled with MinGW-w64): header-only libraries
# through a folder of their own, GoogleTest built from Debian's sources, static
# executables, and the tests run under Wine.

# Windows 10 API level; Windows' own headers without their min/max macros;
# the C runtime's POSIX thread-safe functions (localtime_r, ...).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 NOMINMAX
  WIN32_LEAN_AND_MEAN UNICODE _UNICODE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# GCC 12's std::binary_semaphore without futexes (here) can miss a wake-up:
# a stop_callback destroyed while another thread still runs it then waits
# for ever, which hung a cancelled command or download now and then.
# Semaphores of the threads library (sem_t) instead, in every file alike.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# Nothing but Windows' own DLLs beside the executables.
add_link_options(-static -static-libgcc -static-libstdc++)

# ---- header-only libraries -------------------------------------------------------
# The build machine's /usr/include holds Linux's C library headers, so the
# cross compiler sees a folder that links exactly these libraries' headers.
set(HALVORA_HEADERS_DIR ${CMAKE_BINARY_DIR}/header-only)
set(HALVORA_HEADERS_FROM /usr/include CACHE PATH "where the header-only libraries' headers are installed")
file(MAKE_DIRECTORY ${HALVORA_HEADERS_DIR})
foreach(lib IN ITEMS nlohmann fmt date boost)
  if(NOT EXISTS ${HALVORA_HEADERS_FROM}/${lib})
    message(FATAL_ERROR "${HALVORA_HEADERS_FROM}/${lib} is missing: run ./dev build, which installs it")
  endif()
  file(CREATE_LINK ${HALVORA_HEADERS_FROM}/${lib} ${HALVORA_HEADERS_DIR}/${lib} SYMBOLIC)
endforeach()

# The same target names as the Linux packages give, so the packages' own
# CMakeLists.txt files need no change.
add_library(halvora_header_only INTERFACE)
target_include_directories(halvora_header_only SYSTEM INTERFACE ${HALVORA_HEADERS_DIR})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE halvora_header_only)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE halvora_header_only)

add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE halvora_header_only ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)

# ---- libgcrypt (static, with libgpg-error) -------------------------------------
find_library(HALVORA_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(HALVORA_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
find_path(HALVORA_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(halvora_gcrypt INTERFACE)
target_link_libraries(halvora_gcrypt INTERFACE ${HALVORA_GCRYPT_LIB} ${HALVORA_GPG_ERROR_LIB} ws2_32)
target_include_directories(halvora_gcrypt SYSTEM INTERFACE ${HALVORA_GCRYPT_INCLUDE})

# ---- tests under Wine -----------------------------------------------------------
if(HALVORA_TESTS)
  set(HALVORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built with the cross compiler")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HALVORA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()

  # One Wine prefix per build folder; `./dev test` ends its server afterwards.
  set(HALVORA_WINE /usr/lib/wine/wine64 CACHE FILEPATH "the 64-bit Wine loader")
  set(HALVORA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-test.sh.in ${CMAKE_BINARY_DIR}/wine-test @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-test)
endif()
