#!/usr/bin/env bash
# Builds vesk-node and starts it in the foreground. Arguments go to `vesk-node serve`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release --target vesk-node
exec build/release/vesk-node serve "$@"
