#!/usr/bin/env bash
# Configures and builds ostrel in build/ (Release, ccache when present).
#
#   ./scripts/build.sh                     everything: library, Python module, tests, benchmarks
#   OSTREL_TARGETS="ostrel_python" ./scripts/build.sh    only these targets (and what they need)
#
# Extra arguments go to CMake's configure step. OSTREL_JOBS sets the number of compile jobs; by
# default it is the number of cores this process may use (nproc, which follows taskset and cgroup
# limits). Each job may need up to 2 GB of memory for the largest files.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OSTREL_JOBS:-$(nproc)}
targets=(${OSTREL_TARGETS:-})
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f build/CMakeCache.txt ]; then generator=(-G Ninja); fi
if command -v ccache >/dev/null 2>&1 && [ "${CCACHE_DISABLE:-0}" != 1 ]; then
  cache="with ccache"
else
  cache="without a compiler cache"
fi
echo "build: configuring build/ (${CMAKE_BUILD_TYPE:-Release})"
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} \
      -DPython3_EXECUTABLE=/usr/bin/python3 "$@"
echo "build: compiling ${targets[*]:-every target} with $jobs parallel jobs $cache" \
     "(OSTREL_JOBS sets the number)"
start=$SECONDS
cmake --build build -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
echo "build: done in $((SECONDS - start)) s"
