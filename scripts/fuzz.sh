#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for a given time, seeded with the corpus kept in fuzz/corpus/.
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# New inputs found go to build-fuzz/corpus/<target>/; a crash leaves its
# input in build-fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true

bash scripts/deps.sh fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DZAV_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null

# Seeds with keys are made here, never kept in the repository.
seeds_made=build-fuzz/seeds
if [ ! -d "$seeds_made" ]; then
  mkdir -p "$seeds_made/certificate" "$seeds_made/pkcs12"
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 30 \
    -subj "/C=TW/O=Fuzz/CN=fuzz seed" -addext "keyUsage=digitalSignature" 2>/dev/null
  openssl x509 -in "$tmp/cert.pem" -outform DER -out "$seeds_made/certificate/rsa.der"
  openssl pkcs12 -export -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -passout pass:password \
    -out "$seeds_made/pkcs12/aes.p12"
  openssl pkcs12 -export -legacy -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -passout pass:password \
    -out "$seeds_made/pkcs12/legacy.p12" 2>/dev/null || true
  openssl pkcs12 -export -nokeys -in "$tmp/cert.pem" -passout pass: -out "$seeds_made/pkcs12/partners.p12"
  rm -rf "$tmp"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi

status=0
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  found="build-fuzz/corpus/$t"
  made="$seeds_made/$t"
  mkdir -p "$found" "$seeds" "$made"
  echo "== fuzz_$t for ${seconds}s"
  if ! (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./fuzz/fuzz_$t" "../$found" "../$seeds" "../$made" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=1 >"fuzz-$t.log" 2>&1); then
    echo "fuzz_$t FAILED: see build-fuzz/fuzz-$t.log"
    tail -40 "build-fuzz/fuzz-$t.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/fuzz-$t.log" | sed "s/^/  /"
  fi
done
exit $status
