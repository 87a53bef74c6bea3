#!/usr/bin/env bash
# Benchmarks the HTTPS server of lib/http against nginx (one worker) on loopback, both serving
# the same small no-store HTML page with the same ECDSA P-256 certificate:
#   - HTTP/1.1 keep-alive requests/s (wrk),
#   - HTTP/2 requests/s (h2load),
#   - full TLS handshakes/s (wrk sending "Connection: close": a new connection and a full
#     handshake for every request),
#   - idle and peak resident memory.
# Prints each figure and its ratio to nginx's. Not run by the tests. Every run is bounded
# (SECONDS_PER_RUN, default 5); only the processes this script starts are stopped, by pid.
#
#   bench/http/run.sh            (extra cmake arguments in BENCH_CMAKE_ARGS)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
secs=${SECONDS_PER_RUN:-5}
build=${BENCH_BUILD_DIR:-$root/build/bench-http}

need() {  # need <command> <debian package>
  command -v "$1" >/dev/null 2>&1 && return
  echo "== installing $2"
  apt-get install -y --no-install-recommends "$2" >/dev/null || {
    apt-get update >/dev/null && apt-get install -y --no-install-recommends "$2" >/dev/null
  }
}
need nginx nginx
need wrk wrk
need h2load nghttp2-client
need openssl openssl
need python3 python3

echo "== building http_bench_server (release)"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF \
  ${BENCH_CMAKE_ARGS:-} >/dev/null
ninja -C "$build" -j2 http_bench_server >/dev/null
server_bin=$build/bench/http/http_bench_server

tmp=$(mktemp -d /tmp/vantor-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

page='<!doctype html><html><head><meta charset="utf-8"><title>Vantor</title></head><body><main><p>Ready. Sign in from the OPNsense login page.</p></main></body></html>'
nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = / {
      add_header Cache-Control no-store;
      default_type "text/html; charset=utf-8";
      return 200 '$page\n';
    }
  }
}
EOF

# Resident memory of a process and its children, in KiB: field is VmRSS or VmHWM.
mem() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk -v f="$2:" '$1 == f {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}

wait_http() {  # wait_http <port>
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$1/" && return
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

start_ours() {  # start_ours <io threads>; sets port and pid
  "$server_bin" 127.0.0.1:0 "$tmp/cert.pem" "$tmp/key.pem" "$1" >"$tmp/ours.out" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    port=$(awk '/^listening/ {print $2}' "$tmp/ours.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  wait_http "$port"
}

start_nginx() {
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  pid=$!
  pids+=("$pid")
  port=$nginx_port
  wait_http "$port"
}

stop() {  # stop <pid>
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# measure <name>: runs every load against $port and $pid; sets r_<figure>_<name>.
measure() {
  local name=$1 url="https://127.0.0.1:$port/"
  sleep 1
  eval "r_idle_$name=$(mem "$pid" VmRSS)"
  local h1 h2 hs
  h1=$(wrk -t1 -c32 -d"${secs}s" "$url" | awk '/^Requests\/sec/ {print $2}')
  h2=$(h2load -c16 -m10 -D "$secs" "$url" 2>/dev/null | awk '/^finished in/ {print $4}')
  hs=$(wrk -t1 -c32 -d"${secs}s" -H "Connection: close" "$url" | awk '/^Requests\/sec/ {print $2}')
  eval "r_h1_$name=$h1 r_h2_$name=$h2 r_hs_$name=$hs r_peak_$name=$(mem "$pid" VmHWM)"
}

echo "== nginx, one worker"
start_nginx
measure nginx
stop "$pid"

echo "== lib/http, default I/O threads"
start_ours 0
measure ours
stop "$pid"

echo "== lib/http, one I/O thread"
start_ours 1
measure ours1
stop "$pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() {  # row <label> <figure> <unit>
  local n o o1
  n=$(eval echo "\$r_$2_nginx") o=$(eval echo "\$r_$2_ours") o1=$(eval echo "\$r_$2_ours1")
  printf "%-28s %12.0f %12.0f %12.0f %8s %8s   %s\n" "$1" "$n" "$o" "$o1" "$(ratio "$o" "$n")" \
    "$(ratio "$o1" "$n")" "$3"
}
echo
printf "%-28s %12s %12s %12s %8s %8s\n" "" nginx lib/http "1 I/O thr" ratio "ratio 1"
row "HTTP/1.1 keep-alive" h1 "requests/s"
row "HTTP/2" h2 "requests/s"
row "full TLS handshakes" hs "handshakes/s"
row "idle RSS" idle "KiB"
row "peak RSS" peak "KiB"
