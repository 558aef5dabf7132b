#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks it with lintian,
# installs it with apt-get, runs the browser suite against the installed
# service as a user starts it (a throw-away home folder, a port of its own,
# zavorori-trust), tries the desktop autostart entry, then removes the package
# (which stops the running service) and checks that its files are gone.
# Needs root (apt-get).
#   scripts/package-test.sh [BUILD]     default build-test (scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-test}")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if dpkg-query -W -f='${Status}' zavorori 2>/dev/null | grep -q "install ok installed"; then
  echo "package-test.sh: zavorori is installed on this machine already; remove it first" >&2
  exit 1
fi

cmake --build "$build" --target zavorori zavorori_manpage -j"$(nproc)" >/dev/null
out=$(mktemp -d)
installed=0
cleanup() {
  # A run that stopped half-way leaves no package behind for the next one.
  if [ $installed = 1 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 purge -y -qq zavorori >/dev/null 2>&1 || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/zavorori_*_amd64.deb)
echo "built $(basename "$deb"): depends on $(dpkg-deb -f "$deb" Depends)"

files=(
  /usr/bin/zavorori /usr/bin/zavorori-trust /usr/lib/zavorori/zav_xml.so
  /etc/zavorori/zavorori.properties
  /etc/xdg/autostart/zavorori.desktop
  /usr/lib/systemd/user/zavorori.service
  /usr/share/doc/zavorori/copyright /usr/share/doc/zavorori/changelog.gz
  /usr/share/zavorori/zavorori.js /usr/share/zavorori/zavorori.d.ts
  /usr/share/zavorori/demo.html /usr/share/zavorori/demo.js
  /usr/share/man/man1/zavorori.1.gz /usr/share/man/man1/zavorori-trust.1.gz
)
passed=0
failed=0
check() {  # WHAT, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "[   OK ] $what"; passed=$((passed + 1)); else echo "[ FAIL ] $what"; failed=$((failed + 1)); fi
}
present() { local f; for f in "${files[@]}"; do [ -e "$f" ] || { echo "missing: $f"; return 1; }; done; }
absent() { local f; for f in "$@"; do [ ! -e "$f" ] || { echo "left behind: $f"; return 1; }; done; }

# lintian's errors (its warnings are shown, not judged).
lintian_errors() {
  local said
  said=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  [ -n "$said" ] && printf '%s\n' "$said" | sed 's/^/  lintian: /'
  ! printf '%s\n' "$said" | grep -q '^E:'
}
check "lintian finds no error in the package" lintian_errors

DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$deb" >/dev/null
installed=1
check "the package installs its files" present

# A user who has nothing of the service yet: settings only in their own folder.
check "the browser suite passes against the installed service" \
  env -u XDG_CONFIG_HOME python3 tests/browser/browser_test.py --zavorori /usr/bin/zavorori \
  --installed /usr/bin/zavorori-trust --time-limit 300

# The desktop's autostart entry, for a user of its own on a port of its own.
desktop=$(mktemp -d -p "$out")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p -m 700 "$desktop/.config/zavorori" "$desktop/run/systemd"
echo "WebSocketServer.port = $port" >"$desktop/.config/zavorori/zavorori.properties"
as_desktop_user() { env -i HOME="$desktop" XDG_RUNTIME_DIR="$desktop/run" PATH=/usr/bin:/bin "$@"; }
read -ra entry <<<"$(sed -n 's/^Exec=//p' /etc/xdg/autostart/zavorori.desktop)"
check "the autostart entry runs the installed service with --autostart" test "${entry[*]}" = "/usr/bin/zavorori --autostart"
# systemd's user instance (its socket) with the unit enabled: the entry stands aside.
: >"$desktop/run/systemd/private"
mkdir -p "$desktop/.config/systemd/user/default.target.wants"
ln -s /usr/lib/systemd/user/zavorori.service "$desktop/.config/systemd/user/default.target.wants/"
stands_aside() { as_desktop_user "${entry[@]}" | grep -q "Not started by the autostart entry"; }
check "the autostart entry stands aside where systemd starts the enabled unit" stands_aside
rm -f "$desktop/run/systemd/private"
as_desktop_user "${entry[@]}" >"$desktop/service.log" 2>&1 &
service_pid=$!
listens() {
  local i
  for i in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 $service_pid 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
check "the autostart entry starts the service where no systemd user instance runs" listens

conffile=/etc/zavorori/zavorori.properties
autostart=/etc/xdg/autostart/zavorori.desktop
removal=$(DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 remove -y -qq zavorori 2>&1)
printf '%s\n' "$removal" | sed 's/^/  apt-get: /'
stopped() { ! readlink "/proc/$service_pid/exe" >/dev/null 2>&1; }
check "removing stops the running service" stopped
wait $service_pid 2>/dev/null || true
check "removing says how to take the browsers' trust away" grep -q "certutil -D -d sql:" <<<"$removal"
gone=()
for f in "${files[@]}"; do [ "$f" = "$conffile" ] || [ "$f" = "$autostart" ] || gone+=("$f"); done
check "removing takes every file but the conffiles" absent "${gone[@]}" /usr/share/zavorori
check "removing keeps the machine's settings and autostart entry (conffiles)" test -f "$conffile" -a -f "$autostart"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 purge -y -qq zavorori >/dev/null
installed=0
check "purging takes the settings and the autostart entry" absent "$conffile" /etc/zavorori "$autostart"

echo "package test: $passed passed, $failed failed"
[ $failed = 0 ]
