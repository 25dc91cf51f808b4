#!/usr/bin/env bash
# Runs programs against the emulator under valgrind memcheck (no sanitizers, a plain -O0 -g
# build of its own): the test program hidctl-test-sim, the command-line tool's emulator build
# on the multi-report paths (block read, download, table read-back, byte upload) and profile
# save, apply and diff, and the whole unit suite, which adds what ASan cannot see: reads of
# uninitialised memory. Any memcheck error or leak fails the stage. Prints the figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool tests valgrind

build=build-valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHIDCTL_TESTS=ON >/dev/null
targets=(unit_tests)
[[ -f sim/CMakeLists.txt ]] && targets+=(hidctl-test-sim)
[[ -f sim/CMakeLists.txt && -f cli/CMakeLists.txt ]] && targets+=(hidctl_cli_sim)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# GoogleTest prints the raw bytes of parameter records, padding included, when it names cases.
supp="$build/gtest.supp"
cat >"$supp" <<'SUPP'
{
   googletest-prints-padding-of-test-parameters
   Memcheck:Value8
   ...
   fun:*PrintByteSegmentInObjectTo*
}
{
   googletest-prints-padding-of-test-parameters-cond
   Memcheck:Cond
   ...
   fun:*PrintByteSegmentInObjectTo*
}
SUPP

logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 2000 /dev/urandom >"$work/download.bin"
head -c 200 /dev/urandom >"$work/block.bin"

runs=0
errors=0
failed=0
memcheck() { # name, command...
  local name=$1 rc=0
  shift
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes --suppressions="$supp" --log-file="$logs/$name.log" "$@" \
    >"$logs/$name.out" 2>&1 || rc=$?
  local n
  n=$(grep -oE 'ERROR SUMMARY: [0-9]+' "$logs/$name.log" | grep -oE '[0-9]+$' | tail -n 1)
  runs=$((runs + 1))
  errors=$((errors + ${n:-1}))
  if (( rc != 0 || ${n:-1} != 0 )); then
    failed=1
    echo "--- $name: exit $rc, memcheck errors ${n:-?}"
    grep -vE '^==[0-9]+== +(at|by) 0x' "$logs/$name.log" | head -n 40
    tail -n 20 "$logs/$name.out"
  fi
}

memcheck unit_tests "$build/tests/unit_tests" --gtest_brief=1
if [[ -x $build/sim/hidctl-test-sim ]]; then
  memcheck hidctl-test-sim "$build/sim/hidctl-test-sim"
  grep -q '^status check PASS$' "$logs/hidctl-test-sim.out" || {
    echo "hidctl-test-sim: no status check PASS against the emulator"
    failed=1
  }
fi
cli=$build/cli/hidctl-sim
if [[ -x $cli ]]; then
  memcheck cli-status "$cli" status
  memcheck cli-composite "$cli" get 071C
  memcheck cli-text "$cli" get 1AFF
  memcheck cli-block-read "$cli" block read length=1000 -
  memcheck cli-block-write "$cli" block write "$work/block.bin"
  memcheck cli-bytes-upload "$cli" bytes b upload "$work/block.bin"
  memcheck cli-table-b-read "$cli" table b read 5 dump
  memcheck cli-download "$cli" download "$work/download.bin"
  memcheck cli-wait "$cli" wait
  index=(--index 1A11=0-3 --index 1A38=0-3 --index 0807=0-3 --index 1A13=0-3 --index 1A16=0xF9093400)
  memcheck cli-profile-save "$cli" profile save "$work/profile.toml" --with-tables "${index[@]}"
  memcheck cli-profile-apply "$cli" profile apply "$work/profile.toml"
  memcheck cli-profile-diff "$cli" profile diff "$work/profile.toml"
fi

echo "valgrind: $runs programs run under memcheck, errors: $errors"
mkdir -p build-reliability
echo "valgrind memcheck: $runs runs, errors: $errors" >build-reliability/26-valgrind.txt
echo "=== reliability figures (docs/reliability.md)"
cat build-reliability/*.txt
exit $failed
