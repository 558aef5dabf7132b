#!/usr/bin/env bash
# What a key-file signature costs the service beyond its cryptography, what a
# fresh start costs, and the service's anonymous memory under mixed load.
#
#   bench/sign_bench.sh [build folder, default build] [requests per round, default 200]
#                       [rounds, default 5] [starts, default 5] [mixed seconds, default 20]
#
# A throw-away key store holds one user (an RSA-2048 key file, 2,048
# iterations, as the service writes them) and a partner file with the CA.
# The service runs on core 1, the clients on core 0, each request on a new
# TLS WebSocket connection as pages make them.
#
# 1. Floor. Rounds alternate: REQUESTS key-file /ws/sign, REQUESTS /ws/echo
#    (the service's CPU per request, /proc/PID/stat), and zav_keyfile_rawcost
#    --floor on core 1: the same two files opened and one RSA signature in a
#    loop. Floor = raw + echo; prints each round's sign / floor and the
#    median with its min-max. Goal: at most 1.07.
# 2. Starts. STARTS fresh services, one after the other: the CPU from exec to
#    the first echo answer, then the CPU of the first key-file /ws/sign and of
#    the hundredth (the sum of the process's threads' run time,
#    /proc/PID/task/*/schedstat, before and after each). Goals: start at most
#    18 ms, first sign at most 1.15 x the hundredth.
# 3. Memory. 16 clients for SECONDS: 4 each of /ws/sign, /ws/P7_Sign,
#    /ws/digest and /ws/echo; the service's RssAnon sampled every 0.2 s.
#    Prints the peak and the value at the end. Goal: at most 6 MB.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
requests=${2:-200}
rounds=${3:-5}
starts=${4:-5}
mixed=${5:-20}
bench_setup "${1:-build}" zav_keyfile_rawcost
cd "$work"

password=bench-pass
bench_user_keys
mkdir -p store/bench
openssl pkcs12 -export -iter 2048 -macalg sha256 -keypbe AES-256-CBC -certpbe AES-256-CBC -inkey user.key \
  -in user.pem -certfile ca.pem -passout "pass:$password" -out store/bench/bench.pfx
openssl pkcs12 -export -nokeys -in ca.pem -passout pass: -out store/TP.pfx
bench_tls_identity tls.pem

# 1 KB of data, as the floor signs.
data=$(head -c 1024 /dev/zero | tr '\0' d)
sign="{\"type\":\"0\",\"slot\":\"bench\",\"pin\":\"$password\",\"data\":\"$data\"}"
digest="{\"algo\":\"sha256\",\"data\":\"$data\"}"
echo='{"data":"bench"}'

# task_ns PID: the run time of the process's threads so far, in ns.
task_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }
ns_ms() { awk -v n="$1" 'BEGIN { printf "%.2f", n / 1e6 }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

start_service() {  # start_service NAME
  mkdir -p "$1/run"
  cp tls.pem "$1/run/VOVEDUZ.pem"
  bench_service -c 1 "$work/$1" "KeyStore.folder = $work/store"
}

# --- 1. floor ------------------------------------------------------------
start_service floor
bench_pinned "$bench_port" --path /ws/sign --message "$sign" -n 20 -c 1 --expect '"success":true' >/dev/null
echo "1. key-file /ws/sign against its floor, $requests requests per round, one connection at a time"
ratios=()
for r in $(seq 1 "$rounds"); do
  s=$(bench_sign_cpu "$bench_pid" "$bench_port" "$sign" "$requests" 1)
  before=$(bench_cpu_ticks "$bench_pid")
  bench_pinned "$bench_port" --path /ws/echo --message "$echo" -n "$requests" -c 1 --expect '"success":true' >/dev/null
  e=$(bench_ms_per $(($(bench_cpu_ticks "$bench_pid") - before)) "$requests")
  raw=$(taskset -c 1 "$build/bench/zav_keyfile_rawcost" -n 40 --floor store/bench/bench.pfx "$password" store/TP.pfx "" |
    awk '/^floor/ { for (i = 1; i <= NF; ++i) if ($i == "p50") print $(i + 1) }')
  ratio=$(awk -v s="$s" -v e="$e" -v r="$raw" 'BEGIN { printf "%.3f", s / (e + r) }')
  ratios+=("$ratio")
  printf 'round %d: sign %s ms, echo %s ms, raw %s ms; sign / (raw + echo) %s\n' "$r" "$s" "$e" "$raw" "$ratio"
done
echo "median $(printf '%s\n' "${ratios[@]}" | bench_median) (min-max $(printf '%s\n' "${ratios[@]}" | range)); goal <= 1.07"
bench_stop "$bench_pid"

# --- 2. starts -----------------------------------------------------------
echo "2. fresh starts: CPU from exec to the first answer; the first key-file sign against the hundredth"
startups=()
firsts=()
for s in $(seq 1 "$starts"); do
  start_service "start$s"
  up=$(task_ns "$bench_pid")
  before=$up
  bench_pinned "$bench_port" --path /ws/sign --message "$sign" -n 1 -c 1 --expect '"success":true' >/dev/null
  first=$(($(task_ns "$bench_pid") - before))
  bench_pinned "$bench_port" --path /ws/sign --message "$sign" -n 98 -c 1 --expect '"success":true' >/dev/null
  before=$(task_ns "$bench_pid")
  bench_pinned "$bench_port" --path /ws/sign --message "$sign" -n 1 -c 1 --expect '"success":true' >/dev/null
  hundredth=$(($(task_ns "$bench_pid") - before))
  ratio=$(awk -v a="$first" -v b="$hundredth" 'BEGIN { printf "%.3f", a / b }')
  startups+=("$(ns_ms "$up")")
  firsts+=("$ratio")
  printf 'start %d: exec to first answer %s ms; first sign %s ms, hundredth %s ms, ratio %s\n' "$s" \
    "$(ns_ms "$up")" "$(ns_ms "$first")" "$(ns_ms "$hundredth")" "$ratio"
  bench_stop "$bench_pid"
done
echo "start: median $(printf '%s\n' "${startups[@]}" | bench_median) ms (min-max $(printf '%s\n' "${startups[@]}" | range)); goal <= 18"
echo "first / hundredth: median $(printf '%s\n' "${firsts[@]}" | bench_median) (min-max $(printf '%s\n' "${firsts[@]}" | range)); goal <= 1.15"

# --- 3. memory under mixed load -------------------------------------------
start_service mixed
pid=$bench_pid
port=$bench_port
anon() { awk '$1 == "RssAnon:" { print $2 }' "/proc/$1/status"; }
echo "3. 16 clients of mixed requests for $mixed s; anonymous memory before: $(anon "$pid") kB"
clients=()
for pair in "/ws/sign:$sign" "/ws/P7_Sign:$sign" "/ws/digest:$digest" "/ws/echo:$echo"; do
  taskset -c 0 "$build/bench/zav_bench" --port "$port" --path "${pair%%:*}" --message "${pair#*:}" \
    -n 1000000 -c 4 --timeout 60 >/dev/null 2>&1 &
  clients+=($!)
  bench_track $!
done
peak=0
end=$((SECONDS + mixed))
while [ "$SECONDS" -lt "$end" ]; do
  now=$(anon "$pid")
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
last=$(anon "$pid")
for c in "${clients[@]}"; do bench_stop "$c"; done
printf 'anonymous memory under 16 mixed clients: peak %.1f MB, at the end %.1f MB; goal <= 6 MB\n' \
  "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$(awk -v k="$last" 'BEGIN { print k / 1024 }')"
