#!/usr/bin/env bash
# The ARM runs, part of the test command (scripts/test.sh), also run on
# their own: for arm64 and armhf, a cross build with Debian's cross
# toolchain (cmake/toolchains/ARCH.cmake), the unit tests run under
# qemu-user, and a smoke run of the tavrel binary under qemu-user
# (scripts/smoke-emulated.sh: --help, then a connection to a local broker).
#   test-arm.sh [ARCH...]    (default: arm64 armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
ARCHS=("$@")
[ ${#ARCHS[@]} -gt 0 ] || ARCHS=(arm64 armhf)
bash scripts/install-deps.sh "${ARCHS[@]}"

for arch in "${ARCHS[@]}"; do
  dir=build-$arch
  stage "$arch cross build: tavrel and the unit tests"
  # As the ordinary build (GCC's warnings depend on the optimisation) but
  # without debug information, which takes time and is not needed here.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$arch.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTAVREL_WERROR=ON -DTAVREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j2 --target tavrel unit_tests
  stage "$arch under qemu-user: unit tests and smoke run"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -L unit
  bash scripts/smoke-emulated.sh "$arch" "$dir/src/tavrel"
done
