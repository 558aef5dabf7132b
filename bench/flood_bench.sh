#!/usr/bin/env bash
# Honest requests while idle connections flood the service.
# Starts the service from the build folder on a free port of 127.0.0.1, holds
# CONNECTIONS idle plain TCP connections to it for SECONDS (zav_flood: a new
# one for every one the service closes), and meanwhile runs echo requests one
# after another (zav_bench: a new TLS WebSocket connection each, as a page
# makes them), printing their latency (p50, p99, max) and how many were
# answered. Everything stays on 127.0.0.1 and stops by itself.
#   bench/flood_bench.sh [build folder, default build] [connections, default 120] [seconds, default 60]
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
connections=${2:-120}
seconds=${3:-60}
bench_setup "${1:-build}" zav_flood

bench_service "$work" "logging.loggers.root.channel = console" "logging.loggers.root.level = warning" \
  "logging.channels.console.class = ConsoleChannel"
port=$bench_port

"$build/bench/zav_flood" --port "$port" -c "$connections" --seconds "$seconds" &
flood=$!
bench_track "$flood"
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
bench_wait "$flood"
echo "service log lines about closed connections: $(grep -c 'closed:' "$work/service.log" || true)"
