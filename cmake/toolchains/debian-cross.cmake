# Shared part of the cross toolchain files: Debian's cross compiler for
# TAVREL_TRIPLET, the multiarch development packages of TAVREL_DEB_ARCH
# (scripts/install-deps.sh ARCH installs both), and libsimdjson-dev, which
# does not co-install across architectures, from build-sysroot/ARCH.
# Tests and tools built here run under qemu-user through CMake's emulator
# setting; qemu finds the ARCH libraries through the multiarch loader in
# /lib, so it is run without -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVREL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVREL_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVREL_TRIPLET})
# GCC's notes that an ARM ABI detail changed in GCC 7.1 concern code built
# by older compilers only; every part here is built by GCC 12.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(PKG_CONFIG_EXECUTABLE ${TAVREL_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for ${TAVREL_DEB_ARCH}")
get_filename_component(_tavrel_sysroot "${CMAKE_CURRENT_LIST_DIR}/../../build-sysroot/${TAVREL_DEB_ARCH}" ABSOLUTE)
set(simdjson_DIR "${_tavrel_sysroot}/usr/lib/${TAVREL_TRIPLET}/cmake/simdjson" CACHE PATH "libsimdjson-dev for ${TAVREL_DEB_ARCH}")
find_program(_tavrel_qemu ${TAVREL_QEMU})
if(_tavrel_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_tavrel_qemu})
endif()
