#!/usr/bin/env bash
# The Python package: build it for Debian's python3, install it into a tree and check what was
# installed, import it from there and run the README's line and the package's tests against the
# installed copy; build the python3-hidctl Debian package, and as root install it with dpkg,
# run the line with the system's python3 from another folder, and remove it again.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool python python-tests cpack

src=$PWD
# A folder of its own per run: runs in several checkouts at once do not share it.
work=$(mktemp -d /tmp/hidctl-python.XXXXXX)
build=$work/build
root=$work/root
python=/usr/bin/python3
line='import hidctl; print(hidctl.open(sim=True).get_status())'
expected='Status(hw_status=1, sys_status=2, main_status=3)'

step() { echo "--- $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "build and install into $root"
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr/local -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$root" --component python >/dev/null
version=$($python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
site=$root/lib/python$version/dist-packages
for f in __init__.py __init__.pyi _records.py _errors.py _entries.py _codes.py testing.py py.typed \
  "_native$($python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')" \
  "_native_sim$($python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"; do
  [[ -f $site/hidctl/$f ]] || fail "not installed: $site/hidctl/$f"
done
for module in "$site"/hidctl/_native*.so; do
  exported=$(nm -D --defined-only "$module" | awk '{print $3}')
  [[ $exported == PyInit_* && $(wc -w <<<"$exported") == 1 ]] || fail "$module exports more than its PyInit_: $exported"
  readelf -d "$module" | grep 'libhidctl' >/dev/null && fail "$module needs a shared libhidctl"
done
echo "installed: $(cd "$site" && find hidctl -type f | sort | tr '\n' ' ')"

step "the README's line, from the installed tree"
out=$(cd "$work" && PYTHONPATH=$site $python -c "$line")
[[ $out == "$expected" ]] || fail "printed '$out'"
echo "$out"

step "the package's tests against the installed tree"
(cd "$src/tests/python" && PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 $python -m pytest -q) ||
  fail "pytest against the installed package"

step "python3-hidctl Debian package"
# (CPack notes that the modules have no SONAME, which extension modules never have.)
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/packages/python3-hidctl_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "python3-hidctl Depends: $depends"
[[ $depends == *python3* && $depends == *libhidapi-hidraw0* ]] || fail "dependencies"
[[ $depends == *"hidctl "* || $depends == "hidctl" ]] && fail "depends on the hidctl package"
dpkg-deb -c "$deb" >"$work/python.list"
grep -q " ./usr/lib/python3/dist-packages/hidctl/__init__.py$" "$work/python.list" ||
  fail "not packaged into /usr/lib/python3/dist-packages"

if [[ $(id -u) != 0 ]]; then
  echo "not root: dpkg install and removal skipped"
  echo "python: passed (without the dpkg part)"
  exit 0
fi
hold_system
if installed python3-hidctl; then echo "removing an earlier python3-hidctl"; dpkg --purge python3-hidctl >/dev/null; fi
trap 'dpkg --purge python3-hidctl >/dev/null 2>&1 || true' EXIT
step "dpkg install"
dpkg -i "$deb" >/dev/null
out=$(cd / && env -u PYTHONPATH $python -c "$line")
[[ $out == "$expected" ]] || fail "system install printed '$out'"
echo "system install: $out"
ls /usr/lib/python3/dist-packages/hidctl/__pycache__/*.pyc >/dev/null 2>&1 || fail "not byte-compiled"
dpkg --purge python3-hidctl >/dev/null
trap - EXIT
[[ ! -e /usr/lib/python3/dist-packages/hidctl ]] ||
  fail "left behind after removal: $(find /usr/lib/python3/dist-packages/hidctl)"
echo "python: passed"
