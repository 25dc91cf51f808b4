#!/usr/bin/env bash
# Prometheus over `hidctl serve`: builds the tool with serve and the metrics' unit test in a
# build folder of its own (build-prometheus, or HIDCTL_PROMETHEUS_BUILD; runs that share it
# take turns), runs that test (serve.Metrics.*: the page's layout, counts under concurrent
# workers, promtool check metrics), then tests/serve/test_prometheus.py: `hidctl --sim serve`
# with four emulated units and a token file, Debian's `prometheus` scraping it every second with
# docs/prometheus.md's scrape config and alert rules, and checks through Prometheus's query API
# that each unit's series arrive, that a fault injected into one emulated unit (the emulator's
# control socket) counts as failures of that unit only, that an unplugged unit is down with
# its alert pending for it alone, and that the docs' rules evaluate without an error. Every wait is bounded; the run as a whole too
# (HIDCTL_PROMETHEUS_SECONDS, 600 by default), and whatever it started is killed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool tests python-tests prometheus

build=${HIDCTL_PROMETHEUS_BUILD:-build-prometheus}
mkdir -p "$build"
build=$(cd "$build" && pwd)
exec 8>>"$build/.stage.lock"
flock 8
cmake -S . -B "$build" -DHIDCTL_TESTS=ON -DHIDCTL_PYTHON=OFF -DHIDCTL_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs" --target hidctl_cli hidctl_cli_sim serve_metrics_test >/dev/null

status=0
if ctest --test-dir "$build" -R '^serve\.Metrics' --output-on-failure >"$build/metrics-ctest.log" 2>&1; then
  echo "prometheus: metrics unit test: $(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$build/metrics-ctest.log")"
else
  status=1
  tail -n 60 "$build/metrics-ctest.log"
fi

# pytest, the server and Prometheus in a process group of their own, killed whatever happens.
seconds=${HIDCTL_PROMETHEUS_SECONDS:-600}
log=$build/test_prometheus.log
HIDCTL_CLI=$build/cli/hidctl setsid timeout "$seconds" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs tests/serve/test_prometheus.py >"$log" 2>&1 &
group=$!
trap 'kill -TERM -- -$group 2>/dev/null || true' EXIT
if wait "$group"; then
  if grep -qE '(^| )[0-9]+ skipped' "$log"; then
    status=1 # the stage is there to run them: a skip (no tool, no prometheus) is a failure
    cat "$log"
  else
    echo "prometheus: $(tail -n 1 "$log")"
  fi
else
  status=1
  cat "$log"
fi
exit $status
