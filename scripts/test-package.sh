#!/usr/bin/env bash
# The package check, part of the test command (scripts/test.sh): packages
# the amd64 build in BUILD_DIR (default build/), checks it with lintian and
# its manual page with groff and mandoc, installs it on this machine with
# apt, checks the user, directories, modes and defaults it made and the
# systemd unit, runs the installed binary as its user against a local
# broker until it connects, upgrades it to a newer version of the same
# package (the service restarted on the new binary, the work directory
# kept, nothing asked), then removes the package (the configuration stays)
# and purges it (nothing stays).
#   test-package.sh [BUILD_DIR]
# Needs root (or sudo); a tavrel package already installed here is left
# alone and the check fails.
#
# No systemd runs here, so a stand-in plays its part. Each apt command runs
# in a private mount namespace whose /run/systemd has a system directory
# (systemd runs) or none, and where the recording deb-systemd-invoke and
# systemctl of scripts/systemd-stand-in are bound over the real ones (dpkg
# gives maintainer scripts a fixed PATH). The maintainer scripts are the
# package's own, run by dpkg in a real install, upgrade and removal; the
# stand-in records what they ask of systemd and does it to the unit as
# systemd would (ExecStart as the unit's User, stopped with SIGTERM). The
# namespace ends with apt, so nothing of it reaches this machine's /run,
# its /usr/bin or a systemd that may run here. deb-systemd-helper, which
# only keeps the enablement links, is the real one.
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
SERVICE_PIDFILE="$RUN_DIR/tavrel.service.pid"  # kept by the stand-in
cleanup() {
  if [ -s "$SERVICE_PIDFILE" ]; then PIDS+=("$(cat "$SERVICE_PIDFILE")"); fi
  for pid in "${PIDS[@]}"; do $SUDO kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' tavrel 2>/dev/null | grep -q "ok installed\|config-files"; then
    $SUDO apt-get purge -y -qq tavrel >/dev/null 2>&1 || true
  fi
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT

# The package of the build that the tests just ran, stripped as shipped.
rm -f "$BUILD_DIR"/tavrel*.deb "$BUILD_DIR"/tavrel*.ddeb
cmake --build "$BUILD_DIR" --target tavrel tavrel_compressed_docs >/dev/null
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/tavrel_*_amd64.deb)
cp "$deb" "$RUN_DIR/"
deb="$RUN_DIR/$(basename "$deb")"
version=$(dpkg-deb -f "$deb" Version)

# What Debian asks of a package, and a manual page that renders cleanly.
bash scripts/lintian-check.sh "$deb" || fail "lintian found errors or warnings (above)"
man_warnings=$( (groff -ww -man -Tutf8 -z packaging/tavrel.8 && mandoc -T lint packaging/tavrel.8) 2>&1) ||
  fail "the manual page does not render: $man_warnings"
[ -z "$man_warnings" ] || fail "the manual page warns: $man_warnings"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmosquitto1 libsimdjson14 libsystemd0 libstdc++6 adduser; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$depends" != *libcurl* ]] || fail "Depends names libcurl, which nothing links: $depends"
[[ "$depends" != *-dev* ]] || fail "Depends names a development package: $depends"
ls "$BUILD_DIR"/tavrel-dbgsym_*_amd64.ddeb >/dev/null || fail "no debug symbols package"

STAND_IN="$PWD/scripts/systemd-stand-in"
CALLS="$RUN_DIR/systemd-calls"  # written by the stand-in
# The namespace's own /run/systemd: empty, or with system/ where systemd
# is to run (over a tmpfs /run where the machine has no /run/systemd); the
# stand-in over the systemd tools that are installed.
# shellcheck disable=SC2016  # expanded by the shell in the namespace
IN_NAMESPACE='set -e
init=$1; shift
if [ -d /run/systemd ]; then mount -t tmpfs -o mode=0755 tavrel-check /run/systemd; fi
if [ "$init" = systemd ]; then
  if [ ! -d /run/systemd ]; then mount -t tmpfs -o mode=0755 tavrel-check /run; mkdir /run/systemd; fi
  mkdir /run/systemd/system
