#!/usr/bin/env bash
# Installs what is missing, builds the service (Release) and runs it in the foreground.
#   scripts/run.sh [OPTIONS]   the service with the project's zavorori.properties
#                              (OPTIONS go to the service: --help, --daemon, ...)
#   scripts/run.sh --demo      the demo page with a demo key store and card (scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  shift
fi
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target zavorori -j"$(nproc)"
if [ $demo = 1 ]; then exec bash scripts/demo.sh; fi
exec ./build/zavorori "$@"
