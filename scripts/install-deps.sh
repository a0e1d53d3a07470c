#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent: installs only what is missing, refreshes the package lists once
# before the first install, and never asks questions.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-serialization1.81-dev
  libboost-program-options1.81-dev libboost-filesystem1.81-dev
  libboost-thread1.81-dev libboost-date-time1.81-dev libboost-regex1.81-dev
  libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev
  python3 openssl procps tar gzip file unzip zip util-linux iproute2
  qemu-utils
  openssh-client openssh-server e2fsprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
