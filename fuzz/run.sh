#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time and prints one figure line
# per target: executions, time, new corpus entries, and any crash.
#   fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
# FUZZ_JOBS (default 2) targets run at a time.
# New interesting inputs go to BUILD_DIR/fuzz/work/<target>, crashing inputs
# to BUILD_DIR/fuzz/artifacts/; the seed corpus and the kept regressions in
# the source tree are read only. A crash fails the script: copy the input
# into fuzz/regressions/<target>/ when fixing it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:?build dir}
SECONDS_EACH=${2:-30}
shift $(( $# >= 2 ? 2 : $# ))
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  # Every target the build defines (fuzz/CMakeLists.txt writes the list).
  mapfile -t TARGETS <"$BUILD_DIR/fuzz/targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
JOBS=${FUZZ_JOBS:-2}

# fuzz_one TARGET: runs one target and writes its figure line (and, on a
# crash, the report) to BUILD_DIR/fuzz/TARGET.result.
fuzz_one() {
  local t=$1
  local bin="$BUILD_DIR/fuzz/$t" work="$BUILD_DIR/fuzz/work/$t"
  local artifacts="$BUILD_DIR/fuzz/artifacts/$t/" log="$BUILD_DIR/fuzz/$t.log"
  local result="$BUILD_DIR/fuzz/$t.result"
  mkdir -p "$work" "$artifacts"
  if "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$work" "fuzz/corpus/$t" "fuzz/regressions/$t" >"$log" 2>&1; then
    local runs secs units
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    units=$(find "$work" -type f | wc -l)
    echo "fuzz $t: ${runs:-?} executions in ${secs:-?} s, corpus $units inputs, no crash" >"$result"
  else
    { echo "fuzz $t: FAILED, see $log; crashing input in $artifacts"
      grep -m1 -A25 "ERROR\|runtime error\|deadly signal" "$log" || tail -30 "$log"; } >"$result"
  fi
}

# JOBS targets at a time (one per core by default): each runs its full time.
for t in "${TARGETS[@]}"; do
  rm -f "$BUILD_DIR/fuzz/$t.result"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait
status=0
for t in "${TARGETS[@]}"; do
  if [ -f "$BUILD_DIR/fuzz/$t.result" ]; then cat "$BUILD_DIR/fuzz/$t.result"; else echo "fuzz $t: did not run"; fi
  grep -q "no crash$" "$BUILD_DIR/fuzz/$t.result" 2>/dev/null || status=1
done
exit $status
