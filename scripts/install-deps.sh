#!/usr/bin/env bash
# Installs every Debian package ostrel needs to build, test and run. Safe to run again: it asks
# apt only for what is missing. This list is the one place where dependencies are named.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # C++ testing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # numerics
  libopenblas-dev liblapack-dev liblapacke-dev libomp-dev
  libopenmpi-dev openmpi-bin libhypre-dev libmumps-dev libarpack2-dev
  libnglib-dev netgen-headers liblbfgsb-dev libmetis-dev
  # formats, text and networking
  zlib1g-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libpugixml-dev
  # python module
  python3 python3-dev pybind11-dev python3-numpy python3-pytest
  # meshes for tests and reading VTU output back
  gmsh python3-vtk9
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
