#!/usr/bin/env bash
# XML_EnvelopingSign and XML_Verify under load, beside their raw cost.
# Starts the service from the build folder on a free port with a throw-away
# demo key world, runs N requests of each service with 1 and with 16
# concurrent clients (zav_bench: a new TLS WebSocket connection per request,
# as pages make them), and prints p50/p99 latency and the service's CPU time
# per request next to the raw cost measured in the same run
# (zav_xml_rawcost: key file open + canonicalisation + one RSA operation),
# and next to /ws/echo, the floor every request pays for its connection.
#   bench/xml_bench.sh [build folder, default build] [requests per run, default 300]
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
n=${2:-300}
bench_setup "${1:-build}" zav_xml_rawcost

bench_demo_keys

# The document: a purchase order of about 2 KB with non-ASCII text.
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<order xmlns="urn:zav:bench" Id="order1">\n'
  for i in $(seq 1 20); do
    printf '  <line no="%d"><item>品項 %d widget</item><qty>%d</qty><price currency="TWD">%d.00</price></line>\n' \
      "$i" "$i" "$i" $((i * 37))
  done
  printf '</order>\n'
} >"$work/order.xml"

# A document to verify, signed by xmlsec1 with alice's key the way the
# service signs: enveloping, RSA-SHA256, key value and certificate.
openssl pkcs12 -in "$store/alice/Auth_alice.pfx" -passin "pass:$ALICE_PASSWORD" -nocerts -nodes \
  -out "$work/alice.key" 2>/dev/null
openssl pkcs12 -in "$store/alice/Auth_alice.pfx" -passin "pass:$ALICE_PASSWORD" -clcerts -nokeys \
  -out "$work/alice.pem" 2>/dev/null
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
body = open(f"{work}/order.xml", encoding="utf-8").read().split("?>", 1)[1].strip()
open(f"{work}/template.xml", "w", encoding="utf-8").write(
    '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>'
    '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
    '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    '<ds:Reference URI="#Res0"><ds:Transforms>'
    '<ds:Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/></ds:Transforms>'
    '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>'
    '</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:KeyValue/><ds:X509Data/></ds:KeyInfo>'
    f'<ds:Object Id="Res0">{body}</ds:Object></ds:Signature>')
PY
xmlsec1 --sign --privkey-pem "$work/alice.key,$work/alice.pem" --output "$work/signed.xml" "$work/template.xml"
rm -f "$work/alice.key"

python3 - "$work" "$ALICE_PASSWORD" <<'PY'
import json, sys
work, password = sys.argv[1], sys.argv[2]
order = open(f"{work}/order.xml", encoding="utf-8").read()
signed = open(f"{work}/signed.xml", encoding="utf-8").read()
user = {"type": "0", "slot": "alice", "pin": password}
json.dump(dict(user, data=order), open(f"{work}/sign.json", "w"), ensure_ascii=False)
json.dump(dict(user, sign=signed), open(f"{work}/verify.json", "w"), ensure_ascii=False)
PY

bench_service "$work" "KeyStore.folder = $store"

echo "== raw cost (one thread, $n iterations)"
"$build/bench/zav_xml_rawcost" --p12 "$store/alice/Auth_alice.pfx" --password "$ALICE_PASSWORD" \
  --partners "$store/TP.pfx" --xml "$work/order.xml" -n "$n" | tee "$work/raw.txt"
raw_sign=$(awk '/^sign/ {print $9}' "$work/raw.txt")
raw_verify=$(awk '/^verify/ {print $9}' "$work/raw.txt")

printf '{"data":"bench"}' >"$work/echo.json"

echo "== service (each run $n requests; CPU is the service process's user + system time)"
echo "   floor: /ws/echo, the TLS handshake, WebSocket and JSON that every request pays"
printf '%-20s %7s %9s %9s %11s %8s %14s\n' service clients "p50 ms" "p99 ms" "cpu ms/req" "x raw" "x raw - floor"
for clients in 1 16; do
  read -r _ _ floor < <(bench_measure "$bench_pid" "$bench_port" /ws/echo "$work/echo.json" "$n" "$clients")
  printf '%-20s %7d %9s %9s %11.2f\n' "echo (floor)" "$clients" "" "" "$floor"
  for service in XML_EnvelopingSign XML_Verify; do
    message=$work/sign.json
    raw=$raw_sign
    if [ "$service" = XML_Verify ]; then message=$work/verify.json; raw=$raw_verify; fi
    read -r p50 p99 cpu < <(bench_measure "$bench_pid" "$bench_port" "/ws/$service" "$message" "$n" "$clients")
    awk -v s="$service" -v c="$clients" -v p50="$p50" -v p99="$p99" -v cpu="$cpu" -v raw="$raw" -v floor="$floor" \
      'BEGIN {printf "%-20s %7d %9s %9s %11.2f %8.2f %14.2f\n", s, c, p50, p99, cpu, cpu / raw, (cpu - floor) / raw}'
  done
done
