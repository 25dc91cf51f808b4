#!/usr/bin/env bash
# Sets up what hidctl needs on Debian 12, builds it, and runs one job:
#   main  build what the README shows (the test programs, the command-line tool
#         build/cli/hidctl with its man page, the Python package build/python/hidctl, the
#         Wireshark dissector build/wireshark/hidctl.lua, hidctl-sim-device), and run the test
#         program: hidctl-test against the device when one is attached, otherwise
#         hidctl-test-sim against the device emulator
#   test  build with warnings as errors, run the unit suite, then every stage of tools/ci.d
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

job=${1:-}
case "$job" in
  main|test) ;;
  *) echo "usage: $0 main|test" >&2; exit 2 ;;
esac

# The groups of tools/deps.txt: build (python3 writes the dissector and the C++ header from the
# catalogue), tool, python (the Python package), serve (the page of hidctl serve).
need_groups build tool python serve

if [[ $job == main ]]; then
  # The device is attached when a hidraw node or a USB device carries its vendor and product
  # ID; otherwise the same test program runs against the device emulator. Which one runs is
  # said on standard error, so that standard output is the program's lines alone.
  device_attached() {
    local f
    for f in /sys/class/hidraw/*/device/uevent; do
      [[ -r $f ]] && grep -qi '^HID_ID=[0-9a-f]*:0*451:0*6401$' "$f" && return 0
    done
    for f in /sys/bus/usb/devices/*; do
      [[ -r $f/idVendor && -r $f/idProduct ]] || continue
      [[ $(<"$f/idVendor") == 0451 && $(<"$f/idProduct") == 6401 ]] && return 0
    done
    return 1
  }
  cmake -S . -B build -DHIDCTL_TESTS=OFF -DHIDCTL_PYTHON=ON >/dev/null
  cmake --build build -j "$jobs" --target hidctl-test hidctl-test-sim hidctl_cli hidctl_man_page \
    hidctl_python hidctl_dissector hidctl-sim-device >/dev/null
  echo "built: build/cli/hidctl, the Python package build/python/hidctl (PYTHONPATH=build/python)," \
    "the Wireshark dissector build/wireshark/hidctl.lua, build/sim/uhid/hidctl-sim-device" >&2
  if device_attached; then
    echo "device 0451:6401 attached: running hidctl-test against it" >&2
    exec ./build/hidctl-test
  fi
  echo "no device 0451:6401 attached: running hidctl-test-sim against the device emulator" >&2
  exec ./build/sim/hidctl-test-sim
fi

# The unit suite's: GoogleTest and Benchmark, pytest, the headless browser of the page's tests.
need_groups tests python-tests serve-tests
began=$SECONDS
cmake -S . -B build-test -DHIDCTL_WERROR=ON -DHIDCTL_TESTS=ON >/dev/null
cmake --build build-test -j "$jobs"
# --timeout: a test with no time limit of its own still fails in minutes, not never. A failed
# unit test does not stop the run: the stages still run, and the summary says it.
failed=0
ctest --test-dir build-test -j "$jobs" --timeout 300 --output-on-failure | tee build-test/ctest.log ||
  failed=1
unit=$(grep -E 'tests passed|tests failed' build-test/ctest.log | tail -n 1)

# Further stages (sanitizers, fuzzing, packaging, end to end), each a script of its own that
# installs what it needs. Every stage runs; the summary shows each result.
shopt -s nullglob
summary=("unit tests: $unit (build and run: $((SECONDS - began)) s)")
for stage in tools/ci.d/*.sh; do
  echo "=== stage ${stage##*/}"
  began=$SECONDS
  if bash "$stage"; then
    summary+=("stage ${stage##*/}: passed ($((SECONDS - began)) s)")
  else
    summary+=("stage ${stage##*/}: FAILED ($((SECONDS - began)) s)")
    failed=1
  fi
done
# The reliability figures the stages left (fault matrix, fuzzing, sanitizer and valgrind
# reports), then the verdict: the last lines are the pass/fail counts per stage.
echo "=== reliability figures"
cat build-reliability/*.txt 2>/dev/null || true
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $failed
