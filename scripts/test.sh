#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs
# every test, then
#   - the sanitizer and fuzzing runs (scripts/test-sanitizers.sh: one clang
#     build for AddressSanitizer+UndefinedBehaviorSanitizer and libFuzzer,
#     ThreadSanitizer on the concurrency tests, 30 s of fuzzing per target),
#   - the ARM runs under qemu-user (scripts/test-arm.sh: the arm64 and armhf
#     cross builds, their unit tests and a smoke run of the binary),
#   - the package check (scripts/test-package.sh: the amd64 package
#     installed, run as its user, removed and purged).
# Each stage's time is printed at the end. `--quick` stops after the
# ordinary tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1

stage "install what is missing"
if [ $QUICK -eq 1 ]; then bash scripts/install-deps.sh; else bash scripts/install-deps.sh arm64 armhf; fi

stage "build (g++, RelWithDebInfo)"
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j2
stage "every test"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 600
[ $QUICK -eq 1 ] && exit 0

bash scripts/test-sanitizers.sh
bash scripts/test-arm.sh
bash scripts/test-package.sh "$BUILD_DIR"
