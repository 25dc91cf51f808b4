#!/usr/bin/env bash
# Programs linked with the emulator, set up through the environment: refused settings stop the
# program with exit status 2 before it prints anything; state files are refused (exit status 1,
# the file left as it was) unless they are the emulator's own; runs on one state file take
# turns and every value they set is kept.
#
#   programs.sh HIDCTL_TEST_SIM STATE_RUNNER [FAULT_SHIM]
#
# FAULT_SHIM (tests/cli/fault_shim.c, built with the tool): an LD_PRELOAD library whose file
# system fails on demand, for a save whose fsync fails.
set -uo pipefail
test_sim=$1
runner=$2
shim=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unset HIDCTL_SIM_CONFIG HIDCTL_SIM_FAULTS HIDCTL_SIM_DEVICES HIDCTL_SIM_STATE
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect STATUS MESSAGE VAR=VALUE... : hidctl-test-sim exits STATUS, prints nothing on standard
# output and MESSAGE (a fixed string) on standard error.
expect() {
    local status=$1 message=$2 rc
    shift 2
    env "$@" "$test_sim" > "$dir/out" 2> "$dir/err"
    rc=$?
    [[ $rc == "$status" ]] || fail "$*: exit status $rc, not $status"
    [[ -s $dir/out ]] && fail "$*: printed $(head -c 200 "$dir/out")"
    grep -qF -- "$message" "$dir/err" || fail "$*: no \"$message\" in: $(cat "$dir/err")"
}

config_keys='valid keys: hw=B, sys=B, main=B, ready_polls=N, ready=B, busy_polls=N, status=B, v00=N, v0C=N, v0D=N, v1A42=B, v1A43=B, text=... (last)'
fault_keys='valid keys: noack, error=N[+], drop=N[+], disconnect=K, truncate=N:M'
expect 2 "HIDCTL_SIM_CONFIG=\"hw=0x81,sys=300\" is refused: \"sys=300\": the value must be a number from 0 to 255 (0xFF); $config_keys" \
    HIDCTL_SIM_CONFIG=hw=0x81,sys=300
expect 2 "HIDCTL_SIM_FAULTS=\"eror=1\" is refused: unknown key \"eror\"; $fault_keys" HIDCTL_SIM_FAULTS=eror=1
expect 2 "HIDCTL_SIM_CONFIG=\"hw=1,hw=2\" is refused: \"hw\" is given twice; $config_keys" HIDCTL_SIM_CONFIG=hw=1,hw=2
expect 2 "HIDCTL_SIM_FAULTS=\"drop=often\" is refused: \"drop=often\": the value must be a reply number from 1, N or N+" \
    HIDCTL_SIM_FAULTS=drop=often
expect 2 "HIDCTL_SIM_DEVICES=\"0\" is refused: the value must be a number from 1 to 16" HIDCTL_SIM_DEVICES=0

# A state file kept between runs.
state=$dir/device.state
HIDCTL_SIM_STATE=$state "$runner" set 7 1234 > /dev/null || fail "a set with a new state file"
[[ $(HIDCTL_SIM_STATE=$state "$runner" get 7 | tail -n 1) == 1234 ]] || fail "the value set is not kept"
head -c 64 "$state" | grep -q '"format": "hidctl-sim-state"' || fail "the state file has no format line"

# Files that are not the emulator's own are refused and left as they were.
printf 'my notes\n' > "$dir/notes.txt"
expect 1 "the state file $dir/notes.txt is refused: not an emulator state file" HIDCTL_SIM_STATE="$dir/notes.txt"
[[ $(cat "$dir/notes.txt") == "my notes" ]] || fail "a foreign file was overwritten"
head -c 1000 "$state" > "$dir/truncated.state"
cp "$dir/truncated.state" "$dir/truncated.copy"
expect 1 "the state file $dir/truncated.state is refused: not an emulator state file" HIDCTL_SIM_STATE="$dir/truncated.state"
cmp -s "$dir/truncated.state" "$dir/truncated.copy" || fail "a truncated state was changed"
sed 's/"version": 1/"version": 2/' "$state" > "$dir/later.state"
expect 1 "the state file $dir/later.state is refused: state version 2; this emulator reads version 1" \
    HIDCTL_SIM_STATE="$dir/later.state"
sed 's/"index_b": 0/"index_b": 1824/' "$state" > "$dir/index.state"
expect 1 "refused: field devices[0].index_b: not a whole number from 0 to 1823" HIDCTL_SIM_STATE="$dir/index.state"
ln -s "$dir/notes.txt" "$dir/link.state"
expect 1 "the state file $dir/link.state is refused: a symbolic link, not an emulator state file" \
    HIDCTL_SIM_STATE="$dir/link.state"
