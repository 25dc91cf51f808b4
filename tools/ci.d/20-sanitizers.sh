#!/usr/bin/env bash
# The whole unit suite a second time, built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build directory of its own. No recovery: the first report aborts the test program and
# fails the stage. Prints the figures (tests run, fault-matrix cases, sanitizer reports).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool tests

build=build-asan
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHIDCTL_WERROR=ON -DHIDCTL_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target unit_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

log="$build/unit_tests.log"
status=0
"$build/tests/unit_tests" --gtest_brief=1 >"$log" 2>&1 || status=$?

reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$log" || true)
summary=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ tests?' "$log" | head -n 2 || true)
matrix_run=$("$build/tests/unit_tests" --gtest_list_tests --gtest_filter='*FaultMatrix*' | grep -c '^  ' || true)
matrix_failed=$(grep -cE '^\[  FAILED  \] .*FaultMatrix.* ms\)$' "$log" || true)
bad_run=$("$build/tests/unit_tests" --gtest_list_tests --gtest_filter='*BadInput*' | grep -c '^  ' || true)
bad_failed=$(grep -cE '^\[  FAILED  \] .*BadInput.* ms\)$' "$log" || true)

if (( status != 0 || reports != 0 )); then
  grep -B 2 -A 30 -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|\[  FAILED  \]|Failure' "$log" | head -n 200
fi
echo "sanitizers (ASan+UBSan): ${summary//$'\n'/; }"
echo "sanitizers: fault-matrix cases run: $matrix_run, failed: $matrix_failed"
echo "sanitizers: bad-input cases run: $bad_run, failed: $bad_failed"
echo "sanitizers: reports: $reports"
mkdir -p build-reliability
{
  echo "unit suite under ASan+UBSan: ${summary//$'\n'/; }"
  echo "fault-matrix cases run: $matrix_run, failed: $matrix_failed"
  echo "bad-input cases run: $bad_run, failed: $bad_failed"
  echo "ASan+UBSan reports over the unit suite: $reports"
} >build-reliability/20-sanitizers.txt
exit $(( status != 0 || reports != 0 ))
