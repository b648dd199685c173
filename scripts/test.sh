#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs
# every test, then
#   - the sanitizer and fuzzing runs (scripts/test-sanitizers.sh: one clang
#     build for AddressSanitizer+UndefinedBehaviorSanitizer and libFuzzer,
#     ThreadSanitizer on the concurrency tests, 30 s of fuzzing per target),
#   - the ARM runs under qemu-user (scripts/test-arm.sh: the arm64 and armhf
#     cross builds, their unit tests and a smoke run of the binary),
#   - the package check (scripts/test-package.sh: lintian on the amd64
#     package, which is then installed, run as its user, upgraded, removed
#     and purged).
# The cross toolchains and ARM packages install in the background while
# the native stages run. Each stage's time is printed at the end.
# `--quick` stops after the ordinary tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1
export BUILD_DIR=${BUILD_DIR:-build}

stage "install what is missing"
bash scripts/install-deps.sh
CROSS_DEPS_PID=""
if [ $QUICK -eq 0 ]; then
  mkdir -p "$BUILD_DIR"
  bash scripts/install-deps.sh arm64 armhf >"$BUILD_DIR/install-cross.log" 2>&1 &
  CROSS_DEPS_PID=$!
  # Whatever happens, the installation is not left running on its own.
  trap 'status=$?; wait "$CROSS_DEPS_PID" 2>/dev/null; (exit $status); _stage_summary' EXIT
fi

stage "build (g++, RelWithDebInfo)"
# Line tables and function names are debug information enough for a failing
# test's backtrace, and the build takes a third less time than with -g.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$BUILD_DIR" -j2
stage "every test"
# Most tests wait on the broker, the simulator and the adapter rather than
# compute: four at a time finish much sooner on 2 cores.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j4 --timeout 600
[ $QUICK -eq 1 ] && exit 0

stage "sanitizers and fuzzing (scripts/test-sanitizers.sh)"
bash scripts/test-sanitizers.sh
stage "ARM under qemu-user (scripts/test-arm.sh)"
wait "$CROSS_DEPS_PID" || { cat "$BUILD_DIR/install-cross.log"; exit 1; }
bash scripts/test-arm.sh
stage "package check (scripts/test-package.sh)"
bash scripts/test-package.sh "$BUILD_DIR"
