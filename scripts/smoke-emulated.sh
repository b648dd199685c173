#!/usr/bin/env bash
# A cross-built tavrel under qemu-user: it answers --help, then starts with
# a fresh work dir and connects to a local mosquitto on a free loopback port.
#   smoke-emulated.sh ARCH BINARY
# Every wait is bounded; only the processes started here are stopped, by
# their id.
set -euo pipefail
ARCH=${1:?arch (arm64 or armhf)}
BIN=${2:?tavrel binary}
case "$ARCH" in
  arm64) QEMU=qemu-aarch64-static ;;
  armhf) QEMU=qemu-arm-static ;;
  *) echo "smoke: unknown architecture $ARCH" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
ROOT=$PWD

RUN_DIR=$(mktemp -d /tmp/tavrel-smoke.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
fail() { echo "smoke $ARCH: $*" >&2; for f in "$RUN_DIR"/*.log; do echo "--- $f" >&2; tail -20 "$f" >&2; done; exit 1; }
source scripts/local-broker.sh

file -L "$BIN" | grep -q "$([ "$ARCH" = arm64 ] && echo 'ARM aarch64' || echo 'ARM, EABI5')" \
  || fail "$BIN is not an $ARCH binary: $(file -L "$BIN")"
"$QEMU" "$BIN" --help >"$RUN_DIR/help.log" 2>&1 || fail "--help failed"
grep -q "Work dir" "$RUN_DIR/help.log" || fail "--help printed no usage"

start_local_broker "$RUN_DIR" || fail "the broker did not start"

WORK="$RUN_DIR/work"
mkdir -p "$WORK/data" "$WORK/defaults"
cp "$ROOT/defaults/app-manifest.json" "$WORK/defaults/"
sed -e "s#\"mqtt_server_uri\":\"[^\"]*\"#\"mqtt_server_uri\":\"tcp://127.0.0.1:$BROKER_PORT\"#" \
    -e 's#"log_file":"[^"]*"#"log_file":""#' "$ROOT/defaults/config.json" >"$WORK/defaults/config.json"
"$QEMU" "$BIN" -c "$WORK" >"$RUN_DIR/tavrel.out" 2>"$RUN_DIR/tavrel.log" &
PIDS+=($!)
wait_for 60 grep -q "Connected to broker" "$RUN_DIR/tavrel.log" || fail "no connection to the broker"
wait_for 30 grep -q "Waiting for configurations" "$RUN_DIR/tavrel.log" || fail "did not reach the unconfigured state"
echo "smoke $ARCH: $(file -bL "$BIN" | cut -d, -f1-2); --help answered; connected to the broker on port $BROKER_PORT"
