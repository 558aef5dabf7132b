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
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
requests=${2:-200}
rounds=${3:-5}
partners=${4:-300}
bench_setup "${1:-build}"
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
bench_tls_identity VOVEDUZ.pem

start_service() {  # start_service NAME PEM-FILES...
  local name=$1
  shift
  mkdir -p "$name/store/bench" "$name/run"
  openssl pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem -passout "pass:$password" \
    -out "$name/store/bench/Auth_bench.pfx"
  cat "$@" >"$name/tp.pem"
  openssl pkcs12 -export -nokeys -in "$name/tp.pem" -passout pass: -out "$name/store/TP.pfx"
  cp VOVEDUZ.pem "$name/run/VOVEDUZ.pem"
  bench_service -c 1 "$work/$name" "KeyStore.folder = $work/$name/store"
  eval "port_$name=$bench_port pid_$name=$bench_pid"
}
start_service small ca.pem certs/partner-0.pem
start_service large ca.pem certs/partner-*.pem
echo "partner file: small $(stat -c %s small/store/TP.pfx) bytes, large $(stat -c %s large/store/TP.pfx) bytes"

message="{\"type\":\"0\",\"slot\":\"bench\",\"pin\":\"$password\",\"data\":\"partner file bench\"}"
# Warm up; the partner files' time stamps settle meanwhile.
for name in small large; do
  port_var=port_$name
  bench_pinned "${!port_var}" --path /ws/sign --message "$message" -n 20 -c 2 --expect '"success":true' >/dev/null
done
sleep 4

round() {  # round NAME -> server cpu ms per request
  local port_var=port_$1 pid_var=pid_$1
  bench_sign_cpu "${!pid_var}" "${!port_var}" "$message" "$requests" 2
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
median=$(printf '%s\n' "${ratios[@]}" | bench_median)
echo "median ratio ($((partners + 2)) partners / 2): $median"
