#!/usr/bin/env bash
# What peers that keep the service waiting cost everyone else.
#
#   bench/waiting_bench.sh [build folder, default build] [seconds, default 30] [scenario...]
#
# Each scenario starts a service of its own from the build folder (127.0.0.1
# only) and holds, for SECONDS, connections that keep it waiting, each
# reopened as soon as the service drops it (zav_flood):
#   leak64      a page (Origin http://localhost:8000) with 64 WebSockets that say nothing
#   leak255     the same page with 255 of them, all Chromium lets one page open
#   nonreaders  16 clients that each send an echo request of 1 MiB whose answer
#               is 2 MiB, and never read it
#   nonreaders-listing
#               16 clients that each ask for a partner listing of 4 MB and
#               never read it (360 partners with names of 5600 characters,
#               as a page can import them); making such a listing costs the
#               service far more than holding it
#   silent1000  1000 TCP connections that send nothing
# (all but nonreaders-listing when none is named). Meanwhile a local program asks for an echo
# every 100 ms, each on a new TLS WebSocket connection (zav_bench). Prints
# per scenario the echoes' latency (p50, p99, max, how many over 1 s), what
# the service did with the waiting connections (closed after how long,
# refused with 503), the log lines that say why, and the service's resident
# memory: its peak (VmHWM) and at the end.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
seconds=${2:-30}
scenarios=("${@:3}")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(leak64 leak255 nonreaders silent1000)
bench_setup "${1:-build}" zav_flood

logging=("logging.loggers.root.channel = console" "logging.loggers.root.level = warning"
  "logging.channels.console.class = ConsoleChannel")

# A partner file whose listing is 4 MB: 360 partners whose names are 5600
# characters long (more than the 64 a name should have, as a page can import).
partner_store() {
  mkdir -p "$work/store"
  python3 -W ignore - "$work/partners.pem" <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
now = datetime.datetime.now(datetime.timezone.utc)
ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Bench Root")])
def cert(subject, serial, ca):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_name).public_key(key.public_key())
         .serial_number(serial).not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        b = b.add_extension(x509.KeyUsage(True, True, False, True, False, False, False, False, False), critical=True)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)
with open(sys.argv[1], "wb") as out:
    out.write(cert(ca_name, 1, True))
    for i in range(360):
        name = x509.NameAttribute(NameOID.COMMON_NAME, "partner %03d " % i + "x" * 5600, _validate=False)
        out.write(cert(x509.Name([name]), 1000 + i, False))
PY
  openssl pkcs12 -export -nokeys -in "$work/partners.pem" -passout pass: -out "$work/store/TP.pfx"
}

memory() { awk -v key="$2:" '$1 == key { printf "%.1f MB", $2 / 1024 }' "/proc/$1/status"; }

run() {  # run NAME FLOOD-OPTIONS...
  local name=$1 dir="$work/$1" extra=()
  shift
  [ "$name" = nonreaders-listing ] && extra=("KeyStore.folder = $work/store")
  bench_service "$dir" "${logging[@]}" "${extra[@]}"
  local pid=$bench_pid port=$bench_port
  "$build/bench/zav_flood" --port "$port" --seconds "$seconds" "$@" >"$dir/flood.txt" &
  local flood=$!
  bench_track "$flood"
  sleep 2
  "$build/bench/zav_bench" --port "$port" --path /ws/echo -n $(((seconds - 4) * 10)) -c 1 --interval 100 \
    --timeout 30 --expect '"success":true' >"$dir/echo.txt" || true
  bench_wait "$flood"
  echo "== $name: $*"
  grep -E '^(answered|latency|over 1 s|first error)' "$dir/echo.txt" | sed 's/^/echo  /'
  sed 's/^/flood /' "$dir/flood.txt"
  echo "log   $(grep -c 'closed:' "$dir/service.log" || true) connections closed with a reason, e.g.: $(grep -m1 -o 'closed: .*' "$dir/service.log" || echo -)"
  echo "log   $(grep -c 'refused: ' "$dir/service.log" || true) refused, e.g.: $(grep -m1 -o 'refused: .*' "$dir/service.log" || echo -)"
  echo "RSS   peak $(memory "$pid" VmHWM), at the end $(memory "$pid" VmRSS)"
  bench_stop "$pid"
}

for scenario in "${scenarios[@]}"; do
  case $scenario in
    leak64) run leak64 --kind session -c 64 --origin http://localhost:8000 ;;
    leak255) run leak255 --kind session -c 255 --origin http://localhost:8000 ;;
    nonreaders)
      # {"p":"//...//"}: 1 MiB, every "/" of it answered as "\/"
      { printf '{"p":"'; head -c $((1024 * 1024 - 8)) /dev/zero | tr '\0' /; printf '"}'; } >"$work/slashes.json"
      run nonreaders --kind nonreader -c 16 --path /ws/echo --message-file "$work/slashes.json"
      ;;
    nonreaders-listing)
      [ -f "$work/store/TP.pfx" ] || partner_store
      printf '{"type":"0"}' >"$work/listing.json"
      run nonreaders-listing --kind nonreader -c 16 --path /ws/listTpCert --message-file "$work/listing.json"
      ;;
    silent1000) run silent1000 --kind tcp -c 1000 ;;
    *) echo "unknown scenario: $scenario" >&2; exit 2 ;;
  esac
done
