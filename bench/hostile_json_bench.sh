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
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
rounds=${2:-3}
cmake --build "$build" --target zavorori zav_bench -j2 >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run" "$work/home"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.pem" -days 2 \
  -subj "/CN=localhost" 2>/dev/null
cat "$work/tls.pem" "$work/tls.key" >"$work/run/VOVEDUZ.pem"
port=$((20000 + RANDOM % 20000))
cp "$build/zavorori" "$work/run/zavorori"
printf 'WebSocketServer.port = %s\nKeyStore.folder = %s/home/morvessa\n' "$port" "$work" >"$work/run/zavorori.properties"
(cd "$work/run" && HOME="$work/home" exec ./zavorori >"$work/server.log" 2>&1) &
server_pid=$!
bench=("$build/bench/zav_bench" --port "$port")
for _ in $(seq 1 100); do
  "${bench[@]}" --path /ws/echo -n 1 -c 1 --timeout 2 >/dev/null 2>&1 && break
  sleep 0.1
done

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
