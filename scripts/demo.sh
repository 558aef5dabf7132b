#!/usr/bin/env bash
# The demo (scripts/run.sh --demo builds first): a demo key store and a
# SoftHSM token as the card, made once in build/demo (never your key store),
# the service on port 9992 with them, web/ served on http://127.0.0.1:8800/,
# and the service's certificate trusted for your browsers (scripts/trust.sh).
# It says the demo runs only once the service answers its version and the
# page server answers; otherwise it stops both, shows why and exits 1.
# Ctrl-C stops it all.
#   ZAV_DEMO_PORT        the service's port (9992)
#   ZAV_DEMO_PAGE_PORT   the page server's port (8800)
#   ZAV_DEMO_BINARY      the service executable (build/zavorori)
#   ZAV_DEMO_DIR         where the demo keeps its keys, settings and logs (build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
binary=$(realpath -m "${ZAV_DEMO_BINARY:-build/zavorori}")
[ -x "$binary" ] || { echo "demo.sh: $binary is missing; scripts/run.sh --demo builds it" >&2; exit 1; }

demo=$(realpath -m "${ZAV_DEMO_DIR:-build/demo}")
service_port=${ZAV_DEMO_PORT:-9992}
page_port=${ZAV_DEMO_PAGE_PORT:-8800}
cert=${XDG_CONFIG_HOME:-$HOME/.config}/zavorori/localhost-cert.pem

bash scripts/demo-keys.sh "$demo/keys"
mkdir -p "$demo/bin" "$demo/work"
# The service reads the settings next to the name it was started as.
ln -sfn "$binary" "$demo/bin/zavorori"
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

# Stops the demo: says what went wrong and shows the end of the log.
give_up() {  # WHAT LOG
  echo "demo.sh: $1; the demo is stopped. The end of $2:" >&2
  tail -n 20 "$2" >&2
  exit 1
}

# Asks the service on the port for its version over a WebSocket (its own
# certificate is not checked: this only asks whether it answers).
service_answers() {
  python3 - "$service_port" <<'PY' >/dev/null 2>&1
import base64, json, os, socket, ssl, sys
port = int(sys.argv[1])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
        context.wrap_socket(raw, server_hostname="localhost") as tls:
    key = base64.b64encode(os.urandom(16)).decode()
    tls.sendall((f"GET /ws/version HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                 f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(4096)
        if not chunk:
            sys.exit(1)
        data += chunk
    if not data.startswith(b"HTTP/1.1 101"):
        sys.exit(1)
    body, mask = b"{}", os.urandom(4)
    tls.sendall(bytes([0x81, 0x80 | len(body)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(body)))
    data = data.split(b"\r\n\r\n", 1)[1]
    while len(data) < 4:
        chunk = tls.recv(4096)
        if not chunk:
            sys.exit(1)
        data += chunk
    length, start = data[1] & 0x7F, 2
    if length == 126:
        length, start = int.from_bytes(data[2:4], "big"), 4
    while len(data) < start + length:
        chunk = tls.recv(4096)
        if not chunk:
            sys.exit(1)
        data += chunk
    answer = json.loads(data[start:start + length])
    sys.exit(0 if answer.get("success") and answer.get("data", {}).get("version") else 1)
PY
}

pages_answer() {
  python3 -c 'import sys, urllib.request; sys.exit(0 if urllib.request.urlopen(sys.argv[1], timeout=5).status == 200 else 1)' \
    "http://127.0.0.1:$page_port/demo.html" >/dev/null 2>&1
}

# Waits until PID has said READY in LOG and CHECK passes; gives up when PID
# ends or after 60 s. Another program on the port could answer CHECK, so the
# line that only our process writes once it listens comes first.
wait_ready() {  # WHAT PID LOG READY CHECK
  local i
  for i in $(seq 1 600); do
    if ! kill -0 "$2" 2>/dev/null; then give_up "$1 ended at start" "$3"; fi
    if grep -q "$4" "$3" 2>/dev/null && "$5"; then return 0; fi
    sleep 0.1
  done
  give_up "$1 did not answer within 60 s" "$3"
}

(cd "$demo/work" && SOFTHSM2_CONF=$demo/keys/softhsm2.conf exec "$demo/bin/zavorori" >"$demo/service.log" 2>&1) &
service=$!
pids+=("$service")
wait_ready "the service (port $service_port)" "$service" "$demo/service.log" "ZAVorori listens on" service_answers

bash scripts/trust.sh "$cert"

python3 -u -m http.server --bind 127.0.0.1 --directory web "$page_port" >"$demo/pages.log" 2>&1 &
pages=$!
pids+=("$pages")
wait_ready "the page server (port $page_port)" "$pages" "$demo/pages.log" "Serving HTTP" pages_answer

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
