#!/usr/bin/env bash
# What a big key store costs.
#
#   bench/store_bench.sh [build folder, default build] [requests per round, default 200]
#                        [rounds, default 5] [other files, default 100000]
#                        [partners, default 5000] [listing bursts, default 5]
#
# 1. A crowded key store folder. Two throw-away key stores hold the same user
#    (an Auth_ file) and the same TP.pfx; the second also holds `other files`
#    plain files beside the user's folder. A service runs on each, both on
#    core 1, the load client (zav_bench, a new TLS WebSocket connection per
#    request) on core 0. Rounds of key-file /ws/sign alternate between them;
#    each round's server CPU time per request comes from /proc/PID/stat.
#    Prints every round and the median ratio (crowded / plain). Goal: at most
#    1.2.
# 2. A partner file of `partners` certificates (and their CA). `listing
#    bursts` times, 16 clients ask /ws/listAllTpFileCert at once (16
#    requests). Prints each burst's latencies and server CPU per listing, the
#    service's resident memory before, its peak (VmHWM) and its resident
#    memory 3 s after the last burst. Goals: peak under 256 MB, after under
#    64 MB.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
requests=${2:-200}
rounds=${3:-5}
others=${4:-100000}
partners=${5:-5000}
bursts=${6:-5}
bench_setup "${1:-build}"
cd "$work"

# --- keys and certificates, made here and removed at the end --------------
password=bench-pass
bench_user_keys
bench_tls_identity VOVEDUZ.pem

make_store() {  # make_store NAME TP-PEM
  mkdir -p "$1/store/bench" "$1/run"
  chmod 700 "$1/store" "$1/store/bench"
  openssl pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem -passout "pass:$password" \
    -out "$1/store/bench/Auth_bench.pfx"
  openssl pkcs12 -export -nokeys -in "$2" -passout pass: -out "$1/store/TP.pfx"
  chmod 600 "$1/store/bench/Auth_bench.pfx" "$1/store/TP.pfx"
  cp VOVEDUZ.pem "$1/run/VOVEDUZ.pem"
}


# --- 1. a crowded key store folder ------------------------------------------
make_store plain ca.pem
make_store crowded ca.pem
echo "making $others other files in the crowded key store folder"
python3 - "$work/crowded/store" "$others" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, "other-%06d.txt" % i), "wb") as f:
        f.write(b"x")
EOF
bench_service -c 1 "$work/plain" "KeyStore.folder = $work/plain/store"
port_plain=$bench_port pid_plain=$bench_pid
bench_service -c 1 "$work/crowded" "KeyStore.folder = $work/crowded/store"
port_crowded=$bench_port pid_crowded=$bench_pid

message="{\"type\":\"0\",\"slot\":\"bench\",\"pin\":\"$password\",\"data\":\"key store bench\"}"
for name in plain crowded; do
  port_var=port_$name
  bench_pinned "${!port_var}" --path /ws/sign --message "$message" -n 20 -c 2 --expect '"success":true' >/dev/null
done
# The folders' time stamps settle, so that what was walked is kept.
sleep 4

round() {  # round NAME -> server cpu ms per request
  local port_var=port_$1 pid_var=pid_$1
  bench_sign_cpu "${!pid_var}" "${!port_var}" "$message" "$requests" 2
}

echo "/ws/sign with a key file, $requests requests per round, 2 connections"
ratios=()
for r in $(seq 1 "$rounds"); do
  plain=$(round plain)
  crowded=$(round crowded)
  ratio=$(awk -v a="$crowded" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf 'round %d: server cpu %s ms/request plain, %s with %d other files; ratio %s\n' \
    "$r" "$plain" "$crowded" "$others" "$ratio"
done
echo "median ratio ($others other files / none): $(printf '%s\n' "${ratios[@]}" | bench_median)"
bench_stop "$pid_plain"
bench_stop "$pid_crowded"
rm -rf "$work/crowded"

# --- 2. sixteen listings at once of a big partner file ------------------------
echo "making a partner file of $partners partners"
python3 - ca.pem ca.key "$partners" partners.pem <<'EOF'
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
ca = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
ca_key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), None)
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
with open(sys.argv[4], "wb") as out:
    out.write(ca.public_bytes(serialization.Encoding.PEM))
    for i in range(int(sys.argv[3])):
        name = x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "TW"),
                          x509.NameAttribute(NameOID.ORGANIZATION_NAME, "ZAV Bench Partners"),
                          x509.NameAttribute(NameOID.COMMON_NAME, "Partner %05d" % i)])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(0x100000 + i)
                .not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.KeyUsage(True, True, False, True, False, False, False, False, False), True)
                .sign(ca_key, hashes.SHA256()))
        out.write(cert.public_bytes(serialization.Encoding.PEM))
EOF
make_store listing partners.pem
echo "partner file: $(stat -c %s listing/store/TP.pfx) bytes"
bench_service -c 1 "$work/listing" "KeyStore.folder = $work/listing/store"
pid=$bench_pid
port=$bench_port
kb() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }
echo "resident before: $(($(kb "$pid" VmRSS) / 1024)) MB"
for b in $(seq 1 "$bursts"); do
  before=$(bench_cpu_ticks "$pid")
  out=$(bench_pinned "$port" --path /ws/listAllTpFileCert --message '{}' -n 16 -c 16 --timeout 120 \
    --expect '"success":true') || {
    echo "$out" >&2
    exit 1
  }
  printf 'burst %d: %s; server cpu %s ms/listing\n' "$b" "$(grep '^latency' <<<"$out")" \
    "$(bench_ms_per $(($(bench_cpu_ticks "$pid") - before)) 16)"
done
peak=$(kb "$pid" VmHWM)
sleep 3
after=$(kb "$pid" VmRSS)
echo "16 listings at once of $partners partners: peak resident $((peak / 1024)) MB, resident 3 s after $((after / 1024)) MB"
