#!/usr/bin/env bash
# What one connection costs the service, and how many it serves at once:
# the build folder's service against another executable of it (an earlier
# build, say), with the same clients.
#
#   bench/echo_bench.sh [build folder, default build] [other executable] [requests per round, default 500] [rounds, default 5]
#
# Starts both services (without another executable: the build's against
# itself) on core 1, each with the ECDSA identity it makes itself, and alternates
# rounds of /ws/echo from zav_bench on core 0, a new TLS WebSocket
# connection per request: one client, REQUESTS requests, the service's CPU
# time per request (user + system, /proc/PID/stat) and the p50 latency; then
# 16 clients, 4 x REQUESTS requests, requests per second. Prints every round
# and the medians, and the ratio of the build's to the other's.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
other=${2:-}
n=${3:-500}
rounds=${4:-5}
bench_setup "${1:-build}"
pin() { if command -v taskset >/dev/null; then taskset "$@"; else shift; "$@"; fi; }

declare -A port pid
start() {  # NAME EXECUTABLE
  ZAV_BENCH_SERVICE=$2 bench_service -c 1 "$work/$1"
  port[$1]=$bench_port
  pid[$1]=$bench_pid
}
start this "$build/zavorori"
start other "${other:-$build/zavorori}"

printf '{"data":"bench"}' >"$work/echo.json"
one() {  # NAME -> CPU ms per request and p50
  local name=$1 before
  before=$(bench_cpu_ticks "${pid[$name]}")
  pin -c 0 "$build/bench/zav_bench" --port "${port[$name]}" --path /ws/echo --message-file "$work/echo.json" \
    -n "$n" -c 1 --expect '"success":true' >"$work/one.txt"
  awk -v cpu="$(bench_ms_per $(($(bench_cpu_ticks "${pid[$name]}") - before)) "$n")" \
    '/^latency/ {p50 = $4} END {printf "%s %s\n", cpu, p50}' "$work/one.txt"
}
many() {  # NAME -> requests per second with 16 clients
  pin -c 0 "$build/bench/zav_bench" --port "${port[$1]}" --path /ws/echo --message-file "$work/echo.json" \
    -n $((4 * n)) -c 16 --expect '"success":true' | awk '/^rate/ {print $2}'
}

for name in this other; do one "$name" >/dev/null; done  # warm-up
declare -A cpu p50 rate
echo "/ws/echo, a new TLS connection per request; service on core 1, clients on core 0"
for r in $(seq 1 "$rounds"); do
  for name in this other; do
    read -r c p < <(one "$name")
    q=$(many "$name")
    cpu[$name]+="$c "
    p50[$name]+="$p "
    rate[$name]+="$q "
    printf 'round %d %-5s cpu %s ms/request  p50 %s ms  16 clients %s requests/s\n' "$r" "$name" "$c" "$p" "$q"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
range() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
for name in this other; do
  printf 'median %-5s cpu %s ms/request (%s)  p50 %s ms  16 clients %s requests/s (%s)\n' "$name" \
    "$(median <<<"${cpu[$name]}")" "$(range <<<"${cpu[$name]}")" "$(median <<<"${p50[$name]}")" \
    "$(median <<<"${rate[$name]}")" "$(range <<<"${rate[$name]}")"
done
awk -v a="$(median <<<"${cpu[this]}")" -v b="$(median <<<"${cpu[other]}")" \
  -v x="$(median <<<"${rate[this]}")" -v y="$(median <<<"${rate[other]}")" \
  'BEGIN {printf "this / other: cpu per request %.3f, requests per second with 16 clients %.3f\n", a / b, x / y}'
