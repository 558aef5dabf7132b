#!/usr/bin/env bash
# Lets this user's browsers trust the service's TLS certificate, so that web
# pages can open wss://localhost:9991: Chromium and Chrome (the NSS database
# ~/.pki/nssdb, made when missing) and every Firefox profile found. Run it
# again after the service has made a new certificate: the old one is replaced.
# Browsers that are open keep what they read at start: restart them.
#
#   trust.sh [CERT]     default: the certificate the service made for itself
#   trust.sh --remove   takes the trust away again
set -euo pipefail

NAME=zavorori
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
remove=0
cert=""
for arg in "$@"; do
  case "$arg" in
    --remove) remove=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) cert=$arg ;;
  esac
done
cert=${cert:-$config_home/zavorori/localhost-cert.pem}

if ! command -v certutil >/dev/null; then
  echo "trust.sh: certutil is missing (Debian: apt-get install libnss3-tools)" >&2
  exit 1
fi
if [ $remove = 0 ] && [ ! -r "$cert" ]; then
  echo "trust.sh: no certificate at $cert; the service makes it when it first starts" >&2
  exit 1
fi

chromium=$HOME/.pki/nssdb
if [ $remove = 0 ] && [ ! -f "$chromium/cert9.db" ]; then
  # certutil cannot add to a database that does not exist yet.
  mkdir -p "$chromium"
  chmod 700 "$HOME/.pki" "$chromium"
  certutil -N -d "sql:$chromium" --empty-password
fi

# Every NSS database to update, as certutil -d values.
databases() {
  if [ -f "$chromium/cert9.db" ]; then echo "sql:$chromium"; fi
  local profile
  for profile in "$HOME"/.mozilla/firefox/*/ "$HOME"/snap/firefox/common/.mozilla/firefox/*/ \
                 "$HOME"/.var/app/org.mozilla.firefox/.mozilla/firefox/*/; do
    profile=${profile%/}
    if [ -f "$profile/cert9.db" ]; then echo "sql:$profile"
    elif [ -f "$profile/cert8.db" ]; then echo "dbm:$profile"
    fi
  done
}

# Drops every certificate kept under our name (an earlier one included).
forget() {
  local i
  for i in $(seq 1 20); do
    certutil -d "$1" -L -n "$NAME" >/dev/null 2>&1 || return 0
    certutil -d "$1" -D -n "$NAME"
  done
}

count=0
while IFS= read -r db; do
  forget "$db"
  if [ $remove = 0 ]; then
    # "P": a trusted peer, for this one server certificate only (not a CA).
    certutil -d "$db" -A -t "P,," -n "$NAME" -i "$cert"
    echo "trusted in ${db#*:}"
  else
    echo "no longer trusted in ${db#*:}"
  fi
  count=$((count + 1))
done < <(databases)

if [ $remove = 0 ]; then
  echo "The browsers trust $cert ($count certificate database(s)). Restart browsers that are open."
fi
