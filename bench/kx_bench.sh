#!/usr/bin/env bash
# KX_P7Sign, KX_P7Verify, KX_Envelope and KX_DeEnvelope under load, with key
# files and with the card (a SoftHSM token), beside their raw cost.
# Starts the service from the build folder on a free port with a throw-away
# demo key world (its partner file also holding alice's encryption
# certificate and the card's, so that envelopes can be made for them), runs N
# requests of each service with 1 and with 4 concurrent clients (zav_bench: a
# new TLS WebSocket connection per request, as pages make them), and prints
# p50/p99 latency and the service's CPU time per request next to the raw cost
# measured in the same run (zav_kx_rawcost: key file opens, RSA, 3DES, card
# operations), and next to /ws/echo, the floor every request pays for its
# connection.
#   bench/kx_bench.sh [build folder, default build] [requests per run, default 200]
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
n=${2:-200}
bench_setup "${1:-build}" zav_kx_rawcost

bench_demo_keys
pki=$work/keys/pki
export SOFTHSM2_CONF=$work/keys/softhsm2.conf
cat "$pki/ca.pem" "$pki/alice-sign.pem" "$pki/alice-encrypt.pem" "$pki/card-keyx.pem" >"$work/partners.pem"
openssl pkcs12 -export -nokeys -in "$work/partners.pem" -passout pass: -out "$store/TP.pfx"
serial() { openssl x509 -in "$pki/$1.pem" -noout -serial | cut -d= -f2; }

# The data: about 1 KB of an order with non-ASCII text.
for i in $(seq 1 12); do printf '品項 %d widget x %d = %d.00 TWD; ' "$i" "$i" $((i * 37)); done >"$work/data.txt"

bench_service "$work" "KeyStore.folder = $store" "Card.moduleFolder = /usr/lib/softhsm/" \
  "Card.moduleName = libsofthsm2.so"
port=$bench_port

# ask PATH MESSAGE-FILE ANSWER-FILE: one request, its whole answer kept.
ask() {
  "$build/bench/zav_bench" --port "$port" --path "$1" --message-file "$2" -n 1 -c 1 --answer-file "$3" >/dev/null
}

# The card's reader position, then the requests of every run.
printf '{"type":"2"}' >"$work/list.json"
ask /ws/list "$work/list.json" "$work/list.answer"
python3 - "$work" "$ALICE_PASSWORD" "$CARD_PIN" "$(serial alice-encrypt)" "$(serial card-keyx)" <<'PY'
import json, sys
work, password, pin, alice_encrypt, card_keyx = sys.argv[1:]
readers = json.load(open(f"{work}/list.answer"))["data"]["deviceList"]
slot = next(i for i, r in enumerate(readers) if r.get("moicaId"))
data = open(f"{work}/data.txt", encoding="utf-8").read()
sources = {"p12": {"type": "0", "slot": "alice", "pin": password}, "card": {"type": "2", "slot": slot, "pin": pin}}
receivers = {"p12": alice_encrypt, "card": card_keyx}
for name, source in sources.items():
    json.dump(dict(source, data=data), open(f"{work}/{name}-sign.json", "w"), ensure_ascii=False)
    json.dump(dict(source, data=data, remoteDn=receivers[name]), open(f"{work}/{name}-envelope.json", "w"),
              ensure_ascii=False)
PY
for source in p12 card; do
  ask /ws/KX_P7Sign "$work/$source-sign.json" "$work/$source-sign.answer"
  ask /ws/KX_Envelope "$work/$source-envelope.json" "$work/$source-envelope.answer"
done
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
for name in ("p12", "card"):
    source = json.load(open(f"{work}/{name}-sign.json"))
    del source["data"]
    for made, wanted in (("sign", "verify"), ("envelope", "deenvelope")):
        answer = json.load(open(f"{work}/{name}-{made}.answer"))
        if not answer["success"]:
            sys.exit(f"{name} {made}: {answer}")
        json.dump(dict(source, sign=answer["data"]["signature"]), open(f"{work}/{name}-{wanted}.json", "w"))
PY

echo "== raw cost (one thread, $n iterations)"
"$build/bench/zav_kx_rawcost" --auth "$store/alice/Auth_alice.pfx" --conf "$store/alice/Conf_alice.pfx" \
  --password "$ALICE_PASSWORD" --partners "$store/TP.pfx" --receiver "$pki/alice-encrypt.pem" \
  --module /usr/lib/softhsm/libsofthsm2.so --token "$CARD_LABEL" --pin "$CARD_PIN" \
  --card-signer "$pki/card-sign.pem" --card-receiver "$pki/card-keyx.pem" --data "$work/data.txt" -n "$n" |
  tee "$work/raw.txt"

printf '{"data":"bench"}' >"$work/echo.json"

echo "== service (each run $n requests; CPU is the service process's user + system time)"
echo "   floor: /ws/echo, the TLS handshake, WebSocket and JSON that every request pays"
echo "   card rows: raw is the crypto; \"+ reads\" adds what every card request reads (reader list, certificates)"
reads=$(awk '$1 " " $2 == "card read" {print $10}' "$work/raw.txt")
printf '%-22s %7s %9s %9s %11s %8s %8s %14s %22s\n' service clients "p50 ms" "p99 ms" "cpu ms/req" "raw ms" "x raw" \
  "x raw - floor" "x raw + reads - floor"
for clients in 1 4; do
  read -r _ _ floor < <(bench_measure "$bench_pid" "$port" /ws/echo "$work/echo.json" "$n" "$clients")
  printf '%-22s %7d %9s %9s %11.2f\n' "echo (floor)" "$clients" "" "" "$floor"
  for source in p12 card; do
    for pair in KX_P7Sign:sign KX_P7Verify:verify KX_Envelope:envelope KX_DeEnvelope:deenvelope; do
      service=${pair%%:*}
      kind=${pair##*:}
      raw=$(awk -v what="$source $kind" '$1 " " $2 == what {print $10}' "$work/raw.txt")
      read -r p50 p99 cpu < <(bench_measure "$bench_pid" "$port" "/ws/$service" "$work/$source-$kind.json" "$n" \
        "$clients")
      extra=0
      if [ "$source" = card ]; then extra=$reads; fi
      awk -v s="$service ($source)" -v c="$clients" -v p50="$p50" -v p99="$p99" -v cpu="$cpu" -v raw="$raw" \
        -v floor="$floor" -v extra="$extra" 'BEGIN {printf "%-22s %7d %9s %9s %11.2f %8.2f %8.2f %14.2f %22.2f\n", s, c,
                                  p50, p99, cpu, raw, cpu / raw, (cpu - floor) / raw, (cpu - floor) / (raw + extra)}'
    done
  done
done
