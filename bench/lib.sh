# shellcheck shell=bash
# Shell pieces shared by bench/http/run.sh and bench/figures.sh (sourced, not run): tools, the
# release build of the bench programs, a scratch folder with a P-256 certificate, nginx with one
# worker, the lib/http bench server, loads (wrk, h2load), resident memory, medians and ratios.
# Every process started here is recorded in bench_pids and stopped by its pid on exit; every wait
# is bounded.
#
# Expects set -euo pipefail. Sets bench_root (the checkout) and bench_tmp (removed on exit).

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=${BENCH_BUILD_DIR:-$bench_root/build/bench}
bench_pids=()
bench_tmp=$(mktemp -d /tmp/vantor-bench.XXXXXX)

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT

bench_need() {  # bench_need <command> <debian package>
  command -v "$1" >/dev/null 2>&1 && return
  echo "== installing $2" >&2
  apt-get install -y --no-install-recommends "$2" >/dev/null || {
    apt-get update >/dev/null && apt-get install -y --no-install-recommends "$2" >/dev/null
  }
}

bench_tools() {
  bench_need nginx nginx
  bench_need wrk wrk
  bench_need h2load nghttp2-client
  bench_need openssl openssl
  bench_need python3 python3
  bench_need curl curl
}

# bench_compile <targets...>: a Release build of the targets in $bench_build (two jobs: the
# machine's cores are shared). Extra cmake arguments come from BENCH_CMAKE_ARGS.
bench_compile() {
  echo "== building $* (release, $bench_build)" >&2
  export CCACHE_BASEDIR=$bench_root  # cache hits across checkouts in other folders
  # shellcheck disable=SC2086
  cmake -S "$bench_root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    ${BENCH_CMAKE_ARGS:-} >/dev/null
  ninja -C "$bench_build" -j2 "$@" >/dev/null
}

# A P-256 certificate for 127.0.0.1 and localhost in $bench_tmp/cert.pem and key.pem.
bench_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" 2>/dev/null
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_page='<!doctype html><html><head><meta charset="utf-8"><title>Vantor</title></head><body><main><p>Ready. Sign in from the OPNsense login page.</p></main></body></html>'

# bench_wait_https <port>: until GET / answers 200 over TLS (at most 10 s).
bench_wait_https() {
  local code
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$bench_tmp/cert.pem" \
      "https://localhost:$1/" --connect-to "localhost:$1:127.0.0.1:$1" || true)
    [ "$code" = 200 ] && return
    sleep 0.1
  done
  echo "server on port $1 did not answer GET / with 200" >&2
  exit 1
}

# bench_start_nginx: one worker, the same page and certificate; sets port and pid.
bench_start_nginx() {
  local dir=$bench_tmp/nginx
  port=$(bench_free_port)
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $bench_tmp/cert.pem;
    ssl_certificate_key $bench_tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = / {
      add_header Cache-Control no-store;
      default_type "text/html; charset=utf-8";
      return 200 '$bench_page\n';
    }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  pid=$!
  bench_pids+=("$pid")
  bench_wait_https "$port"
}

# bench_start_port_printer <log> <program> <args...>: starts a program that prints
# "<word> <port>" first on standard output (http_bench_server, bench_service); sets port, pid.
bench_start_port_printer() {
  local log=$1
  shift
  "$@" >"$log" 2>/dev/null &
  pid=$!
  bench_pids+=("$pid")
  port=
  for _ in $(seq 200); do
    port=$(awk 'NR == 1 && ($1 == "listening" || $1 == "port") {print $2}' "$log")
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "$1 did not report its port" >&2
    exit 1
  fi
  bench_wait_https "$port"
}

# bench_start_ours <io threads>: lib/http's server with the ready page; sets port and pid.
bench_start_ours() {
  bench_start_port_printer "$bench_tmp/ours.$1.out" "$bench_build/bench/http_bench_server" \
    127.0.0.1:0 "$bench_tmp/cert.pem" "$bench_tmp/key.pem" "$1"
}

bench_stop() {  # bench_stop <pid>
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# bench_mem <pid> <VmRSS|VmHWM>: resident memory of a process and its children, in KiB.
bench_mem() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk -v f="$2:" '$1 == f {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}

# Loads against https://127.0.0.1:<port>/ for <seconds>; each prints "<per second> <count>"
# (requests, or handshakes), or fails when any answer was not 2xx or a socket error occurred.
bench_wrk() {  # bench_wrk <port> <seconds> [wrk arguments...]
  local port=$1 secs=$2 out
  shift 2
  out=$(wrk -t1 -c32 -d"${secs}s" "$@" "https://127.0.0.1:$port/")
  if grep -Eq 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk: errors or answers other than 2xx: $out" >&2
    exit 1
  fi
  awk '/requests in/ {n = $1} /^Requests\/sec/ {r = $2} END {print r, n}' <<<"$out"
}
bench_h1() { bench_wrk "$1" "$2"; }
bench_h2() {  # bench_h2 <port> <seconds>
  local out
  out=$(h2load -c16 -m10 -D "$2" "https://127.0.0.1:$1/" 2>/dev/null)
  if ! grep -Eq 'status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out" ||
    ! grep -Eq 'requests: .* 0 errored' <<<"$out"; then
    echo "h2load: failed or answers other than 2xx: $out" >&2
    exit 1
  fi
  awk '/^finished in/ {r = $4} /^requests:/ {n = $8} END {print r, n}' <<<"$out"
}
# Full handshakes with bench_handshakes (wrk and h2load resume TLS sessions when they reconnect).
bench_handshakes() {  # bench_handshakes <port> <seconds>
  "$bench_build/bench/bench_handshakes" "$1" "$bench_tmp/cert.pem" "$2" 16 |
    awk '{print $NF, $2}'
}

# bench_cpu <pid>: CPU time (user and system) of a process and its children so far, in clock
# ticks (getconf CLK_TCK a second).
bench_cpu() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    # After "pid (name) " the fields are state, ..., utime (12th) and stime (13th).
    total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# bench_median: the median of the numbers on standard input, one a line.
bench_median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_ratio() {  # bench_ratio <a> <b>: a / b with two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}
