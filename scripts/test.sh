#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs every
# test, then the sanitizer and fuzzing runs (scripts/test-sanitizers.sh:
# AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer, 30 s of
# libFuzzer per target). `--quick` stops after the ordinary tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j2
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 600
[ "${1:-}" = "--quick" ] && exit 0
bash scripts/test-sanitizers.sh
