#!/usr/bin/env bash
# Makes a throw-away key world in DIR for the demo page and the browser tests:
#   DIR/pki/            a demo CA and the issued certificates (PEM)
#   DIR/morvessa/       a key store folder: users "alice" (Auth_alice.pfx for
#                       signing, Conf_alice.pfx for encryption) and "bob"
#                       (one file, bob.pfx), and TP.pfx (empty password) with
#                       the CA and alice's signing certificate as a partner
#   DIR/softhsm/        a SoftHSM token "ZAV DEMO CARD" standing in for a card:
#                       key pairs with the ids "SIGN" and "KEYX", and the CA
#   DIR/softhsm2.conf   point SOFTHSM2_CONF here to use the token
#   DIR/keys.env        the names and passwords above, as shell assignments
# Nothing here is a secret: the passwords are fixed and printed in keys.env.
# Does nothing when DIR already holds a complete world.
#
#   scripts/demo-keys.sh DIR
set -euo pipefail

dir=$(realpath -m "${1:?usage: demo-keys.sh DIR}")
if [ -f "$dir/keys.env" ]; then exit 0; fi

for tool in openssl softhsm2-util pkcs11-tool; do
  command -v "$tool" >/dev/null || { echo "demo-keys.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

module=/usr/lib/softhsm/libsofthsm2.so
alice_password=alice-1234
bob_password=bob-5678
card_label="ZAV DEMO CARD"
card_pin=123456
card_so_pin=87654321

# Build next to the target and move it into place at the end, so that an
# interrupted run leaves nothing that looks complete.
mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "$dir.partial.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
mkdir -p "$work/pki" "$work/morvessa/alice" "$work/morvessa/bob" "$work/softhsm"
pki=$work/pki

cat > "$pki/ext.cnf" <<'EOF'
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[sign]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[encrypt]
basicConstraints = CA:false
keyUsage = critical, keyEncipherment, dataEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[both]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, dataEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

newkey() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$pki/$1.key" 2>/dev/null; }

# issue NAME SUBJECT SECTION: a certificate for NAME.key signed by the CA.
issue() {
  newkey "$1"
  openssl req -new -key "$pki/$1.key" -subj "$2" -utf8 -out "$pki/$1.csr"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 825 -sha256 -extfile "$pki/ext.cnf" -extensions "$3" -out "$pki/$1.pem" 2>/dev/null
  rm -f "$pki/$1.csr"
}

newkey ca
openssl req -new -x509 -config "$pki/ext.cnf" -extensions root -key "$pki/ca.key" \
  -subj "/C=TW/O=ZAVorori Demo/CN=ZAVorori Demo CA" -days 3650 -sha256 -out "$pki/ca.pem"

issue alice-sign "/C=TW/O=ZAVorori Demo/CN=Alice Signing" sign
issue alice-encrypt "/C=TW/O=ZAVorori Demo/CN=Alice Encryption" encrypt
issue bob "/C=TW/O=ZAVorori Demo/CN=Bob" both
issue card-sign "/C=TW/O=ZAVorori Demo/CN=Demo Card Signature" sign
issue card-keyx "/C=TW/O=ZAVorori Demo/CN=Demo Card Encipherment" encrypt

# p12 NAME PASSWORD OUT: key, certificate and the CA in one PKCS#12 file.
p12() {
  openssl pkcs12 -export -inkey "$pki/$1.key" -in "$pki/$1.pem" -certfile "$pki/ca.pem" -name "$1" \
    -passout "pass:$2" -out "$3"
}
p12 alice-sign "$alice_password" "$work/morvessa/alice/Auth_alice.pfx"
p12 alice-encrypt "$alice_password" "$work/morvessa/alice/Conf_alice.pfx"
p12 bob "$bob_password" "$work/morvessa/bob/bob.pfx"
cat "$pki/ca.pem" "$pki/alice-sign.pem" > "$pki/partners.pem"
openssl pkcs12 -export -nokeys -in "$pki/partners.pem" -passout pass: -out "$work/morvessa/TP.pfx"

# The card: a SoftHSM token in a folder of its own.
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/softhsm" \
  > "$work/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm" \
  > "$work/softhsm2.build.conf"
export SOFTHSM2_CONF=$work/softhsm2.build.conf
softhsm2-util --init-token --free --label "$card_label" --so-pin "$card_so_pin" --pin "$card_pin" >/dev/null
card() {  # card NAME ID: import NAME's key pair under the id
  softhsm2-util --import "$pki/$1.key" --token "$card_label" --id "$2" --label "$1" --pin "$card_pin" >/dev/null
  openssl x509 -in "$pki/$1.pem" -outform DER -out "$pki/$1.der"
  pkcs11-tool --module "$module" --token-label "$card_label" --login --pin "$card_pin" \
    --write-object "$pki/$1.der" --type cert --id "$2" --label "$1" >/dev/null 2>&1
}
card card-sign 5349474E   # "SIGN"
card card-keyx 4B455958   # "KEYX"
openssl x509 -in "$pki/ca.pem" -outform DER -out "$pki/ca.der"
pkcs11-tool --module "$module" --token-label "$card_label" --login --pin "$card_pin" \
  --write-object "$pki/ca.der" --type cert --id 4341 --label ca >/dev/null 2>&1
rm -f "$work/softhsm2.build.conf" "$pki"/*.key "$pki"/*.der "$pki/ext.cnf"

serial() { openssl x509 -in "$pki/$1.pem" -noout -serial | cut -d= -f2; }
cat > "$work/keys.env" <<EOF
ALICE_PASSWORD=$alice_password
BOB_PASSWORD=$bob_password
ALICE_SIGN_SERIAL=$(serial alice-sign)
CARD_LABEL='$card_label'
CARD_PIN=$card_pin
EOF

rm -rf "$dir"
mv "$work" "$dir"
trap - EXIT
