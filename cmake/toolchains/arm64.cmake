# 64-bit ARM hubs: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(TAVREL_DEB_ARCH arm64)
set(TAVREL_TRIPLET aarch64-linux-gnu)
set(TAVREL_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
