#!/usr/bin/env bash
# Wireshark: installs Debian's tshark, builds the tool and the dissector generated from the
# catalogue, and runs the dissector's tests: captures made by `hidctl --sim --capture` over every
# command, tables, byte strings, blocks and a download, decoded by tshark and compared with the
# tool's own --json results; malformed captures decoded with warnings and no Lua error. Prints
# a decoded excerpt.
#
# tshark runs here as root when CI does: it only reads files (no capture privileges needed, so
# wireshark-common's question about non-root capturing is answered "no" before the install),
# and its personal settings come from a scratch folder (WIRESHARK_CONFIG_DIR), so nothing in
# root's home changes what is decoded.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need cmake make g++ pkg-config libhidapi-dev python3
need_tshark

build=build-wireshark
cmake -S . -B "$build" -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs" --target hidctl_cli hidctl_cli_sim hidctl_dissector >/dev/null
dissector=$build/wireshark/hidctl.lua
[[ -f $dissector ]] || { echo "the dissector was not generated"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WIRESHARK_CONFIG_DIR=$work/wireshark
mkdir -p "$WIRESHARK_CONFIG_DIR"

status=0
/usr/bin/python3 wireshark/tests/test_dissector.py --tshark tshark --dissector "$dissector" \
  --hidctl "$build/cli/hidctl" --catalogue catalogue >"$work/tests.log" 2>&1 || status=$?
grep -E '^(test_|  checked|  read by)|^(Ran|OK|FAILED)' "$work/tests.log" | cut -c1-300 || true
if (( status != 0 )); then
  grep -B 5 -A 25 -E '^(FAIL|ERROR):' "$work/tests.log" | cut -c1-600 | head -n 200
fi

echo "--- decoded excerpt: hidctl --sim --capture, then tshark with the dissector"
export HIDCTL_SIM_STATE=$work/device.state
head -c 150 /dev/zero | tr '\0' '\7' >"$work/block.bin"
"$build/cli/hidctl" --sim --capture "$work/a.pcapng" set 1A11 index=3 value=0x12345678 extra=9
"$build/cli/hidctl" --sim --capture "$work/b.pcapng" get 1A11 3 >/dev/null
"$build/cli/hidctl" --sim --capture "$work/c.pcapng" block write value32=5 "$work/block.bin"
for f in a b c; do
  tshark -n -2 -r "$work/$f.pcapng" -X lua_script:"$dissector" -Y hidctl 2>/dev/null
done
tshark -n -2 -r "$work/b.pcapng" -X lua_script:"$dissector" -Y 'hidctl.kind == 4' -O hidctl 2>/dev/null |
  sed -n '/^hidctl device protocol/,$p'
exit $status