fi
if [ -e /usr/bin/systemctl ]; then
  touch "$TAVREL_CHECK_DIR/systemctl.real"
  mount --bind /usr/bin/systemctl "$TAVREL_CHECK_DIR/systemctl.real"
  mount --bind "$TAVREL_CHECK_STAND_IN/systemctl" /usr/bin/systemctl
fi
mount --bind "$TAVREL_CHECK_STAND_IN/deb-systemd-invoke" /usr/bin/deb-systemd-invoke
exec apt-get -y -qq "$@"'
# apt_with none|systemd LOG APT-ARGS...: apt-get where systemd does not or
# does run, with nothing to answer on; fails when apt fails, warns or asks
# about a configuration file. The calls of systemd are in $CALLS after it.
apt_with() {
  local init=$1 log=$2; shift 2
  rm -f "$CALLS"
  $SUDO env TAVREL_CHECK_STAND_IN="$STAND_IN" TAVREL_CHECK_DIR="$RUN_DIR" DEBIAN_FRONTEND=noninteractive \
    unshare --mount --propagation private sh -c "$IN_NAMESPACE" apt_with "$init" "$@" </dev/null >"$log" 2>&1 ||
    { cat "$log" >&2; return 1; }
  if grep -iE "^W: |warning|Configuration file '" "$log" >&2; then
    echo "apt-get $*: warned or asked (above)" >&2
    return 1
  fi
}
calls() { paste -sd';' "$CALLS" 2>/dev/null || true; }
invoked() { grep '^deb-systemd-invoke' "$CALLS" 2>/dev/null | paste -sd';' || true; }
# What was asked of a running systemd: all but systemctl on a root directory.
asked() { grep -v '^systemctl .*--root=' "$CALLS" 2>/dev/null | paste -sd';' || true; }

apt_with none "$RUN_DIR/install.log" install "$deb" || fail "apt install failed"
check "without systemd the install asks nothing of it (got: $(calls))" [ -z "$(asked)" ]
wants=/etc/systemd/system/multi-user.target.wants/tavrel.service
check "the unit is enabled for the next boot with systemd" [ -L "$wants" ]
check "tavrel --version gives the package's version" [ "$(/usr/bin/tavrel --version)" = "tavrel $version" ]
for doc in /usr/share/doc/tavrel/copyright /usr/share/doc/tavrel/changelog.gz /usr/share/man/man8/tavrel.8.gz; do
  check "the package installs $doc" [ -s "$doc" ]
done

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
# Beside the broker's address, a gateway key (without a gateway address:
# the adapter waits for the hub) and a picture of the house, for the
# upgrade to keep.
"${as_tavrel[@]}" sed -i -e "s#tcp://localhost:1883#tcp://127.0.0.1:$BROKER_PORT#" \
  -e 's#"conbee_api_key":""#"conbee_api_key":"PKGCHECK0123456789"#' "$config"
echo '{"lights":{"1":{"state":{"on":true,"bri":200}}},"sensors":{}}' |
  "${as_tavrel[@]}" sh -c 'umask 077 && cat >/var/lib/tavrel/data/package-check-picture.json'
# The service, as systemd would run it.
$SUDO env TAVREL_CHECK_DIR="$RUN_DIR" "$STAND_IN/unit-runner" start tavrel.service
log=/var/log/kelvaro/tavrel/tavrel.log
wait_for 20 $SUDO grep -qs "Connected to broker" "$log" || { $SUDO tail -20 "$log"; fail "the installed binary did not connect"; }
wait_for 20 $SUDO grep -qs "Waiting for configurations" "$log" || fail "the installed binary did not start up"
check "the process runs as tavrel" pgrep -u tavrel -x tavrel >/dev/null
check "the configuration stays private" stat_is "$config" "600 tavrel:tavrel"

