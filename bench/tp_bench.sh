#!/usr/bin/env bash
# What the size of the partner file costs a key-file signature.
#
#   bench/tp_bench.sh [build folder, default build] [requests per round, default 200]
#                     [rounds, default 5] [partners, default 300]
#
# Makes two throw-away key stores with the same user (Auth_ file) and a
# TP.pfx holding the CA and one partner, plus in the second one `partners`
# more partner certificates, and starts the service from the build folder
# once on each. Both services run on core 1, the load client (zav_bench, a
# new TLS WebSocket connection per request) on core 0. Rounds of /ws/sign
# alternate between the two services; each round's server CPU time per
# request comes from /proc/PID/stat. Prints every round and the median of
# the per-round ratios (large / small).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
requests=${2:-200}
rounds=${3:-5}
partners=${4:-300}
cmake --build "$build" --target zavorori zav_bench -j2 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p certs

# --- keys and certificates, made here and removed at the end --------------
password=bench-pass
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj "/C=TW/O=ZAV Bench/CN=Bench Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=keyCertSign,cRLSign" 2>/dev/null
printf 'keyUsage=digitalSignature,nonRepudiation,dataEncipherment\n' >leaf.ext
issue() {  # issue KEY CN SERIAL OUT
  openssl req -new -key "$1" -subj "/C=TW/O=ZAV Bench/CN=$2" -out "$work/req.csr" 2>/dev/null
  openssl x509 -req -in "$work/req.csr" -CA ca.pem -CAkey ca.key -set_serial "$3" -days 30 -sha256 \
    -extfile leaf.ext -out "$4" 2>/dev/null
}
openssl genrsa -out user.key 2048 2>/dev/null
openssl genrsa -out partner.key 2048 2>/dev/null
issue user.key "bench user" 1000 user.pem
issue partner.key "partner 0" 2000 certs/partner-0.pem
for i in $(seq 1 "$partners"); do issue partner.key "partner $i" $((2000 + i)) "certs/partner-$i.pem"; done

# The service's TLS identity, found in its working folder.
openssl req -x509 -newkey rsa:2048 -nodes -keyout tls.key -out tls.pem -days 2 -subj "/CN=localhost" 2>/dev/null

start_service() {  # start_service NAME PEM-FILES...
  local name=$1 port
  shift
  mkdir -p "$name/store/bench" "$name/run" "$name/home"
  openssl pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem -passout "pass:$password" \
    -out "$name/store/bench/Auth_bench.pfx"
  cat "$@" >"$name/tp.pem"
  openssl pkcs12 -export -nokeys -in "$name/tp.pem" -passout pass: -out "$name/store/TP.pfx"
  cat tls.pem tls.key >"$name/run/VOVEDUZ.pem"
  cp "$build/zavorori" "$name/run/zavorori"
  port=$((20000 + RANDOM % 20000))
  printf 'WebSocketServer.port = %s\nKeyStore.folder = %s/%s/store\n' "$port" "$work" "$name" \
    >"$name/run/zavorori.properties"
  (cd "$name/run" && HOME="$work/$name/home" exec taskset -c 1 ./zavorori >"$work/$name/server.log" 2>&1) &
  pids+=($!)
  eval "port_$name=$port pid_$name=$!"
}
start_service small ca.pem certs/partner-0.pem
start_service large ca.pem certs/partner-*.pem
echo "partner file: small $(stat -c %s small/store/TP.pfx) bytes, large $(stat -c %s large/store/TP.pfx) bytes"

bench() { taskset -c 0 "$build/bench/zav_bench" --port "$1" "${@:2}"; }
message="{\"type\":\"0\",\"slot\":\"bench\",\"pin\":\"$password\",\"data\":\"partner file bench\"}"
for name in small large; do
  port_var=port_$name
  for _ in $(seq 1 100); do
    bench "${!port_var}" --path /ws/echo -n 1 -c 1 --timeout 2 >/dev/null 2>&1 && break
    sleep 0.1
  done
done
# Warm up; the partner files' time stamps settle meanwhile.
for name in small large; do
  port_var=port_$name
  bench "${!port_var}" --path /ws/sign --message "$message" -n 20 -c 2 --expect '"success":true' >/dev/null
done
sleep 4

clock_ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
round() {  # round NAME -> server cpu ms per request
  local port_var=port_$1 pid_var=pid_$1 before after out
  before=$(cpu_of "${!pid_var}")
  out=$(bench "${!port_var}" --path /ws/sign --message "$message" -n "$requests" -c 2 --expect '"success":true') || {
    echo "$out" >&2
    echo "$1: requests failed" >&2
    exit 1
  }
  after=$(cpu_of "${!pid_var}")
  awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$requests" 'BEGIN { printf "%.3f", t * 1000 / hz / n }'
}

echo "/ws/sign with a key file, $requests requests per round, 2 connections"
ratios=()
for r in $(seq 1 "$rounds"); do
  small=$(round small)
  large=$(round large)
  ratio=$(awk -v a="$large" -v b="$small" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf 'round %d: server cpu %s ms/request with 2 partners, %s with %d; ratio %s\n' \
    "$r" "$small" "$large" $((partners + 2)) "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median ratio ($((partners + 2)) partners / 2): $median"