# A link planted where a fixed temporary name would be is not followed.
ln -s "$dir/notes.txt" "$state.tmp"
HIDCTL_SIM_STATE=$state "$runner" set 8 5 > /dev/null || fail "a set beside a planted link"
[[ $(cat "$dir/notes.txt") == "my notes" ]] || fail "a planted link was followed"
rm -f "$state.tmp"
# A folder that cannot take the file stops the run before the device is used.
expect 1 "the state file $dir/missing/device.state is refused: cannot open its lock $dir/missing/device.state.lock: No such file or directory" \
    HIDCTL_SIM_STATE="$dir/missing/device.state"
if [[ $(id -u) != 0 ]]; then
    mkdir "$dir/readonly"
    chmod 555 "$dir/readonly"
    touch "$dir/readonly/device.state.lock" 2> /dev/null
    expect 1 "is refused: cannot" HIDCTL_SIM_STATE="$dir/readonly/device.state"
fi

# A process that opened and closed the device and stays idle holds no lock: the next run gets
# through at once and finds what the idle one set.
mkfifo "$dir/idle.in"
HIDCTL_SIM_STATE=$state "$runner" idle 9 99 < "$dir/idle.in" > "$dir/idle.out" 2>&1 &
idle=$!
exec 3> "$dir/idle.in"
for _ in $(seq 1 250); do grep -q closed "$dir/idle.out" && break; sleep 0.02; done
grep -q closed "$dir/idle.out" || fail "the idle run never closed the device: $(cat "$dir/idle.out")"
HIDCTL_SIM_STATE=$state timeout 5 "$runner" set 10 100 > /dev/null 2>&1 || fail "a run waited for an idle one"
[[ $(HIDCTL_SIM_STATE=$state timeout 5 "$runner" get 9 | tail -n 1) == 99 ]] || fail "the idle run's value is not kept"
exec 3>&-
wait "$idle" || fail "the idle run failed: $(cat "$dir/idle.out")"

# Twenty runs at once on one file, beside a value set before them: every value is kept.
HIDCTL_SIM_STATE=$state "$runner" set 200 4242 > /dev/null || fail "the set before the batch"
pids=()
for i in $(seq 1 20); do
    HIDCTL_SIM_STATE=$state "$runner" set "$i" $((1000 + i)) > /dev/null 2> "$dir/batch.$i" &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail "parallel set $((i + 1)) failed: $(cat "$dir/batch.$((i + 1))")"
done
kept=0
for i in $(seq 1 20); do
    [[ $(HIDCTL_SIM_STATE=$state "$runner" get "$i" | tail -n 1) == $((1000 + i)) ]] && kept=$((kept + 1))
done
((kept == 20)) || fail "$kept of the 20 parallel values kept"
[[ $(HIDCTL_SIM_STATE=$state "$runner" get 200 | tail -n 1) == 4242 ]] || fail "the value set before the batch is gone"
ls "$dir" | grep -q '\.tmp$' && fail "temporary files left: $(ls "$dir")"

# A save whose fsync fails is no save: the run fails (exit 1, the file named), the earlier
# file keeps its value and no temporary is left.
# (Only where the shim was built; under ASan the preload comes before its runtime, which
# verify_asan_link_order allows.)
if [[ -n $shim && -f $shim ]]; then
    fsynced=$dir/fsync
    mkdir "$fsynced"
    HIDCTL_SIM_STATE=$fsynced/state "$runner" set 3 33 > /dev/null || fail "the set before the failing save"
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
        LD_PRELOAD=$shim HIDCTL_TEST_FULL_DIR=$fsynced HIDCTL_TEST_FULL=fsync HIDCTL_SIM_STATE=$fsynced/state \
        "$runner" set 3 44 > /dev/null 2> "$dir/fsync.err"
    rc=$?
    [[ $rc == 1 ]] || fail "a save whose fsync failed: exit status $rc, not 1"
    grep -qF "cannot be saved" "$dir/fsync.err" || fail "a failed fsync not told: $(cat "$dir/fsync.err")"
    [[ $(HIDCTL_SIM_STATE=$fsynced/state "$runner" get 3 | tail -n 1) == 33 ]] ||
        fail "the earlier file lost its value to a save whose fsync failed"
    [[ $(ls -A "$fsynced") == state* ]] && (($(ls -A "$fsynced" | grep -vc '^state\(\.lock\)\?$') == 0)) ||
        fail "temporary files left: $(ls -A "$fsynced")"
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
