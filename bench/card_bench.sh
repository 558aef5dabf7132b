#!/usr/bin/env bash
# What the card services cost the card: PKCS#11 calls per request, and the
# latency of a card signature on a model of a slow card.
#
#   bench/card_bench.sh [build folder, default build] [signatures, default 30]
#
# Makes a throw-away SoftHSM card like a citizen card (SIGN and KEYX pairs
# with their certificates and the issuing CA's certificate) and a key store
# folder whose partner file holds the CA and a partner, then:
#
# 1. Starts the service with OpenSC's pkcs11-spy as its card module, in front
#    of SoftHSM, and sends every card service twice, each request on its own
#    connection as pages do. For each it prints the PKCS#11 calls the spy
#    logged for the first request and for the repeat (SoftHSM shows two
#    readers: the card's and its spare, uninitialised slot). The first row is
#    a signature on a card not seen before. CARD_BENCH_SPY_LOG=FILE keeps the
#    spy's log. Then one page (Origin http://localhost:8000) sends 20 card
#    signatures with a wrong PIN as fast as it can, and the script prints how
#    many C_Login calls reached the card, and the answers that the right PIN
#    gets from that page, from another page and from a local program.
# 2. Starts the service with the test forwarding module (tests/card/module)
#    in front of SoftHSM, set to a real card's delays (15 ms per exchange,
#    40 ms per KB read, 300 ms per RSA-2048 private-key operation), and prints
#    the p50 latency of /ws/sign (one client) against the model's floor:
#    login + one signature + logout.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
signatures=${2:-30}
bench_setup "${1:-build}" zav_test_p11fwd
spy=$(ls /usr/lib/*/pkcs11/pkcs11-spy.so /usr/lib/pkcs11/pkcs11-spy.so 2>/dev/null | head -n1 || true)
[ -n "$spy" ] || { echo "pkcs11-spy.so not found (package opensc-pkcs11)" >&2; exit 1; }
forward=$(find "$build/tests" -maxdepth 1 -name 'libzav_test_p11fwd.so' | head -n1)
softhsm=/usr/lib/softhsm/libsofthsm2.so
exchange_ms=15 kb_ms=40 rsa_ms=300

cd "$work"
mkdir -p store tokens

# --- the card and the key store, made here and removed at the end ----------
pin=123456
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj "/C=TW/O=ZAV Bench/CN=Bench Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=keyCertSign,cRLSign" 2>/dev/null
leaf() {  # leaf NAME CN USAGE
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/C=TW/O=ZAV Bench/CN=$2" 2>/dev/null
  printf 'keyUsage=%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf sign "bench card signature" digitalSignature
leaf keyx "bench card encipherment" keyEncipherment,dataEncipherment
leaf partner "bench partner" digitalSignature,keyEncipherment,dataEncipherment
openssl pkcs12 -export -nokeys -in ca.pem -certfile partner.pem -passout pass: -out store/TP.pfx
bench_tls_identity run/VOVEDUZ.pem

export SOFTHSM2_CONF="$work/softhsm2.conf"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label "ZAV BENCH" --so-pin 87654321 --pin "$pin" >/dev/null
put() {  # put NAME ID: the pair NAME.key/NAME.pem, or only the certificate
  if [ -f "$1.key" ]; then
    openssl pkcs8 -topk8 -nocrypt -in "$1.key" -out "$1.p8.pem"
    softhsm2-util --import "$1.p8.pem" --token "ZAV BENCH" --id "$2" --label "$1" --pin "$pin" >/dev/null
    rm -f "$1.p8.pem"
  fi
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
  pkcs11-tool --module "$softhsm" --token-label "ZAV BENCH" --login --pin "$pin" --write-object "$1.der" \
    --type cert --id "$2" --label "$1" >/dev/null 2>&1
}
put sign 5349474E
put keyx 4B455958
mv ca.key ca.key.kept
put ca 4341
mv ca.key.kept ca.key

# --- the service --------------------------------------------------------------
server_pid=""
start() {  # start FOLDER NAME: the service with this card module
  if [ -n "$server_pid" ]; then bench_stop "$server_pid"; fi
  bench_service "$work" "Card.moduleFolder = $1" "Card.moduleName = $2" "KeyStore.folder = $work/store"
  server_pid=$bench_pid port=$bench_port
}
# ask PATH JSON: one request; its answer in answer.json (must succeed).
ask() {
  local out
  out=$("$build/bench/zav_bench" --port "$port" --path "$1" --message "$2" -n 1 -c 1 --timeout 30 \
    --expect '"success":true' --answer-file answer.json) || true
  if ! grep -q '"success":true' answer.json 2>/dev/null; then
    echo "$1 failed: $(cat answer.json 2>/dev/null) $out" >&2
    exit 1
  fi
}
member() { python3 -c 'import json,sys; print(json.load(open("answer.json"))["data"][sys.argv[1]])' "$1"; }
json() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

export PKCS11SPY="$softhsm" PKCS11SPY_OUTPUT="$work/spy.log"
start "$(dirname "$spy")/" "$(basename "$spy")"
calls() { grep -cE "^[0-9]+: C_" "$work/spy.log" 2>/dev/null || true; }
declare -a rows
count() {  # count NAME PATH JSON: the calls of a first request and of a repeat
  local before first
  before=$(calls); ask "$2" "$3"; first=$(( $(calls) - before ))
  before=$(calls); ask "$2" "$3"
  rows+=("$(printf '%-18s %5d %7d' "$1" "$first" $(( $(calls) - before )))")
}

card="\"type\":\"2\",\"slot\":0,\"pin\":\"$pin\""
data="card bench, 付款 1000 元"
remote=$(openssl x509 -in partner.pem -noout -serial | cut -d= -f2)
ask /ws/list '{"type":"2"}'  # loads the module once; not counted
: >"$work/spy.log"
count "sign, new card" /ws/sign "{$card,\"data\":\"$data\"}"
count list /ws/list '{"type":"2"}'
count cert /ws/cert "{\"type\":\"2\",\"slot\":0}"
count sign /ws/sign "{$card,\"data\":\"$data\"}"
signature=$(member signature)
count selfVerify /ws/selfVerify "{$card,\"data\":\"$data\",\"sign\":\"$signature\"}"
count digest /ws/digest "{$card,\"data\":\"$data\",\"algo\":\"cert\"}"
count encrypt /ws/encrypt "{$card,\"data\":\"$data\"}"
cipher=$(member cipherText)
count decrypt /ws/decrypt "{$card,\"sign\":\"$cipher\"}"
count P7_Sign /ws/P7_Sign "{$card,\"data\":\"$data\"}"
count SMIME_Sign /ws/SMIME_Sign "{$card,\"data\":\"$data\"}"
count SMIME_Encrypt /ws/SMIME_Encrypt "{$card,\"data\":\"$data\"}"
envelope=$(member cipherText)
count SMIME_Decrypt /ws/SMIME_Decrypt "{$card,\"sign\":$(json "$envelope")}"
count KX_P7Sign /ws/KX_P7Sign "{$card,\"data\":\"$data\"}"
count KX_Envelope /ws/KX_Envelope "{$card,\"data\":\"$data\",\"remoteDn\":\"$remote\"}"
count KX_Login /ws/KX_Login "{$card}"

# --- a page that guesses the PIN -------------------------------------------------
logins() { grep -cE "^[0-9]+: C_Login[[:space:]]*$" "$work/spy.log" 2>/dev/null || true; }
# answer ORIGIN PIN: the error code of one card signature ("none" on success)
answer() {
  local origin=()
  [ -n "$1" ] && origin=(--origin "$1")
  "$build/bench/zav_bench" --port "$port" --path /ws/sign "${origin[@]}" -n 1 -c 1 --timeout 30 \
    --message "{\"type\":\"2\",\"slot\":0,\"pin\":\"$2\",\"data\":\"guess\"}" --answer-file answer.json >/dev/null || true
  python3 -c 'import json; a = json.load(open("answer.json")); print(a.get("error") or "none")'
}
guesser=http://localhost:8000
before=$(logins)
guesses=$( { "$build/bench/zav_bench" --port "$port" --path /ws/sign --origin "$guesser" -n 20 -c 1 --timeout 30 \
  --message "{\"type\":\"2\",\"slot\":0,\"pin\":\"000000\",\"data\":\"guess\"}" || true; } | awk '/^latency/ {print $0}')
reached=$(( $(logins) - before ))
from_guesser=$(answer "$guesser" "$pin")
from_page=$(answer http://127.0.0.1:5173 "$pin")
from_program=$(answer "" "$pin")
bench_stop "$server_pid"
server_pid=""
unset PKCS11SPY PKCS11SPY_OUTPUT
# CARD_BENCH_SPY_LOG=FILE keeps the spy's log of the counted requests.
if [ -n "${CARD_BENCH_SPY_LOG:-}" ]; then cp "$work/spy.log" "$CARD_BENCH_SPY_LOG"; fi

echo "PKCS#11 calls per request, counted with pkcs11-spy in front of SoftHSM (2 readers);"
echo "the first row reads the card's certificates, the others find them kept"
printf '%-18s %5s %7s\n' service first repeat
printf '%s\n' "${rows[@]}"
echo
echo "20 wrong PINs from one page ($guesser), each sent as the last is answered: $reached reached the card (C_Login); $guesses"
echo "then the right PIN: from that page $from_guesser, from another page $from_page, from a local program $from_program"

# --- the slow card ------------------------------------------------------------
export ZAV_P11_FORWARD="module=$softhsm;readers=1;card0=ZAV BENCH;exchangeMs=$exchange_ms;kbReadMs=$kb_ms;rsaMs=$rsa_ms"
start "$(dirname "$forward")/" "$(basename "$forward")"
"$build/bench/zav_bench" --port "$port" --path /ws/sign --message "{$card,\"data\":\"$data\"}" -n 2 -c 1 \
  --timeout 30 --expect '"success":true' >/dev/null
out=$("$build/bench/zav_bench" --port "$port" --path /ws/sign --message "{$card,\"data\":\"$data\"}" \
  -n "$signatures" -c 1 --timeout 30 --expect '"success":true')
grep -q 'failed 0   unexpected answers 0' <<<"$out" || { echo "$out" >&2; exit 1; }
p50=$(awk '/^latency/ {print $4}' <<<"$out")
floor=$((exchange_ms + rsa_ms + exchange_ms))
echo
echo "slow card model: ${exchange_ms} ms per exchange, ${kb_ms} ms per KB read, ${rsa_ms} ms per private-key operation"
awk -v p="$p50" -v f="$floor" -v n="$signatures" \
  'BEGIN { printf "/ws/sign p50 %.1f ms over %d requests; floor (login + signature + logout) %d ms; %.2fx\n", p, n, f, p / f }'
