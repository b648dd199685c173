#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds in Release (its own
# build dir), runs the load tool, which measures tavrel against the reference
# relay interleaved in one invocation, and prints the table of ratios.
# Arguments go to the load tool (for example --rounds 5, or --growth for the
# 1,000,000-event memory check, or --large-house for the 1,000-device house:
# inclusion reports, resync and memory per device).
# The latency plot is written to docs/performance-latency.png.
#
#   bash scripts/bench.sh --soak [MINUTES]   (30 by default)
# runs the soak instead (bench/soak.h): unattended, MINUTES plus about a
# minute; it writes its figures into docs/reliability.md, its plot to
# docs/reliability-soak.png and its samples and logs to build-bench/soak-results.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target tavrel_load ws_mqtt_relay tavrel gateway_sim codec_bench bridge_bench
if [[ "${1:-}" == "--soak" ]]; then
  minutes=30
  if [[ -n "${2:-}" ]]; then minutes=$2; fi
  exec "$BUILD_DIR"/bench/tavrel_load --soak "$minutes" --out "$BUILD_DIR/soak-results" \
    --plot docs/reliability-soak.png --doc docs/reliability.md
fi
"$BUILD_DIR"/bench/tavrel_load --out "$BUILD_DIR/bench-results" --plot docs/performance-latency.png "$@"
