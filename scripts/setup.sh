#!/usr/bin/env bash
# Installs everything the suite needs to build and test on Debian 12.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev
  libcurl4-openssl-dev libmongoc-dev libmariadb-dev libhiredis-dev
  libre2-dev libserialport-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  default-jdk-headless openjdk-17-jdk-headless tzdata
  clang libclang-rt-14-dev
  socat iproute2 util-linux
  curl unzip
  redis-server mariadb-server
  # The Windows build (scripts/windows/): MinGW-w64 with the posix thread model, Wine, and
  # what the C libraries' source builds need.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  dpkg-dev autoconf automake libtool python3 unicode-data ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
