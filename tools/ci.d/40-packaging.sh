#!/usr/bin/env bash
# Packaging: install into a tree, check the installed layout, the man pages, the udev rule and
# docs/API.md against the installed headers, build and run a C and a C++ consumer outside the
# tree against it (find_package and pkg-config, shared and static), build the Debian packages
# (libhidctl0, hidctl, hidctl-dev), and as root install them with dpkg, consume the system
# install the same way, and remove them again. tools/ci.d/42-lintian.sh checks the packages
# with lintian.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

# wireshark: checks that the installed dissector is where Debian's tshark loads plugins.
need_groups build tool cpack packaging wireshark

src=$PWD
work=$(mktemp -d /tmp/hidctl-packaging.XXXXXX)
build=$work/build
root=$work/root
rm -rf "$work"
mkdir -p "$work"

step() { echo "--- $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "checker cases"
python3 packaging/test_checkers.py

step "build and install into $root"
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$root" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }

libdir=$(cmake -LA -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
[[ -n $libdir ]] || libdir=lib
headers="hidctl/hidctl.h hidctl/link/link.h hidctl/commands/commands.h hidctl/download/download.h
hidctl/tables/tables.h hidctl/device.hpp"
for f in $headers; do [[ -f $root/include/$f ]] || fail "not installed: include/$f"; done
extra=$(cd "$root/include" && find . -type f | sed 's|^\./||' | sort | grep -vxF "$(tr ' ' '\n' <<<"$headers")" || true)
[[ -z $extra ]] || fail "installed headers that are not public: $extra"
for f in $headers; do
  [[ $f == hidctl/hidctl.h || $f == hidctl/device.hpp ]] && continue
  grep -qx "#include \"${f#hidctl/}\"" "$root/include/hidctl/hidctl.h" || fail "hidctl.h lacks $f"
done
programs="hidctl hidctl-sim hidctl-test hidctl-test-sim hidctl-sim-device"
for f in "$libdir/libhidctl.so.0.1.0" "$libdir/libhidctl.a" \
  "$libdir/cmake/hidctl/hidctlConfig.cmake" "$libdir/cmake/hidctl/hidctlConfigVersion.cmake" \
  "$libdir/pkgconfig/hidctl.pc" lib/udev/rules.d/70-hidctl.rules lib/tmpfiles.d/hidctl.conf \
  "$libdir/libhidctl-sim.so.0.1.0" "$libdir/pkgconfig/hidctl-sim.pc" \
  share/bash-completion/completions/hidctl; do
  [[ -f $root/$f ]] || fail "not installed: $f"
done
# Every program with its man page, compressed; hidctl-test-sim shares hidctl-test's.
for p in $programs; do
  [[ -x $root/bin/$p ]] || fail "not installed: bin/$p"
  [[ -f $root/share/man/man1/$p.1.gz ]] || fail "not installed: share/man/man1/$p.1.gz"
  [[ -e $root/share/man/man1/${p}.1 ]] && fail "installed uncompressed: share/man/man1/$p.1"
done
[[ $(readlink "$root/share/man/man1/hidctl-test-sim.1.gz") == hidctl-test.1.gz ]] || fail "hidctl-test-sim.1.gz link"
plugins=lib/$(gcc -print-multiarch)/wireshark/plugins
[[ -f $root/$plugins/hidctl.lua ]] || fail "not installed: the Wireshark dissector"
# tshark does not read the tree: the install says where to link the dissector. The tree is no
# folder of the dynamic linker: no ldconfig step.
grep -qF "sudo ln -sf $root/$plugins/hidctl.lua /usr/$plugins/" "$work/install.log" ||
  { cat "$work/install.log"; fail "the install did not say where to link the dissector"; }
grep -q ldconfig "$work/install.log" && fail "an ldconfig step for a folder the linker does not search"
[[ -d $root/share/doc ]] && fail "a plain install wrote the packages' share/doc"
[[ $(readlink "$root/$libdir/libhidctl.so") == libhidctl.so.0 ]] || fail "libhidctl.so link"
soname=$(readelf -d "$root/$libdir/libhidctl.so.0.1.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ $soname == libhidctl.so.0 ]] || fail "SONAME is '$soname'"
exported=$(nm -D --defined-only "$root/$libdir/libhidctl.so.0" | awk '{print $3}')
[[ $exported == *_ZN6hidctl* ]] && fail "internal C++ symbols exported"
# hidctl(1) lists every device command the installed tool knows, hidctl-sim-device(1) every
# option the program's --help names, and every page renders cleanly.
man1=$root/share/man/man1
names=$(LD_LIBRARY_PATH=$root/$libdir "$root/bin/hidctl" list | sed -n 's/^\([^ ]*\)  .*/\1/p')
page=$(zcat "$man1/hidctl.1.gz")
for n in $names; do grep -qx ".B $n" <<<"$page" || fail "hidctl(1) lacks $n"; done
options=$("$root/bin/hidctl-sim-device" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[[ $options == *--serial* ]] || fail "hidctl-sim-device --help names no options"
page=$(zcat "$man1/hidctl-sim-device.1.gz")
for o in $options; do
  grep -qE "^\.BR? .*${o//-/\\\\-}( |\"|$)" <<<"$page" || fail "hidctl-sim-device(1) lacks $o"
done
for p in $programs; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$man1/$p.1.gz" 2>&1 >/dev/null || true)
  [[ -z $warnings ]] || fail "$p(1): $warnings"
done
echo "installed layout as expected (SONAME $soname)"

step "udev rule"
rule=$root/lib/udev/rules.d/70-hidctl.rules
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule"
else
  echo "udevadm verify not available (udev $(udevadm --version 2>/dev/null || echo absent)): parsing"
fi
python3 packaging/check_udev_rule.py "$rule" link/link.h

step "docs/API.md against the installed headers"
python3 packaging/check_api_doc.py docs/API.md "$root/include/hidctl"

# consume LABEL [CMAKE_PREFIX_PATH]: builds the consumers (C, C++, C++ through
# <hidctl/device.hpp>) with find_package and with pkg-config (the pkg-config search path is set
# by the caller): shared, static, and over the emulator; runs every program, the emulator ones
# with --emulator. The static ones must not need libhidctl.so.
consume() {
  local label=$1 prefix=${2:-} out=$work/consumers-$1 lang dir exe flags
  local -a args
  local -a programs=()
  mkdir -p "$out"
  for lang in c cxx cxx_device; do
    dir=$out/$lang-cmake
    cmake -S "$src/packaging/consumers/$lang" -B "$dir" ${prefix:+-DCMAKE_PREFIX_PATH="$prefix"} \
      >"$dir.log" 2>&1 || { cat "$dir.log"; fail "$label: configuring the $lang consumer"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "$label: building the $lang consumer"; }
    programs+=("$dir/consumer_$lang" "$dir/consumer_${lang}_static" "$dir/consumer_${lang}_sim")
  done
  pkg-config --exists hidctl hidctl-sim || fail "$label: pkg-config finds no hidctl or hidctl-sim"
  [[ $(pkg-config --modversion hidctl) == 0.1.0 ]] || fail "$label: hidctl.pc version"
  [[ $(pkg-config --libs hidctl) == *hidapi* ]] && fail "$label: shared linking pulls in hidapi"
  local static_libs
  static_libs=$(pkg-config --static --libs hidctl)
  [[ $static_libs == *-lhidapi-* ]] || fail "$label: --static lacks hidapi"
  static_libs=${static_libs/-lhidctl/-l:libhidctl.a}
  dir=$out/pkg-config
  mkdir -p "$dir"
  flags="-Wall -Wextra -pedantic-errors -Werror $(pkg-config --cflags hidctl)"
  cc -std=c99 $flags "$src/packaging/consumers/c/main.c" -o "$dir/consumer_c" $(pkg-config --libs hidctl)
  cc -std=c99 $flags "$src/packaging/consumers/c/main.c" -o "$dir/consumer_c_static" $static_libs
  cc -std=c99 $flags "$src/packaging/consumers/c/main.c" -o "$dir/consumer_c_sim" $(pkg-config --libs hidctl-sim)
  c++ -std=c++17 $flags "$src/packaging/consumers/cxx/main.cpp" -o "$dir/consumer_cxx" $(pkg-config --libs hidctl)
  c++ -std=c++17 $flags "$src/packaging/consumers/cxx/main.cpp" -o "$dir/consumer_cxx_static" $static_libs
  c++ -std=c++17 $flags "$src/packaging/consumers/cxx/main.cpp" -o "$dir/consumer_cxx_sim" $(pkg-config --libs hidctl-sim)
  local device_cpp=$src/packaging/consumers/cxx_device/main.cpp
  c++ -std=c++17 -pthread $flags "$device_cpp" -o "$dir/consumer_cxx_device" $(pkg-config --libs hidctl)
  c++ -std=c++17 -pthread $flags "$device_cpp" -o "$dir/consumer_cxx_device_static" $static_libs
  c++ -std=c++17 -pthread $flags "$device_cpp" -o "$dir/consumer_cxx_device_sim" $(pkg-config --libs hidctl-sim)
  programs+=("$dir"/consumer_{c,cxx,cxx_device}{,_static,_sim})
  for exe in "${programs[@]}"; do
    [[ -x $exe ]] || fail "$label: $exe was not built"
    if [[ $exe == *_static ]] && readelf -d "$exe" | grep 'libhidctl' >/dev/null; then
      fail "$label: $exe needs a shared libhidctl"
    fi
    args=()
    [[ $exe == *_sim ]] && args=(--emulator)
    "$exe" "${args[@]}" >"$exe.log" 2>&1 || { cat "$exe.log"; fail "$label: $exe ${args[*]}"; }
    echo "$label: ${exe#"$out"/}: $(tail -n 1 "$exe.log")"
  done
}

step "consumers against the installed tree"
(
  export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
  export LD_LIBRARY_PATH=$root/$libdir
  consume tree "$root"
)

step "Debian packages"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
runtime_deb=$(ls "$work"/packages/hidctl_*.deb)
# Without dpkg-shlibdeps the packages would get empty Depends: cpack must refuse.
mkdir -p "$work/no-shlibdeps"
for f in /usr/bin/*; do [[ ${f##*/} == dpkg-shlibdeps ]] || ln -s "$f" "$work/no-shlibdeps/"; done
if PATH=$work/no-shlibdeps cpack -D CMAKE_FIND_USE_CMAKE_SYSTEM_PATH=FALSE \
  --config "$build/CPackConfig.cmake" -B "$work/packages-no-shlibdeps" >"$work/no-shlibdeps.log" 2>&1; then
  fail "cpack built packages without dpkg-shlibdeps"
fi
grep -q 'need dpkg-shlibdeps' "$work/no-shlibdeps.log" || { cat "$work/no-shlibdeps.log"; fail "cpack without dpkg-shlibdeps: no reason given"; }
ls "$work"/packages-no-shlibdeps/*.deb >/dev/null 2>&1 && fail "a package was left without dpkg-shlibdeps"
echo "cpack without dpkg-shlibdeps refused"
lib_deb=$(ls "$work"/packages/libhidctl0_*.deb)
dev_deb=$(ls "$work"/packages/hidctl-dev_*.deb)
version=$(dpkg-deb -f "$lib_deb" Version)
depends=$(dpkg-deb -f "$lib_deb" Depends)
echo "libhidctl0 Depends: $depends"
[[ $depends == *libhidapi-hidraw0* && $depends == *libc6* ]] || fail "libhidctl0 dependencies"
for deb in "$runtime_deb" "$dev_deb"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$(dpkg-deb -f "$deb" Package) Depends: $depends"
  [[ $depends == *"libhidctl0 (= $version)"* ]] || fail "$deb does not depend on libhidctl0 $version"
done
[[ $(dpkg-deb -f "$runtime_deb" Depends) == *libc6* ]] || fail "hidctl dependencies"
# The ldconfig trigger, and no ldconfig call of CPack's in a maintainer script.
[[ $(dpkg-deb -I "$lib_deb" triggers) == "activate-noawait ldconfig" ]] || fail "libhidctl0: no ldconfig trigger"
grep -qx "libhidctl 0 libhidctl0 (>= $version)" <<<"$(dpkg-deb -I "$lib_deb" shlibs)" || fail "libhidctl0: shlibs"
for script in postinst postrm; do
  code=$(dpkg-deb -I "$lib_deb" $script | grep -v '^ *#')
  [[ $code == *ldconfig* ]] && fail "libhidctl0: ldconfig in $script"
done
dpkg-deb -c "$lib_deb" >"$work/lib.list"
dpkg-deb -c "$runtime_deb" >"$work/runtime.list"
dpkg-deb -c "$dev_deb" >"$work/dev.list"
# has LIST PATH: the package's listing names PATH (a file, or a link to anything).
has() { grep -E " \./$2( -> .*)?\$" "$work/$1.list" >/dev/null || fail "$2 not in the $1 package"; }
for f in libhidctl.so.0 libhidctl.so.0.1.0 libhidctl-sim.so.0 libhidctl-sim.so.0.1.0; do
  has lib "usr/$libdir/$f"
done
has lib usr/lib/udev/rules.d/70-hidctl.rules
has lib usr/lib/tmpfiles.d/hidctl.conf
for p in $programs; do has runtime "usr/bin/$p"; has runtime "usr/share/man/man1/$p.1.gz"; done
has runtime usr/share/bash-completion/completions/hidctl
has runtime "usr/$plugins/hidctl.lua"
has dev usr/include/hidctl/hidctl.h
has dev "usr/$libdir/libhidctl.so"
for l in lib:libhidctl0 runtime:hidctl dev:hidctl-dev; do
  has "${l%%:*}" "usr/share/doc/${l#*:}/copyright"
  has "${l%%:*}" "usr/share/doc/${l#*:}/changelog.Debian.gz"
done
awk '$6 ~ /\.so\.[0-9]/ {print; bad=1} END {exit bad}' "$work/runtime.list" "$work/dev.list" ||
  fail "shared libraries outside libhidctl0"
awk '$2 != "root/root" {bad=1} END {exit bad}' "$work/lib.list" "$work/runtime.list" "$work/dev.list" ||
  fail "files not owned by root"

if [[ $(id -u) != 0 ]]; then
  echo "not root: dpkg install and removal skipped"
  echo "packaging: passed (without the dpkg part)"
  exit 0
fi

hold_system
packages="hidctl-dev hidctl libhidctl0"
for p in $packages; do
  if installed $p; then echo "removing an earlier $p"; dpkg --purge $p >/dev/null; fi
done
trap 'dpkg --purge $packages >/dev/null 2>&1 || true' EXIT

step "dpkg install"
dpkg -i "$lib_deb" "$runtime_deb" "$dev_deb"
for p in $packages; do installed $p || fail "$p not installed"; done
[[ -f /usr/lib/udev/rules.d/70-hidctl.rules ]] || fail "rule not in /usr/lib/udev/rules.d"
ldconfig -p | grep 'libhidctl\.so\.0 ' >/dev/null || fail "libhidctl.so.0 not in the linker cache"
hidctl-test >"$work/hidctl-test.log" || fail "hidctl-test"
grep -qx 'USB init PASS' "$work/hidctl-test.log" || fail "hidctl-test did not initialise"
protocols=$(WIRESHARK_CONFIG_DIR=$work tshark -G protocols 2>/dev/null)
grep -q $'\thidctl$' <<<"$protocols" || fail "tshark does not load the installed dissector"
echo "tshark loads the installed dissector"
for p in $programs; do
  man -w "$p" >/dev/null 2>&1 || fail "man does not find $p(1)"
done
files=$(dpkg -L $packages | sort -u)

step "consumers against the system install"
(
  unset PKG_CONFIG_PATH LD_LIBRARY_PATH
  consume system
)

step "dpkg removal"
dpkg --purge $packages
trap - EXIT
for p in $packages; do installed $p && fail "$p still installed"; done
left=$(while read -r f; do if [[ -f $f || -L $f ]]; then echo "$f"; fi; done <<<"$files")
[[ -z $left ]] || fail "left behind after removal: $left"
ldconfig -p | grep 'libhidctl\.so' >/dev/null && fail "libhidctl still in the linker cache"
echo "packaging: passed"
