# shellcheck shell=bash
# What the scripts of bench/ share: the build, a throw-away folder, the
# services they start (on 127.0.0.1 only) and their removal at exit, and the
# arithmetic of their reports. A script begins with
#
#   . "$(dirname "$0")/lib.sh"
#   bench_setup "${1:-build}" [TARGET...]
#
# and from then on runs in the top folder of the source tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bench_pids=()

# bench_setup BUILD-FOLDER [TARGET...]: builds the service, the load client
# and the TARGETs in BUILD-FOLDER, known from then on as $build, and makes
# $work, a folder removed at exit together with every process started by
# bench_service or given to bench_track.
bench_setup() {
  build=$(realpath "$1")
  shift
  cmake --build "$build" --target zavorori zav_bench "$@" -j2 >/dev/null
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    kill "${bench_pids[i]}" 2>/dev/null || true
    wait "${bench_pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}

# bench_track PID: a background process, stopped at exit if still running.
bench_track() { bench_pids+=("$1"); }

bench_forget() {
  local kept=() p
  for p in "${bench_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
}

# bench_stop PID: stops a tracked process now.
bench_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  bench_forget "$1"
}

# bench_wait PID: waits for a tracked process to end by itself; its status.
bench_wait() {
  local status=0
  wait "$1" || status=$?
  bench_forget "$1"
  return "$status"
}

# bench_demo_keys: the demo key world of scripts/demo-keys.sh in $work/keys,
# its names and passwords (keys.env) read, its key store folder as $store.
bench_demo_keys() {
  bash scripts/demo-keys.sh "$work/keys" >/dev/null
  # shellcheck disable=SC1091
  . "$work/keys/keys.env"
  # shellcheck disable=SC2034  # for the script that asked
  store=$work/keys/morvessa
}

# bench_user_keys: in the current folder, a CA (ca.key, ca.pem) and a user
# it certified for signing and encipherment (user.key, user.pem), RSA-2048.
bench_user_keys() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
    -subj "/C=TW/O=ZAV Bench/CN=Bench Root" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=keyCertSign,cRLSign" 2>/dev/null
  printf 'keyUsage=digitalSignature,nonRepudiation,dataEncipherment\n' >leaf.ext
  openssl genrsa -out user.key 2048 2>/dev/null
  openssl req -new -key user.key -subj "/C=TW/O=ZAV Bench/CN=bench user" -out user.csr 2>/dev/null
  openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 1000 -days 30 -sha256 \
    -extfile leaf.ext -out user.pem 2>/dev/null
}

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_tls_identity FILE: a self-signed RSA-2048 certificate for localhost
# and its key, in one file as the service reads its VOVEDUZ.pem.
bench_tls_identity() {
  local key
  mkdir -p "$(dirname "$1")"
  key=$(mktemp "$work/tls-key.XXXXXX")
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$1" -days 2 -subj "/CN=localhost" 2>/dev/null
  cat "$key" >>"$1"
  rm -f "$key"
}

# bench_service [-c CORE] DIR [PROPERTY...]: starts the service of $build
# (or the executable ZAV_BENCH_SERVICE names, to measure another build of it
# with the same clients) from DIR/bin, whose zavorori.properties holds a free port of 127.0.0.1 and
# the PROPERTY lines, with the working folder DIR/run (a VOVEDUZ.pem put
# there is its TLS identity; without one it makes its own in DIR/home), HOME
# DIR/home and its output in DIR/service.log; with -c bound to that CPU core
# (when taskset is there). Returns once it answers an echo request, with
# $bench_port and $bench_pid set.
bench_service() {
  local core="" dir _
  if [ "$1" = -c ]; then
    core=$2
    shift 2
  fi
  dir=$1
  shift
  mkdir -p "$dir/bin" "$dir/run" "$dir/home"
  ln -sf "${ZAV_BENCH_SERVICE:-$build/zavorori}" "$dir/bin/zavorori"
  bench_port=$(bench_free_port)
  printf 'WebSocketServer.port = %s\n' "$bench_port" >"$dir/bin/zavorori.properties"
  if [ $# -gt 0 ]; then printf '%s\n' "$@" >>"$dir/bin/zavorori.properties"; fi
  (cd "$dir/run" && HOME="$dir/home" exec "$dir/bin/zavorori" >"$dir/service.log" 2>&1) &
  bench_pid=$!
  bench_track "$bench_pid"
  for _ in $(seq 1 100); do
    if "$build/bench/zav_bench" --port "$bench_port" --path /ws/echo -n 1 -c 1 --timeout 2 >/dev/null 2>&1; then
      if [ -n "$core" ] && command -v taskset >/dev/null; then taskset -a -p -c "$core" "$bench_pid" >/dev/null; fi
      return 0
    fi
    kill -0 "$bench_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start:" >&2
  cat "$dir/service.log" >&2
  exit 1
}

# bench_cpu_ticks PID: the process's user + system time so far, in clock ticks.
bench_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# bench_ms_per TICKS COUNT: TICKS of CPU time per one of COUNT, in ms.
bench_ms_per() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n="$2" 'BEGIN { printf "%.3f", t * 1000 / hz / n }'
}

# bench_measure PID PORT PATH MESSAGE-FILE REQUESTS CLIENTS: one warm-up
# request, not counted, then REQUESTS over CLIENTS connections (each request
# a new one); prints "p50 p99 cpu", the latencies in ms and the service's
# CPU ms per request.
bench_measure() {
  local pid=$1 port=$2 path=$3 message=$4 requests=$5 clients=$6 before after out
  "$build/bench/zav_bench" --port "$port" --path "$path" --message-file "$message" -n 1 -c 1 \
    --expect '"success":true' >/dev/null
  before=$(bench_cpu_ticks "$pid")
  out=$("$build/bench/zav_bench" --port "$port" --path "$path" --message-file "$message" -n "$requests" \
    -c "$clients" --expect '"success":true') || {
    echo "$out" >&2
    exit 1
  }
  after=$(bench_cpu_ticks "$pid")
  awk -v cpu="$(bench_ms_per $((after - before)) "$requests")" \
    '/^latency/ {p50 = $4; p99 = $6} END {printf "%s %s %s\n", p50, p99, cpu}' <<<"$out"
}

# bench_pinned PORT ARGS...: the load client on core 0 (the services run on
# core 1), against PORT.
bench_pinned() { taskset -c 0 "$build/bench/zav_bench" --port "$1" "${@:2}"; }

# bench_sign_cpu PID PORT MESSAGE REQUESTS CLIENTS: REQUESTS key-file
# /ws/sign requests with MESSAGE over CLIENTS connections from core 0; prints
# the service's CPU ms per request. Stops the script when a request fails.
bench_sign_cpu() {
  local pid=$1 port=$2 message=$3 requests=$4 clients=$5 before out
  before=$(bench_cpu_ticks "$pid")
  out=$(bench_pinned "$port" --path /ws/sign --message "$message" -n "$requests" -c "$clients" \
    --expect '"success":true') || {
    echo "$out" >&2
    echo "port $port: requests failed" >&2
    exit 1
  }
  bench_ms_per $(($(bench_cpu_ticks "$pid") - before)) "$requests"
}

# bench_median: the median of the numbers on standard input, one a line.
bench_median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
