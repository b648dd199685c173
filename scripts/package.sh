#!/usr/bin/env bash
# The package command: the Debian package for one architecture, built in
# Release with Debian's cross toolchain for arm64 and armhf, its binary
# stripped and its debug symbols apart:
#   package.sh [amd64|arm64|armhf]   (default: amd64)
#   -> dist/tavrel_<version>_<arch>.deb, dist/tavrel-dbgsym_<version>_<arch>.ddeb
# lintian checks the package; any error or warning fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
ARCH=${1:-amd64}
case "$ARCH" in
  amd64) TOOLCHAIN=() ;;
  arm64|armhf) TOOLCHAIN=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$ARCH.cmake) ;;
  *) echo "package: unknown architecture $ARCH (amd64, arm64, armhf)" >&2; exit 2 ;;
esac
[ "$(dpkg --print-architecture)" = amd64 ] || { echo "package: builds on amd64 machines" >&2; exit 2; }
bash scripts/install-deps.sh "$ARCH"

DIR=build-pkg-$ARCH
# -g for the debug symbols package; the shipped binary is stripped.
cmake -S . -B "$DIR" -G Ninja "${TOOLCHAIN[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$DIR" -j2 --target tavrel tavrel_compressed_docs
rm -f "$DIR"/tavrel*.deb "$DIR"/tavrel*.ddeb
# dpkg-shlibdeps finds the libraries of the package's architecture.
(cd "$DIR" && DEB_HOST_ARCH=$ARCH cpack -G DEB >/dev/null)
mkdir -p dist
cp "$DIR"/tavrel_*_"$ARCH".deb "$DIR"/tavrel-dbgsym_*_"$ARCH".ddeb dist/
deb=$(ls dist/tavrel_*_"$ARCH".deb)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
ddeb=$(ls dist/tavrel-dbgsym_*_"$ARCH".ddeb)
echo "$deb: $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "  debug symbols $ddeb: $(du -k "$ddeb" | cut -f1) KiB"
echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
echo "  $(file -b "$tmp/usr/bin/tavrel")"
bash scripts/lintian-check.sh "$deb"
