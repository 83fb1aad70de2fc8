#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking glimmet
# needs. The package index is refreshed only when a package is missing.
set -euo pipefail
packages=(
  build-essential clang cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libyaml-cpp-dev nlohmann-json3-dev
  libcurl4-openssl-dev
  libzip-dev zipcmp zipmerge ziptool
  libpcre2-dev libbsd-dev libasio-dev liblog4cxx-dev libfmt-dev libexpat1-dev
  libboost-stacktrace-dev
  python3 python3-aiosmtpd python3-yaml hyperfine
)
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then missing+=("$p"); fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
