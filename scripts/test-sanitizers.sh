#!/usr/bin/env bash
# The sanitizer and fuzzing runs, the second half of the test command
# (scripts/test.sh), also run on their own:
#   1. build-fuzz/  clang with libFuzzer and ASan+UBSan: each fuzz target
#                   replays its seeds and kept crashing inputs, then runs
#                   for FUZZ_SECONDS (30 s) on new inputs;
#   2. build-tsan/  ThreadSanitizer, the concurrency tests: lifecycle,
#                   transport delivery, gateway stream, the routers;
#   3. build-asan/  AddressSanitizer with UndefinedBehaviorSanitizer, every
#                   unit and integration test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
step() { echo "=== $* ($(date +%H:%M:%S))"; }

# Sanitizer reports fail the test that triggers them; UBSan's too.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

step "fuzz build (clang, libFuzzer, ASan+UBSan)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVREL_BUILD_FUZZ=ON -DTAVREL_SANITIZE=address,undefined \
  -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2 --target fuzzers
ctest --test-dir build-fuzz --output-on-failure -j2 --timeout 300 -L fuzz
step "fuzzing, ${FUZZ_SECONDS} s per target"
bash fuzz/run.sh build-fuzz "$FUZZ_SECONDS"

step "ThreadSanitizer build: concurrency tests"
TSAN_TARGETS=(model_tests jolklib_transport_tests conbee_client_tests
              zigbee_command_tests zigbee_event_router_tests)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON \
  -DTAVREL_SANITIZE=thread -DTAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j2 --target "${TSAN_TARGETS[@]}"
# Only the executables built above have their tests listed; the others
# appear as <target>_NOT_BUILT placeholders.
ctest --test-dir build-tsan --output-on-failure -j2 --timeout 600 -E '_NOT_BUILT$'

step "AddressSanitizer+UndefinedBehaviorSanitizer build: every test"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON \
  -DTAVREL_SANITIZE=address,undefined -DTAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j2
ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 -L 'unit|integration'
