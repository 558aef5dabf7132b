#!/usr/bin/env bash
# Installs the service for the macOS user who runs it (written for macOS, not
# yet run there; the test suite checks the agent's file on Linux):
#   ~/Library/Application Support/ZAVorori/zavorori              the service
#   ~/Library/Application Support/ZAVorori/zavorori.properties   its settings (kept when present)
#   ~/Library/LaunchAgents/org.zavorori.agent.plist              starts it at login
#   ~/Library/Preferences/zavorori/localhost-cert.pem            its certificate, made at first start
# then trusts that one certificate in the login keychain, for TLS server use
# with the name localhost only (Safari and Chrome read the keychain).
#
#   packaging/macos/install.sh BINARY     a zavorori built on this Mac
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:?usage: install.sh BINARY}
[ -x "$binary" ] || { echo "install.sh: $binary is not an executable" >&2; exit 1; }

label=org.zavorori.agent
folder="$HOME/Library/Application Support/ZAVorori"
agent="$HOME/Library/LaunchAgents/$label.plist"
cert="$HOME/Library/Preferences/zavorori/localhost-cert.pem"
keychain="$HOME/Library/Keychains/login.keychain-db"

(umask 077 && mkdir -p "$folder")
mkdir -p "$HOME/Library/LaunchAgents" "$HOME/Library/Logs"
install -m 0755 "$binary" "$folder/.zavorori.new"
mv -f "$folder/.zavorori.new" "$folder/zavorori"
if [ ! -e "$folder/zavorori.properties" ]; then
  # The card kit's PKCS#11 module is libHicos_p11v1.dylib in /usr/local/lib/
  # (the defaults); the key store is ~/morvessa.
  printf 'WebSocketServer.port = 9991\n' > "$folder/zavorori.properties"
  chmod 600 "$folder/zavorori.properties"
fi

home_escaped=$(printf '%s' "$HOME" | sed 's/[&|\\]/\\&/g')
sed "s|@HOME@|$home_escaped|g" "$here/$label.plist" > "$agent.new"
plutil -lint "$agent.new" >/dev/null
mv -f "$agent.new" "$agent"

launchctl bootout "gui/$(id -u)/$label" 2>/dev/null || true
launchctl bootstrap "gui/$(id -u)" "$agent"
for _ in $(seq 1 300); do [ -s "$cert" ] && break; sleep 0.1; done
[ -s "$cert" ] || { echo "install.sh: the service made no certificate; see ~/Library/Logs/zavorori.log" >&2; exit 1; }

# Trusted as its own root for TLS servers named localhost, nothing else. The
# one trusted before (kept by its SHA-1) goes first; no other certificate is touched.
if [ -f "$folder/trusted.sha1" ]; then
  security delete-certificate -Z "$(cat "$folder/trusted.sha1")" "$keychain" >/dev/null 2>&1 || true
fi
security add-trusted-cert -r trustRoot -p ssl -s localhost -k "$keychain" "$cert"
openssl x509 -in "$cert" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > "$folder/trusted.sha1"
echo "installed; check https://localhost:9991/ (\"ZAVorori is ready\")"
