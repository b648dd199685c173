#!/usr/bin/env bash
# Debian's package checker on the packages given; fails on any error or
# warning (informational tags are shown, not counted). The overrides the
# package carries, each with its reason, are honoured.
#   lintian-check.sh DEB...
set -euo pipefail
out=$(lintian --fail-on error,warning "$@" 2>&1) && rc=0 || rc=$?
# lintian's advice against running as root is no finding about the package.
out=$(grep -vi "^running with root privileges is not recommended" <<<"$out" || true)
if [ "$rc" -ne 0 ]; then
  echo "$out" >&2
  echo "lintian: errors or warnings on $*" >&2
  exit 1
fi
[ -z "$out" ] || echo "$out"
echo "lintian: no errors or warnings on $(for d in "$@"; do basename "$d"; done | paste -sd' ')"
