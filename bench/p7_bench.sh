#!/usr/bin/env bash
# PKCS#7 requests under load, beside their bare cost.
#
#   bench/p7_bench.sh [build folder, default build] [requests, default 300]
#                     [connections, default 2] [raw loops, default 200]
#
# Makes a throw-away key store (a user with Auth_ file, TP.pfx) and a SoftHSM
# card with keys made by the openssl command, starts the service from the
# build folder on its own port with them, and runs zav_bench (a new TLS
# WebSocket connection per request, as pages make them) for P7_Sign with the
# key file, P7_Sign with the card, P7_Verify and echo. For each it prints the
# p50/p99 latency and the service's CPU time per request (from
# /proc/PID/stat), then zav_p7_rawcost runs the same file opens and CMS work in
# a plain loop in the same run, and the ratios are printed.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
requests=${2:-300}
connections=${3:-2}
loops=${4:-200}
bench_setup "${1:-build}" zav_p7_rawcost
cd "$work"
mkdir -p store/bench tokens

# --- keys, made here and removed at the end -------------------------------
password=bench-pass
pin=123456
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj "/C=TW/O=ZAV Bench/CN=Bench Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=keyCertSign,cRLSign" 2>/dev/null
leaf() {  # leaf NAME CN
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/C=TW/O=ZAV Bench/CN=$2" 2>/dev/null
  printf 'keyUsage=digitalSignature,nonRepudiation\n' >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf user "bench user"
leaf card "bench card"
openssl pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem -passout "pass:$password" \
  -out store/bench/Auth_bench.pfx
openssl pkcs12 -export -nokeys -in ca.pem -passout pass: -out store/TP.pfx
# The service's TLS identity, found in its working folder.
bench_tls_identity run/VOVEDUZ.pem

export SOFTHSM2_CONF="$work/softhsm2.conf"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >"$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
softhsm2-util --init-token --free --label "ZAV BENCH" --so-pin 87654321 --pin "$pin" >/dev/null
openssl pkcs8 -topk8 -nocrypt -in card.key -out card.p8.pem
softhsm2-util --import card.p8.pem --token "ZAV BENCH" --id 5349474E --label sign --pin "$pin" >/dev/null
openssl x509 -in card.pem -outform DER -out card.der
pkcs11-tool --module "$module" --token-label "ZAV BENCH" --login --pin "$pin" --write-object card.der \
  --type cert --id 5349474E --label sign >/dev/null 2>&1
rm -f card.p8.pem

# --- the service ------------------------------------------------------------
bench_service "$work" "Card.moduleFolder = /usr/lib/softhsm/" "Card.moduleName = libsofthsm2.so" \
  "KeyStore.folder = $work/store"
server_pid=$bench_pid
bench=("$build/bench/zav_bench" --port "$bench_port")

data="PKCS#7 bench payload, 付款 1000 元"
declare -A cpu
run_case() {  # run_case KEY NAME PATH JSON
  local before out
  before=$(bench_cpu_ticks "$server_pid")
  out=$("${bench[@]}" --path "$3" --message "$4" -n "$requests" -c "$connections" --expect '"success":true') || {
    echo "$out" >&2
    echo "$2: requests failed" >&2
    exit 1
  }
  cpu[$1]=$(bench_ms_per $(($(bench_cpu_ticks "$server_pid") - before)) "$requests")
  printf '%-22s %s   server cpu %s ms/request\n' "$2" "$(grep -o 'p50.*p99 [0-9.]*' <<<"$out")" "${cpu[$1]}"
}
raw_case() {  # raw_case KEY ARGS...
  local key=$1 out
  shift
  out=$("$build/bench/zav_p7_rawcost" "$@")
  echo "$out"
  cpu[raw-$key]=$(sed 's/.*cpu \([0-9.]*\) ms.*/\1/' <<<"$out")
}

user_fields="\"type\":\"0\",\"slot\":\"bench\",\"pin\":\"$password\""
card_fields="\"type\":\"2\",\"slot\":0,\"pin\":\"$pin\""
# A signature of the service's own form (SHA-1, no signed attributes, attached)
# to verify: its PEM body, with line ends escaped for the JSON message.
printf '%s' "$data" >data.txt
openssl cms -sign -signer user.pem -inkey user.key -md sha1 -noattr -nodetach -outform PEM -in data.txt \
  | sed -e 1d -e '/-----END/d' >signature.body
signature=$(awk '{ printf "%s\\n", $0 }' signature.body)

echo "requests $requests over $connections connections; raw loops $loops"
run_case echo "echo (TLS + session)" /ws/echo '{"data":"x"}'
run_case sign "P7_Sign key file" /ws/P7_Sign "{$user_fields,\"data\":\"$data\"}"
run_case card "P7_Sign card" /ws/P7_Sign "{$card_fields,\"data\":\"$data\"}"
run_case verify "P7_Verify key file" /ws/P7_Verify "{$user_fields,\"sign\":\"$signature\"}"

echo "raw cost (same files, same CMS work, no service):"
raw_case sign p12-sign store/bench/Auth_bench.pfx "$password" store/TP.pfx "$data" "$loops"
raw_case card card-sign "$module" "$pin" "$data" "$loops"
raw_case verify p12-verify store/bench/Auth_bench.pfx "$password" store/TP.pfx signature.body "$loops"

# Every request is a new TLS connection; echo measures that part alone.
echo "server cpu / raw cpu (and without the connection, (server - echo) / raw):"
for key in sign card verify; do
  awk -v name="$key" -v s="${cpu[$key]}" -v e="${cpu[echo]}" -v r="${cpu[raw-$key]}" \
    'BEGIN { printf "  %-7s %.2fx   %.2fx\n", name, s / r, (s - e) / r }'
done
