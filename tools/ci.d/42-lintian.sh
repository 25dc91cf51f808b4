#!/usr/bin/env bash
# Debian's package checker on the packages cpack makes (libhidctl0, hidctl, hidctl-dev,
# python3-hidctl and their -dbgsym packages): fails on any error, and on any warning that is not
# one of those explained below. Then, for every ELF file of a package: it is stripped, and its
# debug information is in the package's -dbgsym package under its build ID.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool python cpack lintian

# The warnings lintian may give, each with the reason it is left:
explained=(
  # Debian's first upload of a package closes its "intent to package" bug (Closes: #N in the
  # changelog). These packages are not uploaded to Debian: there is no such bug to close.
  initial-upload-closes-no-bugs
)

work=$(mktemp -d /tmp/hidctl-lintian.XXXXXX)
step() { echo "--- $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "build and packages in $work"
cmake -S . -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cpack --config "$work/build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$work"/packages/*.deb)
ddebs=("$work"/packages/*.ddeb)
names=$(for f in "${debs[@]}" "${ddebs[@]}"; do dpkg-deb -f "$f" Package; done | sort | tr '\n' ' ')
echo "packages: $names"
[[ $names == "hidctl hidctl-dbgsym hidctl-dev libhidctl0 libhidctl0-dbgsym python3-hidctl python3-hidctl-dbgsym " ]] ||
  fail "not the packages expected"

step "lintian"
status=0
lintian --tag-display-limit 0 "${debs[@]}" "${ddebs[@]}" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
(( status < 2 )) || fail "lintian could not check the packages (exit $status)"
errors=$(grep '^E: ' "$work/lintian.log" || true)
[[ -z $errors ]] || fail "lintian errors"
unexplained=$(grep '^W: ' "$work/lintian.log" | awk '{print $3}' | sort -u | grep -vxF -f <(printf '%s\n' "${explained[@]}") || true)
[[ -z $unexplained ]] || fail "lintian warnings that are not explained in $0: $unexplained"
echo "lintian: no errors, $(grep -c '^W: ' "$work/lintian.log" || true) warnings, each explained"

step "stripped binaries, their debug information in the -dbgsym packages"
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  tree=$work/unpacked/$package
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  elves=$(cd "$tree" && find . -type f -exec file {} + | sed -n 's/^\.\/\([^:]*\): *ELF.*/\1/p')
  for elf in $elves; do
    kind=$(file -b "$tree/$elf")
    [[ $kind == *", stripped"* ]] || fail "$package: $elf is not stripped ($kind)"
    id=$(readelf -n "$tree/$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    [[ -n $id ]] || fail "$package: $elf has no build ID"
    sections=$(readelf -S "$tree/$elf")
    [[ $sections == *.gnu_debuglink* ]] || fail "$package: $elf has no debug link"
    if [[ ! -d $work/unpacked/$package-dbgsym ]]; then
      dbgsym=$(ls "$work/packages/$package-dbgsym_"*.ddeb 2>/dev/null) || fail "$package: no -dbgsym package"
      mkdir -p "$work/unpacked/$package-dbgsym"
      dpkg-deb -x "$dbgsym" "$work/unpacked/$package-dbgsym"
    fi
    debug=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [[ -f $work/unpacked/$package-dbgsym/$debug ]] || fail "$package: $elf's symbols not in $package-dbgsym"
    sections=$(readelf -S "$work/unpacked/$package-dbgsym/$debug" 2>/dev/null)
    [[ $sections == *.debug_info* ]] || fail "$package-dbgsym: $debug holds no debug information"
    echo "$package: $elf stripped, build ID $id in $package-dbgsym"
  done
done

rm -rf "$work"
echo "lintian: passed"
