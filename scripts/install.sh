#!/usr/bin/env bash
# Installs the service for the user who runs it (no root needed once built):
#   ~/.local/bin/zavorori                      the service
#   ~/.local/bin/zavorori-trust                the trust step (scripts/trust.sh)
#   ~/.local/bin/zavorori-uninstall            undoes all of this, without the
#                                              checkout (scripts/uninstall.sh)
#   ~/.config/zavorori/zavorori.properties     settings; kept when present
#                                              (~/.local/bin/zavorori.properties
#                                              points to it: the service reads
#                                              the file next to itself)
#   ~/.config/systemd/user/zavorori.service    starts the service at login and
#                                              restarts it when it fails
#   ~/.config/autostart/zavorori.desktop       where there is no systemd user
#                                              instance: the desktop session
#                                              starts the service at login
# then starts it, so that it makes its localhost certificate, and trusts that
# certificate for Chromium, Chrome and every Firefox profile (zavorori-trust).
# Run it again to update: the settings stay, the trust is renewed.
#
#   scripts/install.sh [--binary FILE] [--no-start]
#     --binary FILE   install this executable instead of building one
#     --no-start      do not enable or start the systemd unit
set -euo pipefail
cd "$(dirname "$0")/.."

binary=""
start=1
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=${2:?--binary needs a file}; shift ;;
    --no-start) start=0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "usage: $0 [--binary FILE] [--no-start]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$binary" ]; then
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build --target zavorori -j"$(nproc)"
  binary=build/zavorori
fi
[ -x "$binary" ] || { echo "install.sh: $binary is not an executable" >&2; exit 1; }

bin=$HOME/.local/bin
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
config=$config_home/zavorori
units=$config_home/systemd/user
autostart=$config_home/autostart
cert=$config/localhost-cert.pem

# The settings folder first, and every folder it needs, for you only.
(umask 077 && mkdir -p "$config")
chmod 700 "$config"
mkdir -p "$bin" "$units"

# Copy then rename: a running service keeps its old file until it restarts.
install -m 0755 "$binary" "$bin/.zavorori.new"
mv -f "$bin/.zavorori.new" "$bin/zavorori"
install -m 0755 scripts/trust.sh "$bin/.zavorori-trust.new"
mv -f "$bin/.zavorori-trust.new" "$bin/zavorori-trust"
install -m 0755 scripts/uninstall.sh "$bin/.zavorori-uninstall.new"
mv -f "$bin/.zavorori-uninstall.new" "$bin/zavorori-uninstall"

if [ ! -e "$config/zavorori.properties" ]; then
  install -m 0600 zavorori.properties "$config/zavorori.properties"
  echo "settings: $config/zavorori.properties"
else
  echo "settings kept: $config/zavorori.properties"
fi
ln -sfn "$config/zavorori.properties" "$bin/zavorori.properties"

cat > "$units/.zavorori.service.new" <<EOF
[Unit]
Description=ZAVorori local signing service (secure WebSockets on localhost)

[Service]
Type=simple
# The certificate and settings live here; it must be the folder the trust
# step read (install.sh wrote this file).
Environment=XDG_CONFIG_HOME=$config_home
WorkingDirectory=$config
ExecStart=$bin/zavorori
Restart=on-failure
RestartSec=2
UMask=0077

[Install]
WantedBy=default.target
EOF
chmod 644 "$units/.zavorori.service.new"
mv -f "$units/.zavorori.service.new" "$units/zavorori.service"
echo "systemd user unit: $units/zavorori.service"

# The certificate comes from the service itself: start it through systemd, or
# for a moment by hand when there is no systemd user instance.
wait_for_cert() {  # PID or empty
  local i
  for i in $(seq 1 300); do
    [ -s "$cert" ] && return 0
    if [ -n "${1:-}" ] && ! kill -0 "$1" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -s "$cert" ]
}

has_systemd=0
if command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; then
  has_systemd=1
fi
systemd_user=0
if [ $start = 1 ] && [ $has_systemd = 1 ]; then
  systemd_user=1
fi
if [ $systemd_user = 1 ]; then
  systemctl --user daemon-reload
  systemctl --user enable zavorori.service >/dev/null
  systemctl --user restart zavorori.service
  wait_for_cert || { echo "install.sh: the service made no certificate; see journalctl --user -u zavorori" >&2; exit 1; }
  echo "started: systemctl --user status zavorori"
elif [ ! -s "$cert" ]; then
  (cd "$config" && XDG_CONFIG_HOME=$config_home exec "$bin/zavorori" >/dev/null 2>&1) &
  pid=$!
  made=0
  wait_for_cert $pid && made=1
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  [ $made = 1 ] || { echo "install.sh: $bin/zavorori made no certificate in $config" >&2; exit 1; }
fi

"$bin/zavorori-trust" "$cert"

# Quoted for a desktop entry's Exec line.
desktop_quote() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//\$/\\\$}; s=${s//\`/\\\`}
  printf '"%s"' "$s"
}

if [ $has_systemd = 0 ]; then
  # No systemd user instance (a desktop without it, a container): the
  # desktop session's autostart starts the service at the next login.
  mkdir -p "$autostart"
  cat > "$autostart/.zavorori.desktop.new" <<EOF
[Desktop Entry]
Type=Application
Name=ZAVorori
Comment=Local signing service (secure WebSockets on localhost)
Exec=env $(desktop_quote "XDG_CONFIG_HOME=$config_home") $(desktop_quote "$bin/zavorori")
Path=$config
Terminal=false
NoDisplay=true
X-GNOME-Autostart-enabled=true
EOF
  chmod 644 "$autostart/.zavorori.desktop.new"
  mv -f "$autostart/.zavorori.desktop.new" "$autostart/zavorori.desktop"
  echo "No systemd user instance here: the desktop starts the service at login ($autostart/zavorori.desktop)."
  echo "Start it now, in the background (zavorori-uninstall stops it):"
  echo "    XDG_CONFIG_HOME='$config_home' '$bin/zavorori' --daemon"
elif [ $start = 0 ]; then
  echo "Not started (--no-start): systemctl --user enable --now zavorori"
fi
case ":$PATH:" in *":$bin:"*) ;; *) echo "Note: $bin is not on your PATH." ;; esac
echo "Check: $bin/zavorori --doctor (or https://localhost:9991/, which says \"ZAVorori is ready\")."
echo "Remove it again: $bin/zavorori-uninstall"
