#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: GoogleTest through CTest for C++ and
# pytest (Debian's /usr/bin/python3) for Python, both driven by ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
jobs=${OSTREL_JOBS:-$(nproc)}
cd build
ctest --output-on-failure -j "$jobs" --timeout 900
