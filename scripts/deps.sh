#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need
# (Debian's own Chromium and Firefox ESR for the browser tests: no tool
# downloads a browser; p11-kit's proxy, the default card module; lintian
# for the package test).
# Safe to run again: only missing packages are installed.
#   scripts/deps.sh            what building, running and the tests need
#   scripts/deps.sh fuzz       also clang and its libFuzzer runtime
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libpoco-dev libssl-dev openssl
  libxerces-c-dev libxml-security-c-dev
  libp11-kit-dev
  libgtest-dev libgmock-dev
  softhsm2 opensc xmlsec1 p11-kit-modules
  python3 chromium firefox-esr libnss3-tools gnutls-bin
  lintian
)
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

# node and npm check the JavaScript client (scripts/client-test.sh); a node
# from elsewhere does as well as Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
