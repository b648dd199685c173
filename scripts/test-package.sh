#!/usr/bin/env bash
# The package check, part of the test command (scripts/test.sh): packages
# the amd64 build in BUILD_DIR (default build/), installs it on this machine
# with apt, checks the user, directories, modes and defaults it made and the
# systemd unit, runs the installed binary as its user against a local
# broker until it connects, then removes the package (the configuration
# stays) and purges it (nothing stays).
#   test-package.sh [BUILD_DIR]
# Needs root (or sudo); a tavrel package already installed here is left
# alone and the check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package check: $*" >&2; exit 1; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  "$@" || fail "$what"
}
source scripts/local-broker.sh
stat_is() { [ "$(stat -c '%a %U:%G' "$1")" = "$2" ] || { echo "$1: $(stat -c '%a %U:%G' "$1"), want $2" >&2; return 1; }; }

if dpkg-query -W -f='${Status}' tavrel 2>/dev/null | grep -q "ok installed\|config-files"; then
  fail "a tavrel package is installed on this machine; purge it first (apt purge tavrel)"
fi

RUN_DIR=$(mktemp -d /tmp/tavrel-pkgcheck.XXXXXX)
chmod 0755 "$RUN_DIR"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' tavrel 2>/dev/null | grep -q "ok installed\|config-files"; then
    $SUDO apt-get purge -y -qq tavrel >/dev/null 2>&1 || true
  fi
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT

# The package of the build that the tests just ran, stripped as shipped.
rm -f "$BUILD_DIR"/tavrel*.deb "$BUILD_DIR"/tavrel*.ddeb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/tavrel_*_amd64.deb)
cp "$deb" "$RUN_DIR/"
deb="$RUN_DIR/$(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmosquitto1 libsimdjson14 libsystemd0 libstdc++6 adduser; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$depends" != *libcurl* ]] || fail "Depends names libcurl, which nothing links: $depends"
[[ "$depends" != *-dev* ]] || fail "Depends names a development package: $depends"
ls "$BUILD_DIR"/tavrel-dbgsym_*_amd64.ddeb >/dev/null || fail "no debug symbols package"

$SUDO apt-get install -y -qq "$deb" >"$RUN_DIR/install.log" 2>&1 || { cat "$RUN_DIR/install.log"; fail "apt install failed"; }
grep -iE "^W: |warning" "$RUN_DIR/install.log" && fail "the installation warned (above)"

# What the package made.
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd tavrel) || fail "no user tavrel"
check "tavrel is a system user" [ "$uid" -lt 1000 ]
check "its home is /var/lib/tavrel" [ "$home" = /var/lib/tavrel ]
check "it has no login shell" [ "$shell" = /usr/sbin/nologin ]
check "group tavrel" getent group tavrel >/dev/null
check "/var/lib/tavrel" stat_is /var/lib/tavrel "750 tavrel:tavrel"
check "/var/lib/tavrel/data" stat_is /var/lib/tavrel/data "750 tavrel:tavrel"
check "/var/log/kelvaro/tavrel" stat_is /var/log/kelvaro/tavrel "750 tavrel:tavrel"
check "the defaults link" [ "$(readlink /var/lib/tavrel/defaults)" = /usr/share/tavrel/defaults ]
check "the default configuration" cmp -s defaults/config.json /usr/share/tavrel/defaults/config.json
check "the default manifest" cmp -s defaults/app-manifest.json /usr/share/tavrel/defaults/app-manifest.json
check "the binary is stripped" bash -c 'file -b /usr/bin/tavrel | grep -q ", stripped"'
unit=$(dpkg -L tavrel | grep '/tavrel.service$')
check "the unit uses notify and the watchdog" grep -q '^Type=notify' "$unit"
grep -q '^WatchdogSec=' "$unit" || fail "the unit has no WatchdogSec"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi

# The installed binary as its user. Its first start makes the
# configuration from the defaults; pointed at a local broker, the second
# start connects.
# setpriv runs the binary in its own process, whose PID $! is.
as_tavrel=($SUDO setpriv --reuid=tavrel --regid=tavrel --init-groups)
"${as_tavrel[@]}" /usr/bin/tavrel -c /var/lib/tavrel >"$RUN_DIR/tavrel-first.out" 2>&1 &
first=$!
PIDS+=($first)
config=/var/lib/tavrel/data/config.json
wait_for 20 $SUDO test -s "$config" || fail "the first start made no configuration"
kill "$first"; wait "$first" 2>/dev/null || true
check "the configuration" stat_is "$config" "600 tavrel:tavrel"
start_local_broker "$RUN_DIR" || fail "the broker did not start"
"${as_tavrel[@]}" sed -i "s#tcp://localhost:1883#tcp://127.0.0.1:$BROKER_PORT#" "$config"
"${as_tavrel[@]}" /usr/bin/tavrel -c /var/lib/tavrel >"$RUN_DIR/tavrel.out" 2>&1 &
PIDS+=($!)
log=/var/log/kelvaro/tavrel/tavrel.log
wait_for 20 $SUDO grep -qs "Connected to broker" "$log" || { $SUDO tail -20 "$log"; fail "the installed binary did not connect"; }
wait_for 20 $SUDO grep -qs "Waiting for configurations" "$log" || fail "the installed binary did not start up"
check "the process runs as tavrel" pgrep -u tavrel -x tavrel >/dev/null
check "the configuration stays private" stat_is "$config" "600 tavrel:tavrel"
kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true

# Remove keeps the configuration and the user; purge takes everything.
$SUDO apt-get remove -y -qq tavrel >/dev/null 2>&1 || fail "apt remove failed"
check "the binary is gone" [ ! -e /usr/bin/tavrel ]
check "remove keeps the configuration" [ -f /var/lib/tavrel/data/config.json ]
check "remove keeps the user" getent passwd tavrel >/dev/null
$SUDO apt-get purge -y -qq tavrel >/dev/null 2>&1 || fail "apt purge failed"
for gone in /var/lib/tavrel /var/log/kelvaro/tavrel /usr/share/tavrel /usr/share/doc/tavrel; do
  check "purge removes $gone" [ ! -e "$gone" ]
done
check "purge removes the user" bash -c '! getent passwd tavrel >/dev/null'
check "purge removes the group" bash -c '! getent group tavrel >/dev/null'
check "nothing of the package stays" bash -c '! dpkg-query -W -f="\${Status}" tavrel 2>/dev/null | grep -q "installed\|config-files"'
echo "package check: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB) installed, ran as tavrel, removed and purged cleanly"
