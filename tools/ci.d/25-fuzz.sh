#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz and the emulator's state file loader
# (sim/fuzz/state_fuzz.cpp) with clang and runs each for a bounded time
# (HIDCTL_FUZZ_SECONDS, 45 s by default), all at once, on a scratch corpus seeded from the
# tree. A crash, a broken invariant, a leak or an input that runs past 10 s fails the stage;
# the input is kept in build-fuzz/artifacts and printed in base64. Prints the executions per
# target and the crashes found.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool tests fuzz

build=build-fuzz
seconds=${HIDCTL_FUZZ_SECONDS:-45}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHIDCTL_FUZZ=ON -DHIDCTL_SIM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers sim_state_fuzz

bin="$build/tests/fuzz"
artifacts="$build/artifacts"
rm -rf "$artifacts" "$build/corpus"
mkdir -p "$artifacts"
targets=()
declare -A exes corpora
for exe in "$bin"/fuzz_*; do
  [[ -x $exe && -f $exe ]] || continue
  t=${exe##*/fuzz_}
  targets+=("$t")
  exes[$t]=$exe
  corpora[$t]=tests/fuzz/corpus/$t
done
targets+=(sim_state)
exes[sim_state]=$build/sim/fuzz/sim_state_fuzz
corpora[sim_state]=sim/fuzz/state_corpus

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "${exes[$t]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$build/corpus/$t" "${corpora[$t]}" \
    >"$build/fuzz_$t.log" 2>&1 &
  pids+=($!)
done

failed=0
total=0
lines=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$build/fuzz_$t.log" | grep -oE '[0-9]+$' || echo 0)
  found=$(find "$artifacts" -name "$t-*" | wc -l)
  cov=$(grep -oE 'DONE +cov: [0-9]+' "$build/fuzz_$t.log" | grep -oE '[0-9]+$' || echo "?")
  total=$((total + runs))
  lines+=("fuzz_$t: $runs executions in ${seconds} s, coverage $cov edges, crashes: $found")
  if (( rc != 0 || found != 0 )); then
    failed=1
    echo "--- fuzz_$t failed (exit $rc)"
    grep -E 'invariant broken|fake hidapi misused|ERROR:|SUMMARY|runtime error|Base64|Test unit written' \
      "$build/fuzz_$t.log" | head -n 20
  fi
done

printf '%s\n' "${lines[@]}"
echo "fuzz: $total executions over ${#targets[@]} targets"
mkdir -p build-reliability
printf '%s\n' "${lines[@]}" >build-reliability/25-fuzz.txt
exit $failed
