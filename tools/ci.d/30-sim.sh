#!/usr/bin/env bash
# The device emulator: the README's first command run with no device (its standard output
# must be the test program's full successful transcript) and its second (the tool the first
# built asks the emulated device for its status), the emulator's own tests under ASan
# and UBSan (refused settings and state files, runs sharing a state file, read-backs of every
# size), then the emulator model fuzzed with
# libFuzzer under ASan and UBSan for a bounded time (HIDCTL_SIM_FUZZ_SECONDS, 60 s by
# default) on a scratch corpus seeded from sim/fuzz/corpus. A crash, a broken invariant or an
# input that runs past 10 s fails the stage; the input is kept in build-sim-fuzz/artifacts
# and printed in base64.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool python serve tests fuzz

status=0

# 1. Quick start with no device attached.
expected=$(<tests/sim/transcript.txt)
mkdir -p build-sim-fuzz
if out=$(bash tools/quickstart.sh main 2>build-sim-fuzz/quickstart.err); then :; else status=1; fi
if grep -q 'device emulator' build-sim-fuzz/quickstart.err; then
  if [[ $out == "$expected" ]]; then
    echo "sim: quick start without a device: full transcript"
  else
    echo "sim: quick start without a device: unexpected output:"
    printf '%s\n' "$out"
    status=1
  fi
else
  echo "sim: quick start ran against an attached device; transcript check skipped"
  cat build-sim-fuzz/quickstart.err
fi
# The README's Quick start as a newcomer types it: after the first command (run just above),
# the block right below the Quick start runs the command-line tool that the first built.
blocks() { awk '/^## Quick start/ {q = 1; next} q && /^## / {exit} q && /^```/ {n++; next} q && n % 2 == 1 {print (n + 1) / 2 ": " $0}' README.md; }
first=$(blocks | sed -n 's/^1: //p' | sed -n 1p)
second=$(blocks | sed -n 's/^2: //p' | sed -n 1p)
rm -f build-sim-fuzz/quickstart.state
if [[ $first == "bash tools/quickstart.sh main" && $second == ./build/cli/hidctl\ * ]] &&
  said=$(HIDCTL_SIM_STATE=build-sim-fuzz/quickstart.state bash -c "$second" 2>&1) &&
  [[ $said == $'HWStatus=1\nSysStatus=2\nMainStatus=3' ]]; then
  echo "sim: the README's Quick start runs as written: $second"
else
  echo "sim: the README's Quick start does not run as written: '$first' then '$second' gave:"
  printf '%s\n' "${said:-}"
  status=1
fi

# 2. The emulator's tests under the sanitizers.
asan=build-sim-asan
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DHIDCTL_WERROR=ON -DHIDCTL_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$asan" -j "$jobs" --target sim_tests sim_control_tests hidctl-test-sim sim_state_runner
if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --test-dir "$asan" -R '^sim\.' -E '^sim\.fuzz' -j "$jobs" >"$asan/ctest.log" 2>&1; then
  echo "sim: $(grep -oE '[0-9]+ tests passed|tests passed, 0 tests failed out of [0-9]+' "$asan/ctest.log" | tail -n 1) under ASan and UBSan"
else
  status=1
  grep -E 'Failed|FAIL|ERROR|runtime error' "$asan/ctest.log" | head -n 40
fi

# 3. Fuzz the model.
build=build-sim-fuzz
seconds=${HIDCTL_SIM_FUZZ_SECONDS:-60}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON \
  -DHIDCTL_SIM_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" --target sim_model_fuzz
fuzzer="$build/sim/fuzz/sim_model_fuzz"
artifacts="$build/artifacts"
rm -rf "$artifacts" "$build/corpus"
mkdir -p "$artifacts" "$build/corpus"
log="$build/sim_model_fuzz.log"
if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$artifacts/" "$build/corpus" sim/fuzz/corpus >"$log" 2>&1; then
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  echo "sim: model fuzzed for ${seconds} s: $runs inputs, no crash"
else
  status=1
  grep -B 5 -A 40 -E 'ERROR|==[0-9]+==|deadly signal|runtime error' "$log" | head -n 120 || tail -n 60 "$log"
  for crash in "$artifacts"/*; do
    [[ -f $crash ]] || continue
    echo "sim: failing input $crash (base64):"
    base64 -w 0 "$crash"
    echo
  done
fi
exit $status
