#!/usr/bin/env bash
# Installs what is missing, builds the library and the Python module (not the tests and benchmarks,
# which ./scripts/test.sh builds), and runs an example script (default: the first one).
# OSTREL_JOBS sets the number of compile jobs (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
script=${1:-examples/first_simulation.py}
if [ ! -f "$script" ]; then
  echo "example: no script $script (the examples are in examples/)" >&2
  exit 2
fi
./scripts/install-deps.sh
echo "example: building the library and the Python module in build/" \
     "(a first build from scratch takes a few minutes)"
OSTREL_TARGETS="ostrel_python" ./scripts/build.sh
echo "example: running $script"
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$script"
