# Sourced by the scripts that run tavrel against a broker of their own:
# wait_for, port_in_use, and start_local_broker DIR, which starts mosquitto
# on a free loopback port with its files in DIR, waits until it listens,
# sets BROKER_PORT and adds its PID to the caller's PIDS array (the caller
# stops what it started, by PID).
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

start_local_broker() {  # start_local_broker DIR
  local dir=$1 _
  for _ in $(seq 1 100); do
    BROKER_PORT=$((20000 + RANDOM % 40000))
    port_in_use "$BROKER_PORT" || break
  done
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$BROKER_PORT" >"$dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 port_in_use "$BROKER_PORT"
}
