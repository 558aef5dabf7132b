#!/usr/bin/env bash
# Honest requests while idle connections flood the service.
# Starts the service from the build folder on a free port of 127.0.0.1, holds
# CONNECTIONS idle plain TCP connections to it for SECONDS (zav_flood: a new
# one for every one the service closes), and meanwhile runs echo requests one
# after another (zav_bench: a new TLS WebSocket connection each, as a page
# makes them), printing their latency (p50, p99, max) and how many were
# answered. Everything stays on 127.0.0.1 and stops by itself.
#   bench/flood_bench.sh [build folder, default build] [connections, default 120] [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
connections=${2:-120}
seconds=${3:-60}
cmake --build "$build" --target zavorori zav_bench zav_flood -j2 >/dev/null

work=$(mktemp -d)
pid=""
flood=""
cleanup() {
  if [ -n "$flood" ]; then kill "$flood" 2>/dev/null && wait "$flood" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/bin" "$work/home" "$work/run"
ln -s "$build/zavorori" "$work/bin/zavorori"
printf 'WebSocketServer.port = %s\nlogging.loggers.root.channel = console\nlogging.loggers.root.level = warning\nlogging.channels.console.class = ConsoleChannel\n' \
  "$port" >"$work/bin/zavorori.properties"
(cd "$work/run" && HOME="$work/home" exec "$work/bin/zavorori" >"$work/service.log" 2>&1) &
pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

"$build/bench/zav_flood" --port "$port" -c "$connections" --seconds "$seconds" &
flood=$!
sleep 2
# One echo a second for the rest of the flood, each on its own connection
# (one that waits longer than 30 s counts as failed).
: >"$work/latencies"
failed=0
end=$((SECONDS + seconds - 4))
while [ "$SECONDS" -lt "$end" ]; do
  out=$("$build/bench/zav_bench" --port "$port" --path /ws/echo -n 1 -c 1 --timeout 30 --expect '"success":true' || true)
  if echo "$out" | grep -q 'answered      1 '; then
    echo "$out" | sed -n 's/^latency ms *p50 \([0-9.]*\).*/\1/p' >>"$work/latencies"
  else
    failed=$((failed + 1))
  fi
  sleep 1
done
sort -n "$work/latencies" | awk -v failed="$failed" '
  { v[NR] = $1 }
  END {
    if (NR == 0) { printf "echoes answered 0, failed %d\n", failed; exit }
    p90 = int(NR * 0.9 + 0.5); if (p90 < 1) p90 = 1
    printf "echoes answered %d, failed %d; latency ms p50 %.1f  p90 %.1f  max %.1f\n",
           NR, failed, v[int((NR + 1) / 2)], v[p90], v[NR]
  }'
wait "$flood"
flood=""
echo "service log lines about closed connections: $(grep -c 'closed:' "$work/service.log" || true)"
