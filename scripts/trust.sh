#!/usr/bin/env bash
# Lets this user's browsers trust the service's TLS certificate, so that web
# pages can open wss://localhost:9991: Chromium and Chrome (the NSS database
# ~/.pki/nssdb, made when missing) and every Firefox profile found under
# ~/.mozilla/firefox, ~/.config/mozilla/firefox (Debian's firefox-esr), Snap
# and Flatpak (a profile listed in profiles.ini that Firefox has not opened
# yet gets its database made here). Run it again after the service has made a
# new certificate, or after a new Firefox profile was made: the old entry is
# replaced. Browsers that are open keep what they read at start: restart them.
# It says for each database what it did, and exits non-zero when it could
# not do it for one of them.
#
#   trust.sh [CERT]     default: the certificate the service made for itself
#   trust.sh --remove   takes the trust away again
#   trust.sh --check [CERT]
#                       says for each database whether it trusts CERT
#                       ("ok: ...", "fail: ...", "note: ..." lines; zavorori
#                       --doctor shows them) and exits 1 when one does not
#   trust.sh --replace OLD [CERT]
#                       where OLD is trusted, trusts CERT instead, as OLD was
#                       (the service runs this when it renews its certificate);
#                       databases that do not trust OLD are left as they are
set -euo pipefail

NAME=zavorori
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
mode=add
given=()
for arg in "$@"; do
  case "$arg" in
    --remove) mode=remove ;;
    --check) mode=check ;;
    --replace) mode=replace ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) given+=("$arg") ;;
  esac
done
remove=0
[ $mode = remove ] && remove=1
old=""
if [ $mode = replace ]; then
  old=${given[0]:-}
  [ -r "$old" ] || { echo "trust.sh: --replace needs the old certificate's file" >&2; exit 2; }
  cert=${given[1]:-}
else
  cert=${given[0]:-}
fi
cert=${cert:-$config_home/zavorori/localhost-cert.pem}

if ! command -v certutil >/dev/null; then
  echo "trust.sh: certutil is missing (Debian: apt-get install libnss3-tools)" >&2
  exit 1
fi
if [ $remove = 0 ] && [ ! -r "$cert" ]; then
  echo "trust.sh: no certificate at $cert; the service makes it when it first starts" >&2
  exit 1
fi

# Firefox ignores a self-signed server certificate trusted only as a peer
# ("P"): it must be a trusted issuer ("C"). That is safe only for a
# certificate that can issue nothing (CA:FALSE: NSS accepts no certificate
# it signed) and names only this machine, as the service's own does.
firefox_trust="C,,"
if [ $remove = 0 ]; then
  ext=$(openssl x509 -in "$cert" -noout -ext basicConstraints,subjectAltName 2>/dev/null || true)
  names=$(printf '%s\n' "$ext" | awk '/Subject Alternative Name/ { getline; print }' | tr -d ' ')
  local_only=1
  [ -n "$names" ] || local_only=0
  IFS=, read -ra entries <<<"$names"
  for entry in "${entries[@]}"; do
    case "$entry" in
      DNS:localhost|IPAddress:127.0.0.1|IPAddress:0:0:0:0:0:0:0:1) ;;
      *) local_only=0 ;;
    esac
  done
  if ! printf '%s\n' "$ext" | grep -q 'CA:FALSE' || [ $local_only = 0 ]; then
    firefox_trust=""
  fi
fi

chromium=$HOME/.pki/nssdb
if [ $mode = add ] && [ ! -f "$chromium/cert9.db" ]; then
  # certutil cannot add to a database that does not exist yet.
  mkdir -p "$chromium"
  chmod 700 "$HOME/.pki" "$chromium"
  certutil -N -d "sql:$chromium" --empty-password
fi

# The profile folders named in a Firefox profiles.ini.
listed_profiles() {  # FOLDER
  [ -f "$1/profiles.ini" ] || return 0
  awk -F= '/^\[/ { if (path != "") print rel "|" path; path = ""; rel = 1 }
           /^IsRelative=/ { rel = $2 } /^Path=/ { path = $2 }
           END { if (path != "") print rel "|" path }' "$1/profiles.ini" |
    while IFS='|' read -r rel path; do
      if [ "$rel" = 1 ]; then echo "$1/$path"; else echo "$path"; fi
    done
}

