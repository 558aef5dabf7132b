#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   scripts/test.sh                      plain build in build-test/
#   scripts/test.sh --sanitize=address   AddressSanitizer + UBSan in build-asan/
#   scripts/test.sh --sanitize=thread    ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
for arg in "$@"; do
  case "$arg" in
    --sanitize=address|--sanitize=thread) sanitize="${arg#--sanitize=}" ;;
    *) echo "usage: $0 [--sanitize=address|thread]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh

case "$sanitize" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) dir=build-test ;;
esac

bench=ON
[ -n "$sanitize" ] && bench=OFF
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_SANITIZE="$sanitize" -DZAV_BENCH="$bench" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
# Each GoogleTest case is an entry of its own: two at a time.
ctest --output-on-failure -j2
