#!/usr/bin/env bash
# Configures and builds ostrel in build/ (Release, ccache when present).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OSTREL_JOBS:-$(nproc)}
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f build/CMakeCache.txt ]; then generator=(-G Ninja); fi
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} \
      -DPython3_EXECUTABLE=/usr/bin/python3 "$@"
cmake --build build -j "$jobs"
