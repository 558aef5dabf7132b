#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it with apt-get,
# runs the browser suite against the installed service as a user starts it
# (a throw-away home folder, a port of its own, zavorori-trust), then removes
# the package and checks that its files are gone. Needs root (apt-get).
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
  /usr/bin/zavorori /usr/bin/zavorori-trust
  /etc/zavorori/zavorori.properties
  /usr/lib/systemd/user/zavorori.service
  /usr/share/zavorori/zavorori.js /usr/share/zavorori/zavorori.d.ts
  /usr/share/zavorori/demo.html /usr/share/zavorori/demo.js
  /usr/share/man/man1/zavorori.1.gz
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

DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$deb" >/dev/null
installed=1
check "the package installs its files" present

# A user who has nothing of the service yet: settings only in their own folder.
check "the browser suite passes against the installed service" \
  env -u XDG_CONFIG_HOME python3 tests/browser/browser_test.py --zavorori /usr/bin/zavorori \
  --installed /usr/bin/zavorori-trust --time-limit 300

DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 remove -y -qq zavorori >/dev/null
conffile=/etc/zavorori/zavorori.properties
check "removing takes every file but the settings" absent "${files[@]/$conffile/}" /usr/share/zavorori
check "removing keeps the machine's settings (a conffile)" test -f "$conffile"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 purge -y -qq zavorori >/dev/null
installed=0
check "purging takes the settings" absent "$conffile" /etc/zavorori

echo "package test: $passed passed, $failed failed"
[ $failed = 0 ]
