#!/usr/bin/env bash
# `hidctl serve` under the sanitizers: hidctl-sim (the tool over the emulator) built twice, with
# AddressSanitizer and UndefinedBehaviorSanitizer (no recovery, leaks looked for at exit;
# build-serve-asan) and with ThreadSanitizer (build-serve-tsan). Under each, the metrics' unit
# test, then the server
# over four emulated units driven by tests/serve/test_api.py, tests/serve/test_hostile.py and
# tests/serve/stress.py (many clients over every route, streams dropped mid-stream, units
# unplugged and given faults through the emulator's control socket, SIGTERM and SIGINT under
# load, in the middle of downloads and of open streams, odd profiles). The stage fails on any
# sanitizer report, on a server that crashed, hung at its stop or ended with a code other than
# 0 at SIGTERM or SIGINT, and on anything stress.py found unexpected; the two tests' own cases
# are counted and shown (their verdicts are their ctests'). Prints the figures and leaves them
# in build-reliability/serve-sanitizers.txt.
#
# Every wait is bounded: each request and stream in the drivers, the drivers' alarms, and the
# run as a whole (HIDCTL_SERVE_SANITIZERS_SECONDS, 900 by default: a bound for a hang, twice
# what two cores need for both builds and both suites) in a process group of its own, killed
# at the end with every server it started (by their ids). The mixed load lasts
# HIDCTL_SERVE_STRESS_SECONDS (20 by default); HIDCTL_STRESS_SEED repeats a run's choices.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

if [[ ${HIDCTL_SERVE_SANITIZERS_INNER:-} != 1 ]]; then
  need_groups build tool tests
  seconds=${HIDCTL_SERVE_SANITIZERS_SECONDS:-900}
  pids=$(mktemp)
  HIDCTL_SERVE_SANITIZERS_INNER=1 HIDCTL_SERVE_SANITIZERS_PIDS=$pids \
    setsid timeout -k 10 "$seconds" bash "$0" &
  group=$!
  finish() {
    kill -TERM -- "-$group" 2>/dev/null || true
    # The servers the drivers started in sessions of their own: by their ids, when still ours.
    local pid
    while read -r pid; do
      if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$PWD"/build-serve-*/cli/hidctl-sim ]]; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done <"$pids"
    rm -f "$pids"
  }
  trap finish EXIT
  trap 'exit 143' TERM INT
  status=0
  wait "$group" || status=$?
  (( status == 124 )) && echo "serve-sanitizers: the run took more than $seconds s: stopped" >&2
  exit $status
fi

ulimit -c 0 # an abort at a sanitizer report leaves no core file
began=$SECONDS
stress_seconds=${HIDCTL_SERVE_STRESS_SECONDS:-20}
common="-fno-omit-frame-pointer -g -O1"
declare -A flags=(
  [asan]="-fsanitize=address,undefined -fno-sanitize-recover=all $common"
  [tsan]="-fsanitize=thread $common"
)
declare -A links=([asan]="-fsanitize=address,undefined" [tsan]="-fsanitize=thread")

for kind in asan tsan; do
  build=build-serve-$kind
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHIDCTL_WERROR=ON -DHIDCTL_TESTS=ON -DHIDCTL_PYTHON=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_C_FLAGS="${flags[$kind]}" -DCMAKE_CXX_FLAGS="${flags[$kind]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${links[$kind]}" -DCMAKE_SHARED_LINKER_FLAGS="${links[$kind]}" >/dev/null
  # The emulator's program only: every driver runs the server on emulated units, and the
  # plain hidctl would double the build for nothing here.
  cmake --build "$build" -j "$jobs" --target hidctl_cli_sim serve_metrics_test >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log"; exit 1; }
done

built=$((SECONDS - began))

