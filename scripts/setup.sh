#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again.
set -euo pipefail

APT_PACKAGES=(g++ make libicu-dev libsqlite3-dev zlib1g-dev libgtest-dev libyaml-dev mesa-vulkan-drivers)
PIP_PACKAGES=("numpy>=2" scipy mpmath pytest hypothesis "scikit-build-core>=0.10" "cmake>=3.26" ninja "wgpu==0.32.0" pyyaml)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${PIP_PACKAGES[@]}"