# Every NSS database to update, as "kind certutil-d-value" lines.
databases() {
  if [ -f "$chromium/cert9.db" ]; then echo "chromium sql:$chromium"; fi
  local base profile
  for base in "$HOME/.mozilla/firefox" "$config_home/mozilla/firefox" \
              "$HOME/snap/firefox/common/.mozilla/firefox" "$HOME/.var/app/org.mozilla.firefox/.mozilla/firefox"; do
    [ -d "$base" ] || continue
    { for profile in "$base"/*/; do echo "${profile%/}"; done; listed_profiles "$base"; } | sort -u |
      while IFS= read -r profile; do
        if [ -f "$profile/cert9.db" ]; then echo "firefox sql:$profile"
        elif [ -f "$profile/cert8.db" ]; then echo "firefox dbm:$profile"
        elif [ $mode = add ] && [ -d "$profile" ] && listed_profiles "$base" | grep -qxF "$profile"; then
          echo "firefox new:$profile"
        fi
      done
  done
}

# Drops every certificate kept under our name (an earlier one included).
forget() {
  local i
  for i in $(seq 1 20); do
    certutil -d "$1" -L -n "$NAME" >/dev/null 2>&1 || return 0
    certutil -d "$1" -D -n "$NAME" || return 1
  done
  return 1
}

# The first certificate of a PEM text, as one line of base64.
pem_body() {
  awk '/-----BEGIN CERTIFICATE-----/ { p = 1; next } /-----END CERTIFICATE-----/ { if (p) exit } p' | tr -d ' \r\n'
}
# What a database holds under our name: its certificate, and its trust ("P,,").
held_body() { { certutil -d "$1" -L -n "$NAME" -a 2>/dev/null || true; } | pem_body; }
held_flags() {
  { certutil -d "$1" -L 2>/dev/null || true; } |
    awk -v name="$NAME" '{ t = $NF; $NF = ""; sub(/[ \t]+$/, ""); if ($0 == name) { print t; exit } }'
}

if [ $mode = check ] || [ $mode = replace ]; then
  wanted=$(pem_body <"$cert")
  previous=""
  [ $mode = replace ] && previous=$(pem_body <"$old")
  failed=0
  firefox_found=0
  chromium_found=0
  while read -r kind db; do
    where=${db#*:}
    [ "$kind" = firefox ] && firefox_found=$((firefox_found + 1))
    [ "$kind" = chromium ] && chromium_found=1
    held=$(held_body "$db")
    flags=$(held_flags "$db")
    if [ $mode = check ]; then
      ssl=${flags%%,*}
      if [ -z "$held" ]; then
        echo "fail: not trusted in $where ($kind): run zavorori-trust"; failed=$((failed + 1))
      elif [ "$held" != "$wanted" ]; then
        echo "fail: $where ($kind) trusts another certificate under the name $NAME (an older one?): run zavorori-trust"
        failed=$((failed + 1))
      elif { [ "$kind" = chromium ] && [[ "$ssl" == *[PC]* ]]; } || [[ "$ssl" == *C* ]]; then
        echo "ok: trusted in $where ($kind, $flags)"
      else
        echo "fail: $where ($kind) holds the certificate without the trust it needs ($flags): run zavorori-trust"
        failed=$((failed + 1))
      fi
    elif [ -n "$held" ] && [ "$held" = "$previous" ]; then
      # The old one's place and trust go to the new one.
      if forget "$db" 2>/dev/null && error=$(certutil -d "$db" -A -t "$flags" -n "$NAME" -i "$cert" 2>&1); then
        echo "trusted in $where ($kind, $flags) instead of the old certificate"
      else
        echo "trust.sh: FAILED in $where: ${error:-cannot remove the old entry}" >&2
        failed=$((failed + 1))
      fi
    fi
  done < <(databases)
  if [ $mode = check ]; then
    if [ $chromium_found = 0 ]; then
      echo "fail: no certificate database for Chromium and Chrome ($chromium): run zavorori-trust"
      failed=$((failed + 1))
    fi
    [ $firefox_found = 0 ] && echo "note: no Firefox profile found (zavorori-trust gives each profile made later the trust)"
  fi
  [ $failed = 0 ]
  exit
fi

count=0
failed=0
firefox_found=0
firefox_trusted=0
while read -r kind db; do
  where=${db#*:}
  if [ "${db%%:*}" = new ]; then
    # A profile Firefox has not started with yet: it uses the database made here.
    db="sql:$where"
    if ! certutil -N -d "$db" --empty-password 2>/dev/null; then
      echo "trust.sh: FAILED in $where: cannot make its certificate database" >&2
      failed=$((failed + 1))
      continue
    fi
  fi
  if ! forget "$db" 2>/dev/null; then
    echo "trust.sh: FAILED in $where: cannot remove the old entry (is the database read-only?)" >&2
    failed=$((failed + 1))
    continue
  fi
  if [ $remove = 1 ]; then
    echo "no longer trusted in $where"
    count=$((count + 1))
    continue
  fi
  if [ "$kind" = chromium ]; then
    # "P": a trusted peer, for this one server certificate only (not a CA).
    flags="P,,"
  else
    firefox_found=$((firefox_found + 1))
    flags=$firefox_trust
    if [ -z "$flags" ]; then
      echo "trust.sh: FAILED in $where: $cert is not a CA:FALSE certificate for localhost only; Firefox would have to trust it as an issuer, which is not done" >&2
      failed=$((failed + 1))
      continue
    fi
  fi
  if error=$(certutil -d "$db" -A -t "$flags" -n "$NAME" -i "$cert" 2>&1) &&
     certutil -d "$db" -L -n "$NAME" >/dev/null 2>&1; then
    echo "trusted in $where ($kind, $flags)"
    count=$((count + 1))
    if [ "$kind" = firefox ]; then firefox_trusted=$((firefox_trusted + 1)); fi
  else
    echo "trust.sh: FAILED in $where: $error" >&2
    failed=$((failed + 1))
  fi
done < <(databases)

if [ $remove = 0 ]; then
  echo "The browsers trust $cert ($count certificate database(s), $firefox_trusted of Firefox). Restart browsers that are open."
  if [ $firefox_found = 0 ]; then
    echo "No Firefox profile found; a profile made later needs this step again (zavorori-trust)."
  fi
fi
if [ $failed -gt 0 ]; then
  echo "trust.sh: failed in $failed certificate database(s); see above" >&2
  exit 1
fi