# One suite: the metrics' test and the three drivers against build-serve-KIND, the servers'
# standard error gathered in serve.err (UndefinedBehaviorSanitizer, in one process with
# AddressSanitizer, writes its reports there, not to log_path), the sanitizers' own reports
# in reports/. The drivers find hidctl-sim in wrap/: it notes the server's id and copies its
# standard error, then runs the real one in the same process.
suite() {
  local kind=$1 build=build-serve-$1
  local out=$build/sanitizers reports=$build/sanitizers/reports
  rm -rf "$out"
  mkdir -p "$reports" "$out/wrap"
  local root=$PWD
  cat >"$out/wrap/hidctl-sim" <<EOF
#!/usr/bin/env bash
echo \$\$ >>"$HIDCTL_SERVE_SANITIZERS_PIDS"
real=$root/$build/cli/hidctl-sim
here=\$(cd "\$(dirname "\$0")" && pwd)
# Copied out of wrap/ (test_api.py does, as an install would): the program runs from there too.
[[ \$here == "$root/$out/wrap" ]] || { cp -p "\$real" "\$here/.hidctl-sim" && real=\$here/.hidctl-sim; }
exec "\$real" "\$@" 2> >(trap '' TERM INT; exec tee -a "$root/$out/serve.err" >&2)
EOF
  cat >"$out/wrap/hidctl" <<EOF
#!/usr/bin/env bash
# Only the emulator's program is built here: hidctl-sim takes hidctl's command lines, --sim or not.
exec "$root/$out/wrap/hidctl-sim" "\$@"
EOF
  chmod +x "$out/wrap/hidctl-sim" "$out/wrap/hidctl"
  : >"$out/serve.err"
  if [[ $kind == asan ]]; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:handle_abort=1:detect_stack_use_after_return=1
    export ASAN_OPTIONS=$ASAN_OPTIONS:strict_string_checks=1:check_initialization_order=1:log_path=$root/$reports/asan
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    # Debian's cpp-httplib is a shared library built without ThreadSanitizer, so the fast path
    # of its guarded function-local statics ("0\r\n", "\r\n" of a chunked stream's end) is
    # invisible and the first stream to end seems to race with the next: the memory it
    # touches through intercepted calls is left unchecked (its own accesses are anyway).
    printf '%s\n' 'called_from_lib:libcpp-httplib.so' >"$out/tsan.supp"
    TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:handle_abort=1:suppressions=$root/$out/tsan.supp
    export TSAN_OPTIONS=$TSAN_OPTIONS:log_path=$root/$reports/tsan
  fi
  local status
  status=0
  "$build/serve/serve_metrics_test" --gtest_brief=1 >"$out/metrics.log" 2>&1 || status=$?
  echo "metrics $status" >"$out/status"
  for test in test_api test_hostile; do
    status=0
    /usr/bin/python3 "tests/serve/$test.py" "$out/wrap" >"$out/$test.log" 2>&1 || status=$?
    echo "$test $status" >>"$out/status"
  done
  status=0
  /usr/bin/python3 tests/serve/stress.py "$out/wrap" --seconds "$stress_seconds" --figures "$out/stress.json" \
    --log "$out/stress-serve.err" >"$out/stress.log" 2>&1 || status=$?
  echo "stress $status" >>"$out/status"
}

# The two suites at once: most of their time is waits (the tests' bounds, the servers' polls).
suite asan &
asan_job=$!
suite tsan &
tsan_job=$!
wait $asan_job || true
wait $tsan_job || true
ran=$((SECONDS - began - built))

failed=0
mkdir -p build-reliability
figures="build-reliability/serve-sanitizers.txt"
: >"$figures"
say() { echo "serve-sanitizers: $*"; echo "$*" >>"$figures"; }
for kind in asan tsan; do
  out=build-serve-$kind/sanitizers
  name=$([[ $kind == asan ]] && echo "ASan+UBSan" || echo "TSan")
  declare -A code=()
  while read -r what rc; do code[$what]=$rc; done <"$out/status"
  # Reports: the sanitizers' files, and UBSan's lines in the servers' standard error.
  if [[ $kind == asan ]]; then
    reports=$(cat "$out"/reports/* 2>/dev/null | grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)' || true)
  else
    reports=$(cat "$out"/reports/* 2>/dev/null | grep -cE 'WARNING: ThreadSanitizer|ERROR: ThreadSanitizer' || true)
  fi
  ubsan=$(cat "$out/serve.err" "$out/metrics.log" 2>/dev/null | grep -c 'runtime error:' || true)
  reports=$((reports + ubsan))
  metrics=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ tests?' "$out/metrics.log" | head -n 2 | tr '\n' ' ' || true)
  api=$(grep -E '^(Ran [0-9]+ tests|OK|FAILED)' "$out/test_api.log" | tr '\n' ' ' || true)
  hostile=$(grep -E '^(Ran [0-9]+ tests|OK|FAILED)' "$out/test_hostile.log" | tr '\n' ' ' || true)
  requests=$(python3 -c 'import json,sys; f=json.load(open(sys.argv[1])); print(f["requests"], f["unexpected"])' \
    "$out/stress.json" 2>/dev/null || echo "? ?")
  say "$name: metrics unit test: ${metrics:-no summary} (exit ${code[metrics]:-?})"
  say "$name: test_api.py: ${api:-no summary} (exit ${code[test_api]:-?})"
  say "$name: test_hostile.py: ${hostile:-no summary} (exit ${code[test_hostile]:-?})"
  say "$name: stress.py: requests ${requests% *}, unexpected ${requests#* } (exit ${code[stress]:-?})"
  grep -E '^stress: ' "$out/stress.log" | grep -v '^stress: unexpected' | sed "s/^stress: /$name: stress: /" |
    while IFS= read -r line; do say "$line"; done
  say "$name: sanitizer reports: $reports"
  if (( reports != 0 )); then
    failed=1
    for f in "$out"/reports/*; do [[ -e $f ]] && head -n 60 "$f"; done
    grep -h -A 20 'runtime error:' "$out/serve.err" "$out/metrics.log" 2>/dev/null | head -n 80
  fi
  if (( ${code[metrics]:-1} != 0 )); then
    failed=1
    tail -n 30 "$out/metrics.log"
  fi
  if (( ${code[stress]:-1} != 0 )); then
    failed=1
    grep -E '^stress: (unexpected|exits)' "$out/stress.log" | head -n 30
    grep -q '^stress: exits' "$out/stress.log" || tail -n 30 "$out/stress.log"
  fi
  for test in test_api test_hostile; do
    (( ${code[$test]:-1} == 0 )) || grep -E '^(FAIL|ERROR):' "$out/$test.log" | head -n 10 | sed "s/^/$name: $test: /"
  done
  unset code
done
say "time: the two builds $built s, the two suites at once $ran s"
exit $failed
