#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts tavrel on a
# sample work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target tavrel
WORK=${WORK:-demo-work}
mkdir -p "$WORK/data" "$WORK/defaults"
cp -n defaults/config.json defaults/app-manifest.json "$WORK/defaults/" 2>/dev/null || true
exec ./build/src/tavrel -c "$WORK"
