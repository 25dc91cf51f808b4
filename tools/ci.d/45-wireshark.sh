#!/usr/bin/env bash
# Wireshark: installs Debian's tshark, builds the tool and the dissector generated from the
# catalogue, and runs the dissector's tests: captures made by `hidctl --sim --capture` over every
# command, tables, byte strings, blocks and a download, decoded by tshark and compared with the
# tool's own --json results; malformed captures decoded with warnings and no Lua error. Then a
# fuzz run (wireshark/tests/fuzz_captures.py): the tests' captures and an exchange of every
# command, mutated by a fixed seed (bytes flipped, reports cut, lengths and flags changed, random
# bodies, reports dropped, repeated, turned round), about ten thousand frames decoded in two
# passes and in one; any Lua error fails the stage, and the failing cases are kept in
# $build/fuzz-cases. Prints a decoded excerpt.
#
# The build folder is the stage's own (build-wireshark, or HIDCTL_WIRESHARK_BUILD); runs that
# share it take turns.
#
# tshark runs here as root when CI does: it only reads files (no capture privileges needed, so
# wireshark-common's question about non-root capturing is answered "no" before the install),
# and its personal settings come from a scratch folder (WIRESHARK_CONFIG_DIR), so nothing in
# root's home changes what is decoded.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool wireshark

build=${HIDCTL_WIRESHARK_BUILD:-build-wireshark}
mkdir -p "$build"
exec 8>>"$build/.stage.lock"
flock 8
cmake -S . -B "$build" -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs" --target hidctl_cli hidctl_cli_sim hidctl_dissector >/dev/null
dissector=$build/wireshark/hidctl.lua
[[ -f $dissector ]] || { echo "the dissector was not generated"; exit 1; }

# tshark loads any dissector installed in the system's plugin folder before ours (the packaging
# stage installs the package for a while): take the system's turn while tshark runs.
hold_system

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WIRESHARK_CONFIG_DIR=$work/wireshark
mkdir -p "$WIRESHARK_CONFIG_DIR"

status=0
/usr/bin/python3 wireshark/tests/test_dissector.py --tshark tshark --dissector "$dissector" \
  --hidctl "$build/cli/hidctl" --catalogue catalogue --save-captures "$work/seeds" >"$work/tests.log" 2>&1 || status=$?
grep -E '^(test_|  checked|  read by)|^(Ran|OK|FAILED)' "$work/tests.log" | cut -c1-300 || true
if (( status != 0 )); then
  grep -B 5 -A 25 -E '^(FAIL|ERROR):' "$work/tests.log" | cut -c1-600 | head -n 200
fi

echo "--- fuzz run: mutated captures, tshark with the dissector"
rm -rf "$build/fuzz-cases"
timeout 300 /usr/bin/python3 wireshark/tests/fuzz_captures.py --tshark tshark --dissector "$dissector" \
  --catalogue catalogue --seeds "$work/seeds" --seed 1 --cases 2000 --jobs "$jobs" \
  --keep "$build/fuzz-cases" || status=1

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
