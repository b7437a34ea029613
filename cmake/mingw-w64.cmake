# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# for std::thread), linked statically: a program that needs the compiler's own
# DLLs silently fails to start. CTest runs the tests through wine.
#
# The libraries come from the prefix that scripts/windows/deps.sh builds:
# QM_WIN_PREFIX (a cache entry or the environment), by default
# $XDG_CACHE_HOME/quillmere-win/prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QM_WIN_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QM_WIN_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_WIN_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_WIN_TRIPLET}-windres)
set(CMAKE_AR ${QM_WIN_TRIPLET}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${QM_WIN_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

if(NOT QM_WIN_PREFIX)
  if(DEFINED ENV{QM_WIN_PREFIX})
    set(QM_WIN_PREFIX "$ENV{QM_WIN_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(QM_WIN_PREFIX "$ENV{XDG_CACHE_HOME}/quillmere-win/prefix")
  else()
    set(QM_WIN_PREFIX "$ENV{HOME}/.cache/quillmere-win/prefix")
  endif()
endif()
# try_compile projects read this file again without the cache.
set(ENV{QM_WIN_PREFIX} "${QM_WIN_PREFIX}")

# Only the compiler's own Windows files and the prefix: nothing of the Linux
# system (its headers or libraries) may reach the build.
set(CMAKE_FIND_ROOT_PATH /usr/${QM_WIN_TRIPLET} "${QM_WIN_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${QM_WIN_PREFIX}")

# pkg-config reads the prefix's .pc files alone, with the libraries a static
# link needs.
set(ENV{PKG_CONFIG_LIBDIR} "${QM_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN "--static" CACHE STRING "extra pkg-config arguments")

set(OPENSSL_ROOT_DIR "${QM_WIN_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Asio and Beast objects outgrow the 32767 sections of a plain COFF object,
# and unoptimised they outgrow its 10 MB table of section names too: debug
# builds are optimised lightly (assertions stay) and carry no debug sections.
# The flags are set as the cache entry itself, because CMake adds -g to any
# *_DEBUG_INIT: with it each test program was some 900 MB of DWARF, written
# at every link and copied by the tests that place a program.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_DEBUG "-O1" CACHE STRING "Flags of a Debug build")
set(CMAKE_C_FLAGS_DEBUG "-O1" CACHE STRING "Flags of a Debug build")
# GCC 12 guesses wrongly at std::optional members once it optimises: warned
# about, not failed on.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-error=maybe-uninitialized")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(QM_WINE NAMES wine wine64)
if(QM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QM_WINE}")
endif()
