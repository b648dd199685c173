#!/usr/bin/env bash
# The sanitizer and fuzzing runs, part of the test command (scripts/test.sh),
# also run on their own:
#   1. build-asan/  clang with AddressSanitizer, UndefinedBehaviorSanitizer
#                   and libFuzzer's coverage: every unit and integration
#                   test; each fuzz target replays its seeds and kept
#                   crashing inputs, then runs for FUZZ_SECONDS (30 s) on
#                   new inputs. One build serves both.
#   2. build-tsan/  ThreadSanitizer: the tests labelled "concurrency"
#                   (lifecycle, transport delivery, gateway stream, the
#                   routers, the watchdog), and only what they need built.
# Both run their tests against the gateway simulator of the ordinary build
# (BUILD_DIR, default build/), built here if it is not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
bash scripts/install-deps.sh

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
BUILD_DIR=$(realpath -m "${BUILD_DIR:-build}")
SIM=$BUILD_DIR/tools/gateway_sim/gateway_sim

# Sanitizer reports fail the test that triggers them; UBSan's too.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

stage "gateway simulator (ordinary build)"
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target gateway_sim

# The sanitizer builds keep line tables only (and clang's optimises less):
# a report's stack still names file and line, and they build much faster.
stage "ASan+UBSan build (clang, with the fuzz targets)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DTAVREL_WERROR=ON -DTAVREL_SANITIZE=address,undefined -DTAVREL_BUILD_FUZZ=ON \
  -DTAVREL_BUILD_BENCH=OFF -DTAVREL_GATEWAY_SIM="$SIM" >/dev/null
cmake --build build-asan -j2
stage "ASan+UBSan: every test and the fuzz replays"
# Four at a time, as in the ordinary build: even under the sanitizers the
# tests mostly wait on the broker, the simulator and the adapter, and two
# at a time left the cores idle four fifths of the time.
ctest --test-dir build-asan --output-on-failure -j4 --timeout 900 -L 'unit|integration|fuzz'
stage "fuzzing, ${FUZZ_SECONDS} s per target"
bash fuzz/run.sh build-asan "$FUZZ_SECONDS"

stage "ThreadSanitizer build: concurrency tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTAVREL_SANITIZE=thread -DTAVREL_BUILD_BENCH=OFF -DTAVREL_GATEWAY_SIM="$SIM" >/dev/null
cmake --build build-tsan -j2 --target concurrency_tests
stage "ThreadSanitizer: concurrency tests"
# Tests of executables not built here appear as <target>_NOT_BUILT
# placeholders without the label.
ctest --test-dir build-tsan --output-on-failure -j4 --timeout 600 -L concurrency
