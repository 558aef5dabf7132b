#!/usr/bin/env bash
# What the key exchange a client offers costs the service per connection.
#
#   bench/tls_groups_bench.sh [build folder, default build] [other executable] [requests per round, default 300] [rounds, default 5]
#
# Starts the build's service and another executable of it (an earlier build;
# without one, the build's twice) on core 1, and drives /ws/echo with
# zav_bench on core 0, a new TLS 1.2 connection per request (in TLS 1.2 the
# server's preference picks the group from those the client lists), once
# from a client that offers X448 first (X448:X25519:P-256) and once from one
# that offers X25519 first (X25519:P-256; a TLS 1.2 client must list P-256
# for the service's ECDSA P-256 certificate), rounds interleaved. Prints the
# service's CPU time per request (user + system, /proc/PID/stat), the
# medians, and for each service the ratio X448-first / X25519-first.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
other=${2:-}
n=${3:-300}
rounds=${4:-5}
bench_setup "${1:-build}"
pin() { if command -v taskset >/dev/null; then taskset "$@"; else shift; "$@"; fi; }

declare -A port pid
ZAV_BENCH_SERVICE=$build/zavorori bench_service -c 1 "$work/this"
port[this]=$bench_port pid[this]=$bench_pid
ZAV_BENCH_SERVICE=${other:-$build/zavorori} bench_service -c 1 "$work/other"
port[other]=$bench_port pid[other]=$bench_pid

declare -A offers=([x448]="X448:X25519:P-256" [x25519]="X25519:P-256")
printf '{"data":"bench"}' >"$work/echo.json"
one() {  # SERVICE OFFER -> CPU ms per request
  local before
  before=$(bench_cpu_ticks "${pid[$1]}")
  pin -c 0 "$build/bench/zav_bench" --port "${port[$1]}" --path /ws/echo --message-file "$work/echo.json" \
    -n "$n" -c 1 --tls 1.2 --groups "${offers[$2]}" --expect '"success":true' >/dev/null
  bench_ms_per $(($(bench_cpu_ticks "${pid[$1]}") - before)) "$n"
}
for service in this other; do for offer in x448 x25519; do one "$service" "$offer" >/dev/null; done; done
declare -A cpu
echo "/ws/echo over TLS 1.2, a new connection per request; service CPU ms per request"
for r in $(seq 1 "$rounds"); do
  for service in this other; do
    for offer in x448 x25519; do
      c=$(one "$service" "$offer")
      cpu[$service.$offer]+="$c "
      printf 'round %d %-5s client offers %-17s %s ms\n' "$r" "$service" "${offers[$offer]}" "$c"
    done
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for service in this other; do
  a=$(median <<<"${cpu[$service.x448]}")
  b=$(median <<<"${cpu[$service.x25519]}")
  awk -v s="$service" -v a="$a" -v b="$b" \
    'BEGIN {printf "median %-5s X448 first %.3f ms, X25519 first %.3f ms: %.2fx\n", s, a, b, a / b}'
done
