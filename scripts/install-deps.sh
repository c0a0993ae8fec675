#!/usr/bin/env bash
# Installs everything zantho needs to build and test, from Debian's packages.
set -euo pipefail
packages=(g++ cmake make pkg-config git libhdf5-dev libopenmpi-dev openmpi-bin libfftw3-dev
          libnuma-dev zlib1g-dev libgtest-dev python3 python3-h5py python3-numpy)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
