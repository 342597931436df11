# The macOS cross build of make test-macos (scripts/macos-cross.sh), shared by the two toolchain
# files cmake/macos-x86_64.cmake and cmake/macos-arm64.cmake: zig's clang with the macOS SDK's own
# libc and kernel headers, linked against its libSystem stubs, for macOS 11.0. CMAKE_SYSTEM_NAME is
# Darwin, so APPLE is true and CMakeLists.txt takes its macOS paths, static archives included.
#   NORVANE_MACOS_TOOLS  folder of the compiler wrappers the script writes (<arch>-cc, <arch>-c++,
#                        ar, ranlib)
#   NORVANE_MACOS_DEPS   prefix of libevent, mbedTLS and zlib built static for this architecture
# A build on a Mac uses none of this.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
set(CMAKE_SYSTEM_PROCESSOR ${NORVANE_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${NORVANE_MACOS_ARCH} CACHE STRING "Architecture of the macOS build" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS the build runs on" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "No SDK folder: zig brings the SDK's headers" FORCE)

# try_compile projects see the same two folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVANE_MACOS_TOOLS NORVANE_MACOS_DEPS)
foreach(var NORVANE_MACOS_TOOLS NORVANE_MACOS_DEPS)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} $ENV{${var}})
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set: the macOS cross build is made by scripts/macos-cross.sh (make test-macos)")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${NORVANE_MACOS_TOOLS}/${NORVANE_MACOS_ARCH}-cc)
set(CMAKE_CXX_COMPILER ${NORVANE_MACOS_TOOLS}/${NORVANE_MACOS_ARCH}-c++)
set(CMAKE_AR ${NORVANE_MACOS_TOOLS}/ar CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB ${NORVANE_MACOS_TOOLS}/ranlib CACHE FILEPATH "Archive indexer" FORCE)

# What the toolchain lacks of the SDK (see standins/): headers and linker stubs of exactly what the
# service uses. Found only by this build.
set(norvane_macos_standins ${CMAKE_CURRENT_LIST_DIR}/standins)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${norvane_macos_standins}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${norvane_macos_standins}/include)

# Libraries and headers come from the dependency prefix and the stand-ins only, never the host's;
# programs (pkg-config, python) from the host.
set(CMAKE_FIND_ROOT_PATH ${NORVANE_MACOS_DEPS} ${norvane_macos_standins})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${NORVANE_MACOS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
