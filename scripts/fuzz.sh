#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for a given time, seeded with the corpus kept in fuzz/corpus/.
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# New inputs found go to build-fuzz/corpus/<target>/; a crash leaves its
# input in build-fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true

bash scripts/deps.sh fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DZAV_FUZZ=ON -DBUILD_TESTING=OFF -DZAV_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null

# Seeds with keys are made here, never kept in the repository.
seeds_made=build-fuzz/seeds
if [ ! -d "$seeds_made" ]; then
  mkdir -p "$seeds_made/certificate" "$seeds_made/pkcs12"
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 30 \
    -subj "/C=TW/O=Fuzz/CN=fuzz seed" -addext "keyUsage=digitalSignature" 2>/dev/null
  openssl x509 -in "$tmp/cert.pem" -outform DER -out "$seeds_made/certificate/rsa.der"
  openssl pkcs12 -export -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -passout pass:password \
    -out "$seeds_made/pkcs12/aes.p12"
  openssl pkcs12 -export -legacy -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -passout pass:password \
    -out "$seeds_made/pkcs12/legacy.p12" 2>/dev/null || true
  openssl pkcs12 -export -nokeys -in "$tmp/cert.pem" -passout pass: -out "$seeds_made/pkcs12/partners.p12"
  rm -rf "$tmp"
fi

# Signed XML seeds: xmlsec1 signs templates with a key made here.
if [ ! -d "$seeds_made/xmlverify" ]; then
  mkdir -p "$seeds_made/xmlverify"
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 30 \
    -subj "/C=TW/O=Fuzz/CN=fuzz xml seed" -addext "keyUsage=digitalSignature" 2>/dev/null
  ds='xmlns="http://www.w3.org/2000/09/xmldsig#"'
  c14n='<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
  rsa256='<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
  rsa1='<SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>'
  sha256='<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
  sha1='<DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>'
  enveloped='<Transforms><Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></Transforms>'
  inner='<Transforms><Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/></Transforms>'
  printf '%s' "<doc><a Id=\"d1\">seed</a><Signature $ds Id=\"SIG1\"><SignedInfo>$c14n$rsa256<Reference URI=\"\">$enveloped$sha256<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data/></KeyInfo></Signature></doc>" >"$tmp/whole.xml"
  printf '%s' "<doc><a Id=\"d1\">seed</a><Signature $ds><SignedInfo>$c14n$rsa256<Reference URI=\"#d1\">$inner$sha256<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data/></KeyInfo></Signature></doc>" >"$tmp/byid.xml"
  printf '%s' "<Signature $ds><SignedInfo>$c14n$rsa1<Reference URI=\"#Res0\">$inner$sha1<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><KeyValue/><X509Data/></KeyInfo><Object Id=\"Res0\"><doc>seed</doc></Object></Signature>" >"$tmp/enveloping.xml"
  for t in whole byid enveloping; do
    xmlsec1 --sign --privkey-pem "$tmp/key.pem,$tmp/cert.pem" --id-attr:Id a --output "$seeds_made/xmlverify/$t.xml" \
      "$tmp/$t.xml" >/dev/null 2>&1 || echo "xmlsec1 could not sign the $t seed"
  done
  rm -rf "$tmp"
fi

