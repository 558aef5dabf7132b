#!/usr/bin/env bash
# Undoes packaging/macos/install.sh: stops the agent, takes the certificate's
# trust away and removes the service and the agent. The settings and the
# certificate stay unless --purge is given; the key store is never touched.
set -euo pipefail
label=org.zavorori.agent
folder="$HOME/Library/Application Support/ZAVorori"
cert="$HOME/Library/Preferences/zavorori/localhost-cert.pem"

launchctl bootout "gui/$(id -u)/$label" 2>/dev/null || true
rm -f "$HOME/Library/LaunchAgents/$label.plist"
if [ -f "$cert" ]; then
  security remove-trusted-cert "$cert" 2>/dev/null || true
  hash=$(openssl x509 -in "$cert" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
  security delete-certificate -Z "$hash" "$HOME/Library/Keychains/login.keychain-db" 2>/dev/null || true
fi
rm -f "$folder/zavorori"
if [ "${1:-}" = --purge ]; then
  rm -rf "$folder" "$HOME/Library/Preferences/zavorori"
fi
echo "removed"
