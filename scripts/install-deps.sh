#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the demo need.
#   install-deps.sh [ARCH...]
# Each ARCH (arm64, armhf) adds Debian's cross toolchain, the ARCH
# development packages (multiarch) and qemu-user to run the ARCH programs.
# libsimdjson-dev does not co-install across architectures, so its ARCH copy
# is unpacked into build-sysroot/ARCH instead (cmake/toolchains/ reads it).
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ccache file
  libmosquitto-dev mosquitto mosquitto-clients
  libssl-dev openssl
  libboost-dev
  libsimdjson-dev
  libspdlog-dev libfmt-dev
  libsystemd-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  gnuplot-nox
  procps
  lintian mandoc
)
# The development packages a cross build links against, per architecture.
# pkgconf:ARCH brings the ARCH-linux-gnu-pkg-config the toolchain files use.
CROSS_DEV=(pkgconf libmosquitto-dev libssl-dev libboost-dev libspdlog-dev libfmt-dev
           libsystemd-dev libgtest-dev libgmock-dev libsimdjson14)

ARCHS=("$@")
for arch in "${ARCHS[@]}"; do
  case "$arch" in
    arm64|armhf) ;;
    amd64) continue ;;
    *) echo "install-deps: unknown architecture $arch (arm64, armhf)" >&2; exit 2 ;;
  esac
  PACKAGES+=(crossbuild-essential-"$arch" qemu-user-static)
  for p in "${CROSS_DEV[@]}"; do PACKAGES+=("$p:$arch"); done
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

added_arch=0
for arch in "${ARCHS[@]}"; do
  [ "$arch" = amd64 ] && continue
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
    added_arch=1
  fi
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ] || [ $added_arch -eq 1 ]; then
  echo "Installing: ${missing[*]}"
  # Another installation (the test command runs one in the background) is waited for.
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600
  $SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

# The ARCH libsimdjson-dev, unpacked beside the build directories.
for arch in "${ARCHS[@]}"; do
  [ "$arch" = amd64 ] && continue
  sysroot="build-sysroot/$arch"
  [ -f "$sysroot/usr/include/simdjson.h" ] && continue
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "libsimdjson-dev:$arch" "libsimdjson14:$arch")
  mkdir -p "$sysroot"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  rm -rf "$tmp"
done
