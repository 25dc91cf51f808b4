#!/usr/bin/env bash
# The one list of Debian packages, tools/deps.txt: README.md's install lines are the ones it
# makes, tools/quickstart.sh and every stage install through it by group (with the groups their
# configure needs), every package it names is one apt knows, and the check's own cases
# (tools/test_deps.sh) pass. tools/deps.sh says how a stage names its groups.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tools/deps.sh check
bash tools/deps.sh apt
bash tools/test_deps.sh
