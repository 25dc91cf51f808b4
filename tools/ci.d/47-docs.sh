#!/usr/bin/env bash
# The docs are tests: every example of the tool in README.md and docs/*.md (`$ hidctl ...` with
# what it prints, or `hidctl ...` that must succeed) runs under HIDCTL_SIM=1, a fresh emulated
# device per file and the file's examples in order, and its output is compared with what the
# docs show (tools/docs_examples.py says how, and how a block is marked to be skipped, with its
# reason, or given fixtures). docs/python.md is left out for now (LEFT_OUT in the runner): its
# examples are the Python package's and join this stage once they are marked.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

need_groups build tool

build=${HIDCTL_DOCS_BUILD:-build-docs}
mkdir -p "$build"
exec 8>>"$build/.stage.lock"
flock 8
cmake -S . -B "$build" -DHIDCTL_TESTS=OFF -DHIDCTL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target hidctl_cli hidctl_cli_sim >/dev/null
python3 tools/docs_examples.py "$build/cli"
