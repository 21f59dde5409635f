#!/usr/bin/env bash
# Installs what building vesk-node needs on Debian 12. Extra package names may be given as
# arguments (the test script adds its tools). Safe to run again: installed packages are skipped.
set -euo pipefail
packages=(g++ cmake ninja-build ccache git pkg-config
          libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev openssl "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
