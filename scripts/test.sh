#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: GoogleTest through CTest for C++ and
# pytest (Debian's /usr/bin/python3) for Python, both driven by ctest.
#
# Then the same tests run once more in build-asan/, built with the address and undefined-behaviour
# sanitizers, so that a memory error or undefined behaviour fails the run even where the plain
# build happens to survive it. OSTREL_SKIP_SANITIZE=1 leaves that second pass out (local use).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh
./scripts/build.sh
jobs=${OSTREL_JOBS:-$(nproc)}
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

if [ "${OSTREL_SKIP_SANITIZE:-0}" = 1 ]; then
  exit 0
fi

echo "test: the same tests with address and undefined-behaviour sanitizers (build-asan/)"
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f build-asan/CMakeCache.txt ]; then generator=(-G Ninja); fi
cmake -S . -B build-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DOSTREL_SANITIZE=ON \
      -DOSTREL_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build-asan -j "$jobs"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
asan="abort_on_error=1:detect_stack_use_after_return=0"
if [ -f "$root/scripts/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
fi
export ASAN_OPTIONS="$asan"
cd build-asan
ctest --output-on-failure -j "$jobs" --timeout 1800