# The same package with a higher version, installed over the running one
# where systemd runs: the new postinst restarts the service on the new
# binary (the old prerm stops nothing on an upgrade), every file of the
# work directory stays as it was, and nothing is asked.
work_files() {  # every entry with its mode, owner and link target; every file's digest
  $SUDO find /var/lib/tavrel -xdev -printf '%P %M %u:%g %l\n' | sort
  $SUDO find /var/lib/tavrel -xdev -type f -exec sha256sum {} + | sort
}
connections() { $SUDO grep -c "Connected to broker" "$log" || true; }
before=$(work_files)
old_pid=$(cat "$SERVICE_PIDFILE")
old_inode=$(stat -c %i /usr/bin/tavrel)
old_connections=$(connections)
newer_version="$version+pkgcheck1"
mkdir "$RUN_DIR/newer"
dpkg-deb -R "$deb" "$RUN_DIR/newer/root"
sed -i "s/^Version: .*/Version: $newer_version/" "$RUN_DIR/newer/root/DEBIAN/control"
newer_deb="$RUN_DIR/newer/tavrel_${newer_version}_amd64.deb"
dpkg-deb --root-owner-group -b "$RUN_DIR/newer/root" "$newer_deb" >/dev/null
apt_with systemd "$RUN_DIR/upgrade.log" install "$newer_deb" || fail "apt upgrade failed"
check "the upgrade installs $newer_version" [ "$(dpkg-query -W -f='${Version}' tavrel)" = "$newer_version" ]
check "the upgrade restarts the service and nothing else (got: $(calls))" \
  [ "$(invoked)" = "deb-systemd-invoke restart tavrel.service" ]
reconnected() { [ "$(connections)" -gt "$old_connections" ]; }
wait_for 20 reconnected || { $SUDO tail -20 "$log"; fail "the restarted service did not connect"; }
new_pid=$(cat "$SERVICE_PIDFILE")
new_inode=$(stat -c %i /usr/bin/tavrel)
check "the old process has ended" [ ! -e "/proc/$old_pid" ]
check "the upgrade replaced the binary" [ "$new_inode" != "$old_inode" ]
check "the restarted process runs /usr/bin/tavrel" [ "$($SUDO readlink "/proc/$new_pid/exe")" = /usr/bin/tavrel ]
check "the restarted process runs the new binary" [ "$($SUDO stat -L -c %i "/proc/$new_pid/exe")" = "$new_inode" ]
after=$(work_files)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2; fail "the upgrade changed the work directory (above)"; }
check "the upgrade keeps the gateway key" $SUDO grep -q '"conbee_api_key":"PKGCHECK0123456789"' "$config"

# Remove, where systemd runs, stops the service and keeps the
# configuration and the user; purge takes everything.
apt_with systemd "$RUN_DIR/remove.log" remove tavrel || fail "apt remove failed"
check "remove stops the service and nothing else (got: $(calls))" [ "$(invoked)" = "deb-systemd-invoke stop tavrel.service" ]
check "the service has ended" [ ! -e "/proc/$new_pid" ]
check "the binary is gone" [ ! -e /usr/bin/tavrel ]
check "remove masks the unit" [ "$(readlink /etc/systemd/system/tavrel.service)" = /dev/null ]
check "remove keeps the configuration" [ -f /var/lib/tavrel/data/config.json ]
check "remove keeps the user" getent passwd tavrel >/dev/null
apt_with none "$RUN_DIR/purge.log" purge tavrel || fail "apt purge failed"
check "purge forgets the enablement" [ ! -L "$wants" ]
check "purge lifts the mask" [ ! -L /etc/systemd/system/tavrel.service ]
for gone in /var/lib/tavrel /var/log/kelvaro/tavrel /usr/share/tavrel /usr/share/doc/tavrel; do
  check "purge removes $gone" [ ! -e "$gone" ]
done
check "purge removes the user" bash -c '! getent passwd tavrel >/dev/null'
check "purge removes the group" bash -c '! getent group tavrel >/dev/null'
check "nothing of the package stays" bash -c '! dpkg-query -W -f="\${Status}" tavrel 2>/dev/null | grep -q "installed\|config-files"'
echo "package check: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB): lintian clean, installed, ran as tavrel, upgraded to $newer_version with the service restarted on the new binary and the work directory kept, removed and purged cleanly"