# KX texts: signed-data with a real signature and envelopes for a receiver
# key that the kxenvelope target loads (ZAV_FUZZ_KX_KEY), built by openssl.
kx_key="$seeds_made/kx-receiver.pem"
if [ ! -f "$kx_key" ]; then
  mkdir -p "$seeds_made/kxsign" "$seeds_made/kxenvelope"
  tmp=$(mktemp -d)
  seg() { local n; n=$(stat -c %s "$1"); printf '%02d%d' "${#n}" "$n"; cat "$1"; }
  kx_text() {
    printf 'MIME-Version: 1.4\r\nContent-Type: application/x-kxscef\r\nContent-Transfer-Encoding: base64\r\n\r\n'
    base64 -w 76 "$1" | sed 's/$/\r/'
  }
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 30 \
    -subj "/C=TW/CN=kx seed" 2>/dev/null
  openssl x509 -in "$tmp/cert.pem" -outform DER -out "$tmp/cert.der"
  : >"$tmp/empty"
  printf 'seed data \xa4\xa4\xa4\xe5' >"$tmp/data"
  openssl dgst -sha256 -sign "$tmp/key.pem" -out "$tmp/sig" "$tmp/data"
  { seg "$tmp/data"; seg "$tmp/sig"; seg "$tmp/cert.der"; seg "$tmp/cert.der"; } >"$tmp/body"
  kx_text "$tmp/body" >"$seeds_made/kxsign/signed.txt"
  { seg "$tmp/data"; seg "$tmp/sig"; seg "$tmp/cert.der"; seg "$tmp/empty"; } >"$tmp/body"
  kx_text "$tmp/body" >"$seeds_made/kxsign/no-crypt-cert.txt"
  printf 'cab wolf' >"$tmp/iv"
  for sender in with without; do
    { seg "$tmp/data"; seg "$tmp/sig"; } >"$tmp/inner"
    openssl rand -out "$tmp/key" 24
    openssl enc -des-ede3-cbc -K "$(od -An -tx1 -v "$tmp/key" | tr -d ' \n')" -iv "$(od -An -tx1 "$tmp/iv" | tr -d ' \n')" \
      -in "$tmp/inner" -out "$tmp/content"
    openssl pkeyutl -encrypt -certin -inkey "$tmp/cert.pem" -in "$tmp/key" -out "$tmp/key.enc"
    openssl pkeyutl -encrypt -certin -inkey "$tmp/cert.pem" -in "$tmp/iv" -out "$tmp/iv.enc"
    if [ "$sender" = with ]; then cp "$tmp/cert.der" "$tmp/sender"; else : >"$tmp/sender"; fi
    { seg "$tmp/content"; seg "$tmp/key.enc"; seg "$tmp/iv.enc"; seg "$tmp/sender"; seg "$tmp/cert.der"; } >"$tmp/body"
    kx_text "$tmp/body" >"$seeds_made/kxenvelope/$sender-sender.txt"
  done
  cp "$tmp/key.pem" "$kx_key"
  rm -rf "$tmp"
fi
export ZAV_FUZZ_KX_KEY="$PWD/$kx_key"

# CMS texts: signatures in each form a page sends, and envelopes for the key
# in cms-identity.pem, which the CMS target opens them with.
if [ ! -d "$seeds_made/cms" ]; then
  mkdir -p "$seeds_made/cms"
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 30 \
    -subj "/C=TW/O=Fuzz/CN=fuzz cms" -addext "keyUsage=digitalSignature" 2>/dev/null
  cat "$tmp/key.pem" "$tmp/cert.pem" >"$seeds_made/cms-identity.pem"
  chmod 600 "$seeds_made/cms-identity.pem"
  printf 'fuzz seed content\n' >"$tmp/content"
  sign="openssl cms -sign -signer $tmp/cert.pem -inkey $tmp/key.pem -in $tmp/content"
  body() { sed -e '1d' -e '/-----END/d'; }
  $sign -nodetach -outform PEM | body >"$seeds_made/cms/attached.body"
  $sign -outform PEM | body >"$seeds_made/cms/detached.body"
  $sign -nodetach -noattr -md sha1 -outform PEM | body >"$seeds_made/cms/noattr.body"
  $sign -nodetach -out "$seeds_made/cms/attached.eml"
  $sign -out "$seeds_made/cms/clear-signed.eml"
  openssl smime -encrypt -des3 -in "$tmp/content" -out "$seeds_made/cms/des3.eml" "$tmp/cert.pem"
  openssl cms -encrypt -aes256 -in "$tmp/content" -out "$seeds_made/cms/aes.eml" "$tmp/cert.pem"
  rm -rf "$tmp"
fi
export ZAV_FUZZ_CMS_IDENTITY="$PWD/$seeds_made/cms-identity.pem"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi

status=0
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  found="build-fuzz/corpus/$t"
  made="$seeds_made/$t"
  mkdir -p "$found" "$seeds" "$made"
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="../fuzz/$t.dict"); fi
  echo "== fuzz_$t for ${seconds}s"
  if ! (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./fuzz/fuzz_$t" "../$found" "../$seeds" "../$made" ${dict[@]+"${dict[@]}"} -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=1 >"fuzz-$t.log" 2>&1); then
    echo "fuzz_$t FAILED: see build-fuzz/fuzz-$t.log"
    tail -40 "build-fuzz/fuzz-$t.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/fuzz-$t.log" | sed "s/^/  /"
  fi
done
exit $status
