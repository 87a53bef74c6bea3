#!/usr/bin/env bash
# Benchmarks the HTTPS server of lib/http against nginx (one worker) on loopback, both serving
# the same small no-store HTML page with the same ECDSA P-256 certificate:
#   - HTTP/1.1 keep-alive requests/s (wrk),
#   - HTTP/2 requests/s (h2load),
#   - full TLS handshakes/s (bench_handshakes: a new connection, a full handshake that is never
#     resumed, and one request with "Connection: close" each),
#   - idle and peak resident memory.
# Prints each figure and its ratio to nginx's. Not run by the tests. Every run is bounded
# (SECONDS_PER_RUN, default 5); only the processes this script starts are stopped, by pid.
# bench/figures.sh measures the same loads interleaved, with medians, and the whole service.
#
#   bench/http/run.sh            (build folder BENCH_BUILD_DIR, extra cmake arguments
#                                 BENCH_CMAKE_ARGS)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"
secs=${SECONDS_PER_RUN:-5}

bench_tools
bench_compile http_bench_server bench_handshakes
bench_cert

# measure <name>: runs every load against $port and $pid; sets r_<figure>_<name>.
measure() {
  local name=$1
  sleep 1
  eval "r_idle_$name=$(bench_mem "$pid" VmRSS)"
  local h1 h2 hs
  h1=$(bench_h1 "$port" "$secs" | cut -d' ' -f1)
  h2=$(bench_h2 "$port" "$secs" | cut -d' ' -f1)
  hs=$(bench_handshakes "$port" "$secs" | cut -d' ' -f1)
  eval "r_h1_$name=$h1 r_h2_$name=$h2 r_hs_$name=$hs r_peak_$name=$(bench_mem "$pid" VmHWM)"
}

echo "== nginx, one worker"
bench_start_nginx
measure nginx
bench_stop "$pid"

echo "== lib/http, default I/O threads"
bench_start_ours 0
measure ours
bench_stop "$pid"

echo "== lib/http, one I/O thread"
bench_start_ours 1
measure ours1
bench_stop "$pid"

row() {  # row <label> <figure> <unit>
  local n o o1
  n=$(eval echo "\$r_$2_nginx") o=$(eval echo "\$r_$2_ours") o1=$(eval echo "\$r_$2_ours1")
  printf "%-28s %12.0f %12.0f %12.0f %8s %8s   %s\n" "$1" "$n" "$o" "$o1" \
    "$(bench_ratio "$o" "$n")" "$(bench_ratio "$o1" "$n")" "$3"
}
echo
printf "%-28s %12s %12s %12s %8s %8s\n" "" nginx lib/http "1 I/O thr" ratio "ratio 1"
row "HTTP/1.1 keep-alive" h1 "requests/s"
row "HTTP/2" h2 "requests/s"
row "full TLS handshakes" hs "handshakes/s"
row "idle RSS" idle "KiB"
row "peak RSS" peak "KiB"
