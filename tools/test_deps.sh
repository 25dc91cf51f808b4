#!/usr/bin/env bash
# Cases of tools/deps.sh check: each edits a copy of the tree's list, README.md, quickstart.sh
# or a stage, and the check must pass, or fail saying what it says. Then: after an edited
# README.md line, `deps.sh readme` writes it back and the check passes again; `deps.sh apt`
# fails on a package apt does not know.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/hidctl-deps-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# name | file | sed script applied to it | what the check's output must hold ("" = it passes)
cases=(
  "the tree as it is|README.md||"
  "a package dropped from the Python block's install line|README.md|/^sudo apt-get update/s/ make / /|README.md: its install lines are not the ones"
  "a group's line of What it needs edited|README.md|s/^- \*\*valgrind\*\* .*/- **valgrind**: \`valgrind\` \`gdb\`/|README.md: its install lines are not the ones"
  "the end mark of the groups gone|README.md|/^<!-- deps: end -->/d|without <!-- deps: end -->"
  "an install mark naming no group of the list|README.md|s/^<!-- deps: install cpack -->/<!-- deps: install cpack debs -->/|no group 'debs'"
  "a package added to the list, README.md not written again|tools/deps.txt|s/^valgrind: valgrind /valgrind: valgrind gdb /|README.md: its install lines are not the ones"
  "a package in two groups|tools/deps.txt|s/^valgrind: valgrind /valgrind: valgrind clang /|clang is in group fuzz already"
  "a group without a description|tools/deps.txt|s/^abi: \(.*\) #.*/abi: \1/|group abi has no description"
  "a stage that installs by name|tools/ci.d/47-docs.sh|s/^need_groups build tool$/need cmake make g++/|47-docs.sh: installs by package name"
  "a stage that installs by name over two lines|tools/ci.d/47-docs.sh|s/^need_groups build tool$/need cmake \\\\\n  make/|47-docs.sh: installs by package name"
  "a stage that still calls need_tshark|tools/ci.d/45-wireshark.sh|s/^need_groups build tool wireshark$/need_groups build tool\nneed_tshark/|45-wireshark.sh: installs by package name"
  "a stage naming a group the list lacks|tools/ci.d/41-abi.sh|s/^need_groups build tool abi$/need_groups build tool abi-check/|names 'abi-check'"
  "a stage that configures without the tool's group|tools/ci.d/45-wireshark.sh|s/^need_groups build tool wireshark$/need_groups build wireshark/|45-wireshark.sh: configures the project without need_groups tool"
  "a stage with the tests on and no tests group|tools/ci.d/26-valgrind.sh|s/^need_groups build tool tests valgrind$/need_groups build tool valgrind/|26-valgrind.sh: configures the project with the tests on without need_groups tests"
  "a clang build without the fuzz group|tools/ci.d/25-fuzz.sh|s/^need_groups build tool tests fuzz$/need_groups build tool tests/|25-fuzz.sh: builds with clang without need_groups fuzz"
  "the Quick start's test job without the tests group|tools/quickstart.sh|s/^need_groups tests /need_groups /|quickstart.sh: configures the project with the tests on"
)

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs"
  cp -r "$src/tools" "$work/tree/"
  cp "$src/README.md" "$work/tree/"
  cp "$src"/docs/*.md "$work/tree/docs/" 2>/dev/null || true
}

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name file script want <<<"$c"
  copy
  if [[ -n $script ]]; then
    before=$(<"$work/tree/$file")
    sed -i -e "$script" "$work/tree/$file"
    [[ $(<"$work/tree/$file") != "$before" ]] || { echo "FAILED: $name: the edit changed nothing"; failed=1; continue; }
  fi
  status=0
  out=$(bash "$work/tree/tools/deps.sh" check "$work/tree" 2>&1) || status=$?
  if [[ -z $want ]]; then
    ((status == 0)) && echo "ok: $name: passes" || { echo "FAILED: $name: the check failed:"; echo "$out"; failed=1; }
  elif ((status == 0)); then
    echo "FAILED: $name: the check passed"
    failed=1
  elif [[ $out != *"$want"* ]]; then
    echo "FAILED: $name: the check failed without saying '$want':"
    echo "$out"
    failed=1
  else
    echo "ok: $name: fails"
  fi
done

# The generator mends what the check found.
copy
sed -i '/^sudo apt-get update/s/ make / /' "$work/tree/README.md"
bash "$work/tree/tools/deps.sh" readme "$work/tree" >/dev/null
if out=$(bash "$work/tree/tools/deps.sh" check "$work/tree" 2>&1) && cmp -s "$work/tree/README.md" "$src/README.md"; then
  echo "ok: deps.sh readme writes the edited line back as it was"
else
  echo "FAILED: deps.sh readme did not write README.md back:"
  echo "$out"
  diff "$src/README.md" "$work/tree/README.md" || true
  failed=1
fi
# The apt check: a name no Debian package has.
copy
sed -i 's/^valgrind: valgrind /valgrind: valgrind hidctl-no-such-package /' "$work/tree/tools/deps.txt"
if out=$(bash "$work/tree/tools/deps.sh" apt 2>&1); then
  echo "FAILED: deps.sh apt passed a package apt does not know"
  failed=1
elif [[ $out != *"hidctl-no-such-package (group valgrind) is neither installed nor in apt's package lists"* ]]; then
  echo "FAILED: deps.sh apt failed without naming the package:"
  echo "$out"
  failed=1
else
  echo "ok: deps.sh apt fails on a package apt does not know"
fi
exit $failed
