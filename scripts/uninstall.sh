#!/usr/bin/env bash
# Undoes scripts/install.sh for the user who runs it: stops and disables the
# systemd user unit, takes the certificate's trust away from the browsers and
# removes the service, the trust helper and the unit. The settings and the
# certificate in ~/.config/zavorori stay unless --purge is given; the key store
# (~/morvessa) is never touched.
#
#   scripts/uninstall.sh [--purge]
set -euo pipefail
cd "$(dirname "$0")/.."

purge=0
case "${1:-}" in
  "") ;;
  --purge) purge=1 ;;
  -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
  *) echo "usage: $0 [--purge]" >&2; exit 2 ;;
esac

bin=$HOME/.local/bin
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
config=$config_home/zavorori
unit=$config_home/systemd/user/zavorori.service

if [ -f "$unit" ] && command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; then
  systemctl --user disable --now zavorori.service >/dev/null 2>&1 || true
fi
rm -f "$unit"
if command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; then
  systemctl --user daemon-reload
fi

if command -v certutil >/dev/null; then
  bash scripts/trust.sh --remove
fi

rm -f "$bin/zavorori" "$bin/zavorori-trust"
[ -L "$bin/zavorori.properties" ] && rm -f "$bin/zavorori.properties"

if [ $purge = 1 ]; then
  rm -rf "$config"
  echo "removed, with the settings and the certificate ($config)"
else
  echo "removed; kept the settings and the certificate in $config (--purge removes them)"
fi
