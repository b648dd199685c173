#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds in Release (its own
# build dir), runs the load tool, which measures tavrel against the reference
# relay interleaved in one invocation, and prints the table of ratios.
# Arguments go to the load tool (for example --rounds 5, or --growth for the
# 1,000,000-event memory check, or --large-house for the 1,000-device house:
# inclusion reports, resync and memory per device).
# The latency plot is written to docs/performance-latency.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target tavrel_load ws_mqtt_relay tavrel gateway_sim codec_bench bridge_bench
"$BUILD_DIR"/bench/tavrel_load --out "$BUILD_DIR/bench-results" --plot docs/performance-latency.png "$@"
