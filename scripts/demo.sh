#!/usr/bin/env bash
# The run command: installs what is missing, builds, then runs a small house
# on loopback: a local mosquitto (on a free port unless BROKER_PORT or the
# first argument names one), the gateway simulator with one device of every
# kind (tests/data/whole_house.json) emitting readings, and tavrel configured
# over the bus the way the hub does it. Shows the bus traffic live; Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "${BUILD_DIR:-build}" -j2 --target tavrel gateway_sim

BROKER_PORT=${1:-${BROKER_PORT:-}}
RUN_DIR=$(mktemp -d /tmp/tavrel-demo.XXXXXX)
PIDS=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped; logs were in $RUN_DIR"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || { echo "demo: timed out waiting for: $*" >&2; return 1; }
    sleep 0.1
  done
}

if [ -z "$BROKER_PORT" ]; then
  for _ in $(seq 1 100); do
    candidate=$((20000 + RANDOM % 40000))
    if ! port_in_use "$candidate"; then BROKER_PORT=$candidate; break; fi
  done
fi
cat > "$RUN_DIR/mosquitto.conf" <<CONF
listener $BROKER_PORT 127.0.0.1
allow_anonymous true
persistence false
CONF
/usr/sbin/mosquitto -c "$RUN_DIR/mosquitto.conf" >"$RUN_DIR/mosquitto.log" 2>&1 &
PIDS+=($!)
wait_for 10 port_in_use "$BROKER_PORT"
echo "broker:    mqtt://127.0.0.1:$BROKER_PORT"

./"${BUILD_DIR:-build}"/tools/gateway_sim/gateway_sim --port 0 --ws-port 0 --devices tests/data/whole_house.json \
  --emit-interval-ms 2000 >"$RUN_DIR/gateway_sim.out" 2>"$RUN_DIR/gateway_sim.log" &
PIDS+=($!)
wait_for 10 grep -q LISTENING "$RUN_DIR/gateway_sim.out"
GATEWAY_PORT=$(sed -n 's/^LISTENING rest=\([0-9]*\) .*/\1/p' "$RUN_DIR/gateway_sim.out")
echo "gateway:   http://127.0.0.1:$GATEWAY_PORT (simulator, user delight)"

WORK="$RUN_DIR/work"
mkdir -p "$WORK/data" "$WORK/defaults"
cp defaults/app-manifest.json "$WORK/defaults/"
sed -e "s#\"mqtt_server_uri\":\"[^\"]*\"#\"mqtt_server_uri\":\"tcp://127.0.0.1:$BROKER_PORT\"#" \
    -e 's#"log_file":"[^"]*"#"log_file":""#' defaults/config.json >"$WORK/defaults/config.json"

# Everything on the bus, as the hub sees it.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -v -t 'pt:j1/#' &
PIDS+=($!)

./"${BUILD_DIR:-build}"/src/tavrel -c "$WORK" 2>"$RUN_DIR/tavrel.log" &
PIDS+=($!)
wait_for 15 grep -q "Connected to broker" "$RUN_DIR/tavrel.log"
echo "tavrel:    running, log in $RUN_DIR/tavrel.log"

# Configure the adapter as the hub's user interface would.
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t 'pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1' -m \
  "{\"type\":\"cmd.config.extended_set\",\"serv\":\"conbee\",\"val_t\":\"object\",\"val\":{\"conbee_url\":\"127.0.0.1:$GATEWAY_PORT\",\"username\":\"delight\",\"password\":\"delight\"},\"props\":{},\"tags\":[],\"resp_to\":\"pt:j1/mt:rsp/rt:app/rn:demo/ad:1\",\"src\":\"demo\",\"ver\":\"1\",\"uid\":\"demo-config-1\"}"
echo "demo:      configured over the bus; inclusion reports and sensor events follow. Ctrl-C stops."
wait
