#!/usr/bin/env bash
# The demo (scripts/run.sh --demo builds first): a demo key store and a
# SoftHSM token as the card, made once in build/demo (never your key store),
# the service on port 9992 with them, web/ served on http://127.0.0.1:8800/,
# and the service's certificate trusted for your browsers (scripts/trust.sh).
# Ctrl-C stops it all. ZAV_DEMO_PORT and ZAV_DEMO_PAGE_PORT choose the ports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ -x build/zavorori ] || { echo "demo.sh: build/zavorori is missing; scripts/run.sh --demo builds it" >&2; exit 1; }

demo=$root/build/demo
service_port=${ZAV_DEMO_PORT:-9992}
page_port=${ZAV_DEMO_PAGE_PORT:-8800}
cert=${XDG_CONFIG_HOME:-$HOME/.config}/zavorori/localhost-cert.pem

bash scripts/demo-keys.sh "$demo/keys"
mkdir -p "$demo/bin" "$demo/work"
# The service reads the settings next to the name it was started as.
ln -sfn "$root/build/zavorori" "$demo/bin/zavorori"
cat > "$demo/bin/zavorori.properties" <<PROPS
WebSocketServer.port = $service_port
Card.moduleFolder = /usr/lib/softhsm/
Card.moduleName = libsofthsm2.so
KeyStore.folder = $demo/keys/morvessa
PROPS

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

(cd "$demo/work" && SOFTHSM2_CONF=$demo/keys/softhsm2.conf exec "$demo/bin/zavorori" >"$demo/service.log" 2>&1) &
service=$!
pids+=("$service")
for _ in $(seq 1 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; then break; fi
  if ! kill -0 "$service" 2>/dev/null; then
    echo "demo.sh: the service did not start:" >&2; cat "$demo/service.log" >&2; exit 1
  fi
  sleep 0.1
done

bash scripts/trust.sh "$cert"

python3 -m http.server --bind 127.0.0.1 --directory web "$page_port" >"$demo/pages.log" 2>&1 &
pids+=($!)

url="http://127.0.0.1:$page_port/demo.html?port=$service_port&demo"
cat <<MSG

The demo is running. Open this page in Chromium, Chrome or Firefox:

    $url

(Restart a browser that was already open, so that it reads the new trust.)
Service output: $demo/service.log. Ctrl-C stops the demo.
MSG
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
  xdg-open "$url" >/dev/null 2>&1 || true
fi
wait "$service"
