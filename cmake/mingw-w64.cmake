# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DQUELT_WINDOWS_DEPS=<prefix of the cross-built libraries> ...
#
# Everything links statically so that each .exe is one file needing only
# system DLLs. Libraries are looked up in the MinGW sysroot and the deps
# prefix only, never among the host's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUELT_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUELT_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Passed on to the try_compile projects CMake makes while configuring.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELT_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELT_MINGW_TRIPLE})
if(QUELT_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUELT_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${QUELT_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${QUELT_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot holds zlib both as import library and as archive: take the
# archive.
set(ZLIB_LIBRARY /usr/${QUELT_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${QUELT_MINGW_TRIPLE}/include CACHE PATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine when CMake runs them (gtest discovery, ctest).
find_program(QUELT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(QUELT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELT_WINE})
endif()
