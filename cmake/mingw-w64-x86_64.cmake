# Cross build for 64-bit Windows with mingw-w64 (scripts/build-windows).
# The posix thread model compiler: the win32 one of GCC 12 has no std::thread,
# std::mutex or std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELVAR_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PELVAR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELVAR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELVAR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELVAR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in: each .exe then needs only the
# DLLs every Windows has, not three MinGW ones.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# GCC 12 warns of overlapping copies in std::string's own code at -O3 where
# there are none (GCC bug 105329).
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# Cross-built tests run under wine; the build folder's own prefix (see
# scripts/build-windows) keeps them off the user's ~/.wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
