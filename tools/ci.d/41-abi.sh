#!/usr/bin/env bash
# Binary compatibility: libhidctl.so.0 as built now against the dump of the library as it was
# released (packaging/abi/libhidctl.so.0.dump): every function and variable a program linked
# with it uses is still there with the same types and layout. New functions are fine.
# A deliberate break means a new soname and a new dump (see packaging/abi/README.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool abi

work=$(mktemp -d /tmp/hidctl-abi.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The dump was made from a RelWithDebInfo build; abi-dumper reads the debug information.
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHIDCTL_TESTS=OFF \
  -DHIDCTL_PYTHON=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" --target hidctl >/dev/null
mkdir -p "$work/headers"
cp link/link.h commands/commands.h download/download.h tables/tables.h "$work/headers/"
abi-dumper "$work/build/libhidctl.so.0."* -o "$work/new.dump" -lver now \
  -public-headers "$work/headers" >/dev/null
cd "$work"
if ! abi-compliance-checker -l hidctl -binary -old "$OLDPWD/packaging/abi/libhidctl.so.0.dump" \
     -new "$work/new.dump" >"$work/report.txt" 2>&1; then
  cat "$work/report.txt"
  # The report names each problem; its HTML holds the details.
  sed -e 's/<[^>]*>/ /g' "$work"/compat_reports/hidctl/*/abi_compat_report.html 2>/dev/null \
    | grep -iE 'problem|removed|changed' | head -40 || true
  echo "FAILED: libhidctl.so.0 is no longer binary compatible with its release" >&2
  exit 1
fi
grep -E 'Binary compatibility|problems' "$work/report.txt"
