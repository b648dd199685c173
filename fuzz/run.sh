#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time and prints one figure line
# per target: executions, time, new corpus entries, and any crash.
#   fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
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
  TARGETS=(fuzz_message fuzz_address fuzz_configs fuzz_gateway_records fuzz_login_answer)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for t in "${TARGETS[@]}"; do
  bin="$BUILD_DIR/fuzz/$t"
  work="$BUILD_DIR/fuzz/work/$t"
  artifacts="$BUILD_DIR/fuzz/artifacts/$t/"
  log="$BUILD_DIR/fuzz/$t.log"
  mkdir -p "$work" "$artifacts"
  if "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$work" "fuzz/corpus/$t" "fuzz/regressions/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    units=$(find "$work" -type f | wc -l)
    echo "fuzz $t: ${runs:-?} executions in ${secs:-?} s, corpus $units inputs, no crash"
  else
    status=1
    echo "fuzz $t: FAILED, see $log; crashing input in $artifacts"
    grep -m1 -A25 "ERROR\|runtime error\|deadly signal" "$log" || tail -30 "$log"
  fi
done
exit $status
