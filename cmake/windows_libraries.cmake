# The Windows build's libjpeg-turbo and libqrencode: Debian's source packages
# of the very versions the Linux build links (libjpeg62-turbo-dev,
# libqrencode-dev), fetched by scripts/debian-source, cross-built static with
# this build's own toolchain and installed into the build folder. They are
# fetched and built once per build folder (the steps' stamps remember them);
# a clean build folder fetches and builds them again. Nothing of them is kept
# in the repository.
#
# Imported targets, as the Linux build has them:
#   JPEG::JPEG        (find_package(JPEG) finds this copy too)
#   pelvar::qrencode
include(ExternalProject)

set(PELVAR_WINDOWS_LIBRARIES ${CMAKE_BINARY_DIR}/windows-libraries)
set(_prefix ${PELVAR_WINDOWS_LIBRARIES}/install)
set(_fetch ${PROJECT_SOURCE_DIR}/scripts/debian-source)

# Each library's own CMake gets the same compilers, the same static runtime
# and the same compiler launcher (when one is configured) as the project.
set(_cross_args
  -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${_prefix}
)
foreach(_launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${_launcher})
    list(APPEND _cross_args -D${_launcher}=${${_launcher}})
  endif()
endforeach()

# The imported targets point into the install folder before the first build
# has filled it; CMake wants their include folder to exist already.
file(MAKE_DIRECTORY ${_prefix}/include)

# libjpeg-turbo with Debian's options that matter for the bytes: the SIMD code
# (nasm) and the libjpeg 6.2 interface. No TurboJPEG, no shared library, no
# tools: the app uses the jpeglib interface only.
find_program(PELVAR_NASM nasm)
if(NOT PELVAR_NASM)
  message(FATAL_ERROR "nasm is missing: libjpeg-turbo's SIMD code needs it (apt-get install nasm, or run scripts/deps)")
endif()
ExternalProject_Add(pelvar_libjpeg_turbo
  PREFIX ${PELVAR_WINDOWS_LIBRARIES}/libjpeg-turbo
  SOURCE_DIR ${PELVAR_WINDOWS_LIBRARIES}/libjpeg-turbo/source
  DOWNLOAD_COMMAND ${_fetch} libjpeg62-turbo-dev <SOURCE_DIR>
  UPDATE_COMMAND ""
  CMAKE_ARGS ${_cross_args}
    -DCMAKE_ASM_NASM_COMPILER=${PELVAR_NASM}
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=ON -DWITH_TURBOJPEG=OFF
    -DWITH_JPEG7=OFF -DWITH_JPEG8=OFF -DWITH_JAVA=OFF
  BUILD_BYPRODUCTS ${_prefix}/lib/libjpeg.a
  # The fetch speaks (version, a fallback); the steps after it log to files.
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON
)

# libqrencode, the library alone (its command-line tool would need libpng).
ExternalProject_Add(pelvar_libqrencode
  PREFIX ${PELVAR_WINDOWS_LIBRARIES}/qrencode
  SOURCE_DIR ${PELVAR_WINDOWS_LIBRARIES}/qrencode/source
  DOWNLOAD_COMMAND ${_fetch} libqrencode-dev <SOURCE_DIR>
  UPDATE_COMMAND ""
  CMAKE_ARGS ${_cross_args}
    -DBUILD_SHARED_LIBS=OFF -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
  BUILD_BYPRODUCTS ${_prefix}/lib/libqrencode.a
  # The fetch speaks (version, a fallback); the steps after it log to files.
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON
)

add_library(JPEG::JPEG STATIC IMPORTED GLOBAL)
set_target_properties(JPEG::JPEG PROPERTIES
  IMPORTED_LOCATION ${_prefix}/lib/libjpeg.a
  INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include)
add_dependencies(JPEG::JPEG pelvar_libjpeg_turbo)
# find_package(JPEG) then takes this copy (and keeps the target above).
set(JPEG_INCLUDE_DIR ${_prefix}/include CACHE PATH "libjpeg-turbo's headers of the Windows build" FORCE)
set(JPEG_LIBRARY ${_prefix}/lib/libjpeg.a CACHE FILEPATH "libjpeg-turbo of the Windows build" FORCE)

add_library(pelvar::qrencode STATIC IMPORTED GLOBAL)
set_target_properties(pelvar::qrencode PROPERTIES
  IMPORTED_LOCATION ${_prefix}/lib/libqrencode.a
  INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_dependencies(pelvar::qrencode pelvar_libqrencode)
