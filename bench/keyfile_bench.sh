#!/usr/bin/env bash
# What a key file's iteration counts cost a request, and a password change.
#
#   bench/keyfile_bench.sh [build folder, default build] [requests per round, default 20]
#                          [rounds, default 3]
#
# Makes a throw-away key store with three users, each with one key file
# (key, certificate and CA certificate; `openssl pkcs12 -export -iter N`)
# protected with 2,048 iterations (what the service writes by default),
# 100,000 or 600,000, and starts the service from the build folder on core 1.
# Rounds of /ws/sign (zav_bench on core 0, a new TLS WebSocket connection per
# request, one at a time) take the three users in turn; each round's server
# CPU time per request comes from /proc/PID/stat. Prints every round and the
# median per count, then runs zav_keyfile_rawcost on core 1: the open of such
# a file alone, and a password change's rebuild of it.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
requests=${2:-20}
rounds=${3:-3}
bench_setup "${1:-build}" zav_keyfile_rawcost
cd "$work"

password=bench-pass
counts=(2048 100000 600000)
bench_user_keys
mkdir -p service/store
for count in "${counts[@]}"; do
  mkdir -p "service/store/iter$count"
  openssl pkcs12 -export -iter "$count" -inkey user.key -in user.pem -certfile ca.pem \
    -passout "pass:$password" -out "service/store/iter$count/iter$count.pfx"
done
openssl pkcs12 -export -nokeys -in ca.pem -passout pass: -out service/store/TP.pfx
bench_tls_identity service/run/VOVEDUZ.pem
bench_service -c 1 "$work/service" "KeyStore.folder = $work/service/store"

message() { echo "{\"type\":\"0\",\"slot\":\"iter$1\",\"pin\":\"$password\",\"data\":\"key file bench\"}"; }
for count in "${counts[@]}"; do
  bench_pinned "$bench_port" --path /ws/sign --message "$(message "$count")" -n 2 -c 1 --expect '"success":true' >/dev/null
done

round() {  # round COUNT -> server cpu ms per request
  bench_sign_cpu "$bench_pid" "$bench_port" "$(message "$1")" "$requests" 1
}

echo "/ws/sign with one key file, $requests requests per round, one connection at a time"
declare -A results
for r in $(seq 1 "$rounds"); do
  line="round $r: server cpu ms/request"
  for count in "${counts[@]}"; do
    ms=$(round "$count")
    results[$count]+="$ms "
    line+="  $count: $ms"
  done
  echo "$line"
done
for count in "${counts[@]}"; do
  # shellcheck disable=SC2086  # one value per word
  median=$(printf '%s\n' ${results[$count]} | bench_median)
  echo "median, $count iterations: $median ms/request"
done
echo
echo "raw cost (zav_keyfile_rawcost on core 1)"
taskset -c 1 "$build/bench/zav_keyfile_rawcost" -n 5 --counts "$(
  IFS=,
  echo "${counts[*]}"
)" --folder "$work"
