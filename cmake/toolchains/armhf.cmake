# 32-bit ARM hubs (ARMv7, hard float): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(TAVREL_DEB_ARCH armhf)
set(TAVREL_TRIPLET arm-linux-gnueabihf)
set(TAVREL_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
