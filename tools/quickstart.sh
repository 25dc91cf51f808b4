#!/usr/bin/env bash
# Sets up what hidctl needs on Debian 12, builds it, and runs one job:
#   main  build and run the test program hidctl-test
#   test  build with warnings as errors and run the whole test suite
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:-}
case "$job" in
  main|test) ;;
  *) echo "usage: $0 main|test" >&2; exit 2 ;;
esac

packages=(cmake make g++ pkg-config libhidapi-dev)
if [[ $job == test ]]; then
  packages+=(libgtest-dev libgmock-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if (( ${#missing[@]} )); then
  sudo=""
  if [[ $(id -u) != 0 ]]; then sudo=sudo; fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

jobs=$(nproc 2>/dev/null || echo 2)
if [[ $job == main ]]; then
  cmake -S . -B build -DHIDCTL_TESTS=OFF >/dev/null
  cmake --build build -j "$jobs" --target hidctl-test >/dev/null
  exec ./build/hidctl-test
fi

cmake -S . -B build-test -DHIDCTL_WERROR=ON -DHIDCTL_TESTS=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test -j "$jobs" --output-on-failure
