#!/usr/bin/env bash
# Memory and time of the service under request messages of hostile shape.
#
#   bench/hostile_json_bench.sh [build folder, default build] [rounds, default 3]
#
# Starts the service from the build folder on a port of its own (127.0.0.1
# only), then per round sends 16 messages of 1 MiB at once, each an object
# holding an array of empty objects ({"a":[{},{},...]}), and meanwhile one
# honest echo request. Prints per round the time the 16 took, the honest
# echo's latency, and the service's resident memory after the round; at the
# end its peak resident memory (VmHWM) over the whole run. Stops the service
# and removes everything it made.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${2:-3}
bench_setup "${1:-build}"

bench_tls_identity "$work/run/VOVEDUZ.pem"
bench_service "$work" "KeyStore.folder = $work/home/morvessa"
server_pid=$bench_pid port=$bench_port
bench=("$build/bench/zav_bench" --port "$port")

# 1 MiB exactly: {"a":[{} then ,{} up to the size, then ]}
size=$((1024 * 1024))
{
  printf '{"a":[{}'
  head -c $(((size - 10) / 3 * 3)) < <(yes ',{}' | tr -d '\n')
  printf ']}'
} >"$work/hostile.json"

memory() { awk -v key="$1:" '$1 == key { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }
echo "service pid $server_pid, port $port; message $(stat -c %s "$work/hostile.json") bytes; idle RSS $(memory VmRSS)"
for round in $(seq 1 "$rounds"); do
  start=$(date +%s.%N)
  "${bench[@]}" --path /ws/echo --message-file "$work/hostile.json" --frame-size 102400 -n 16 -c 16 --timeout 60 >"$work/hostile.out" 2>&1 &
  hostile=$!
  honest=$("${bench[@]}" --path /ws/echo -n 1 -c 1 --timeout 60 --expect '"success":true' 2>&1)
  honest=$(grep -q 'failed 0 ' <<<"$honest" && grep -o 'p50 [0-9.]*' <<<"$honest" | sed 's/p50 //;s/$/ ms/' || echo "failed")
  wait "$hostile" || true
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
  hostile=$(grep -o 'answered .*' "$work/hostile.out" | tr -s ' ')
  echo "round $round: 16 hostile messages done in $took s ($hostile); honest echo $honest; RSS after $(memory VmRSS)"
done
echo "peak RSS over the run (VmHWM): $(memory VmHWM)"
