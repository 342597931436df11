#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when they are missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libevent-dev libssl-dev libmbedtls-dev zlib1g-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev iproute2 iptables iputils-ping curl dnsutils iperf3 ethtool
          python3 python3-cryptography procps psmisc
          scdoc dpkg-dev file util-linux)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
