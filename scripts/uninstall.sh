#!/usr/bin/env bash
# Undoes scripts/install.sh for the user who runs it (installed as
# ~/.local/bin/zavorori-uninstall, so that it needs no checkout): stops and disables the
# systemd user unit, stops every other running process of the installed
# service however it was started (autostart, --daemon, by hand; found by its
# executable, so a copy of the service elsewhere keeps running), takes the
# certificate's trust away from the browsers and removes the service, the
# trust helper, this uninstaller, the unit and the autostart entry. The
# settings and the certificate in ~/.config/zavorori, and the log in
# ~/.local/state/zavorori, stay unless --purge is given; the key store
# (~/morvessa) is never touched.
#
#   scripts/uninstall.sh [--purge]      (or: zavorori-uninstall [--purge])
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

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
autostart=$config_home/autostart/zavorori.desktop
state=${XDG_STATE_HOME:-$HOME/.local/state}
case "$state" in /*) ;; *) state=$HOME/.local/state ;; esac

if [ -f "$unit" ] && command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; then
  systemctl --user disable --now zavorori.service >/dev/null 2>&1 || true
fi
rm -f "$unit"
if command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; then
  systemctl --user daemon-reload
fi

# This user's processes whose executable is the installed service (also one
# replaced or removed since it started: the kernel then adds " (deleted)").
installed_processes() {
  local exe
  exe=$(realpath -m "$bin")/zavorori
  exe=$(printf '%s' "$exe" | sed 's/[][*?\\]/\\&/g')  # a pattern for -lname
  # find fails on processes that end while it looks: that is no error here.
  { find /proc -mindepth 2 -maxdepth 2 -name exe -uid "$(id -u)" \( -lname "$exe" -o -lname "$exe (deleted)" \) \
      2>/dev/null || true; } | cut -d/ -f3
}
running=$(installed_processes)
if [ -n "$running" ]; then
  # shellcheck disable=SC2086
  kill -TERM $running 2>/dev/null || true
  for _ in $(seq 1 100); do
    left=""
    # A process that has ended has no executable any more (nor has a zombie).
    for pid in $running; do if readlink "/proc/$pid/exe" >/dev/null 2>&1; then left="$left $pid"; fi; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  if [ -n "$left" ]; then kill -KILL $left 2>/dev/null || true; fi
  echo "stopped the running service (process $(echo $running))"
fi
still=$(installed_processes)
if [ -n "$still" ]; then
  echo "uninstall.sh: the service still runs (process $(echo $still)); nothing more was removed" >&2
  exit 1
fi
rm -f "$autostart"

# The installed trust step (this script may run from anywhere), else the checkout's.
trust_step=""
if [ -f "$bin/zavorori-trust" ]; then trust_step=$bin/zavorori-trust
elif [ -f "$here/trust.sh" ]; then trust_step=$here/trust.sh
fi
if command -v certutil >/dev/null && [ -n "$trust_step" ]; then
  bash "$trust_step" --remove
fi

rm -f "$bin/zavorori" "$bin/zavorori-trust"
[ -L "$bin/zavorori.properties" ] && rm -f "$bin/zavorori.properties"

if [ $purge = 1 ]; then
  rm -rf "$config" "$state/zavorori"
  echo "removed, with the settings, the certificate ($config) and the log ($state/zavorori)"
else
  echo "removed; kept the settings and the certificate in $config and the log in $state/zavorori (--purge removes them)"
fi
# Last: this may be the installed copy that runs now (bash reads on from the removed file).
rm -f "$bin/zavorori-uninstall"
