#!/usr/bin/env bash
# What the TLS identity's key costs the service per request: every page
# request is a new TLS connection, and the server signs each handshake with
# its key. Starts two services from the build folder, one keeping an RSA-2048
# identity made as earlier versions made it and one making its own identity
# (ECDSA P-256), drives /ws/echo with zav_bench against each in alternating
# rounds, and prints the service's CPU time per request (user + system, from
# /proc/PID/stat), median of the rounds. Service on one core, client on the
# other (when taskset is there).
#   bench/tls_key_bench.sh [build folder, default build] [requests per round, default 500] [rounds, default 3]
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
n=${2:-500}
rounds=${3:-3}
bench_setup "${1:-build}"

pin() { if command -v taskset >/dev/null; then taskset "$@"; else shift; "$@"; fi; }

declare -A port pid
start() {  # NAME: a service with its home folder $work/NAME/home
  mkdir -p "$work/$1/home/.config/zavorori"
  bench_service -c 1 "$work/$1"
  port[$1]=$bench_port
  pid[$1]=$bench_pid
}

# An identity as a user of an earlier version has it.
mkdir -p "$work/rsa/home/.config/zavorori"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/rsa/home/.config/zavorori/localhost-key.pem" \
  -out "$work/rsa/home/.config/zavorori/localhost-cert.pem" 2>/dev/null
start rsa
start ecdsa
for name in rsa ecdsa; do
  printf '%-6s %s\n' "$name" "$(openssl x509 -noout -text -in "$work/$name/home/.config/zavorori/localhost-cert.pem" |
    grep -m1 -E 'Public Key Algorithm|ASN1 OID' | sed 's/^ *//')"
done

printf '{"data":"bench"}' >"$work/echo.json"
measure() {  # NAME -> CPU ms per request, and the load client's p50
  local name=$1 before after
  pin -c 0 "$build/bench/zav_bench" --port "${port[$name]}" --path /ws/echo --message-file "$work/echo.json" \
    -n 5 -c 1 --expect '"success":true' >/dev/null
  before=$(bench_cpu_ticks "${pid[$name]}")
  pin -c 0 "$build/bench/zav_bench" --port "${port[$name]}" --path /ws/echo --message-file "$work/echo.json" \
    -n "$n" -c 1 --expect '"success":true' >"$work/run.txt"
  after=$(bench_cpu_ticks "${pid[$name]}")
  awk -v cpu="$(bench_ms_per $((after - before)) "$n")" '/^latency/ {p50 = $4} END {printf "%s %s\n", cpu, p50}' \
    "$work/run.txt"
}

echo "/ws/echo, $n requests a round, one client, a new TLS connection each; service CPU ms per request"
declare -A cpu
for r in $(seq 1 "$rounds"); do
  for name in rsa ecdsa; do
    read -r c p50 < <(measure "$name")
    cpu[$name]+="$c "
    printf 'round %d %-6s cpu %s ms/req  p50 %s ms\n' "$r" "$name" "$c" "$p50"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
rsa=$(median <<<"${cpu[rsa]}")
ecdsa=$(median <<<"${cpu[ecdsa]}")
awk -v r="$rsa" -v e="$ecdsa" 'BEGIN {printf "median: RSA-2048 %.3f ms, ECDSA P-256 %.3f ms per request (%.2fx)\n", r, e, r / e}'
