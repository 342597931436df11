# Cross build for macOS on x86_64 (make test-macos); see macos-cross/toolchain.cmake.
set(NORVANE_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross/toolchain.cmake)
