#!/usr/bin/env bash
# Installs what is missing, builds, and runs an example script (default: the first one).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
script=${1:-examples/first_simulation.py}
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$script"
