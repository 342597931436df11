# Cross build for macOS on arm64 (make test-macos); see macos-cross/toolchain.cmake.
set(NORVANE_MACOS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross/toolchain.cmake)
