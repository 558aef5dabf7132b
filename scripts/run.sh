#!/usr/bin/env bash
# Installs what is missing, builds the service (Release) and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target zavorori -j"$(nproc)"
exec ./build/zavorori "$@"
