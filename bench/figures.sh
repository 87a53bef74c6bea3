#!/usr/bin/env bash
# The service's figures, measured side by side in one run on loopback. The machine may be shared
# and noisy, so the runs of each pair are interleaved and the median of several short runs is
# reported:
#   1. HTTP/1.1 keep-alive requests/s (wrk), HTTP/2 requests/s (h2load) and full TLS
#      handshakes/s (bench_handshakes: never resumed, one HTTP/1.1 request with "Connection:
#      close" each; the handshake itself is the same under HTTP/2 but for ALPN) of nginx (one
#      worker), of lib/http's server
#      alone (one I/O thread) and of the whole service (its routes, request log and default
#      threads), all with the same P-256 certificate and a page of the same size class;
#   2. the service's CPU time per whole sign-in (bench_signins: the service in its own process,
#      the stand-in relay and Google and the browsers in another) against the floor: the sum of
#      the cryptographic operations one sign-in needs, each timed by bench_crypto;
#   3. resident memory idle and holding CONNECTIONS idle TLS connections (the service accepts
#      at most 256 at a time and closes the rest at once; nginx for comparison);
#   4. the time from the spawn of the service to "listening" and to its first answer;
#   5. the size of vantor-opnsense (release), as built and stripped.
# Not run by the tests. Every run is bounded; only the processes started here are stopped, by
# pid. Knobs (environment): ROUNDS (5) and SECONDS_PER_RUN (3) for 1, SIGNINS (100) per round
# and SIGNIN_ROUNDS (5) for 2, CONNECTIONS (1000) for 3, STARTUPS (10) for 4; BENCH_BUILD_DIR,
# BENCH_CMAKE_ARGS for the build.
#
#   bench/figures.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-5}
secs=${SECONDS_PER_RUN:-3}
signins=${SIGNINS:-100}
signin_rounds=${SIGNIN_ROUNDS:-5}
connections=${CONNECTIONS:-1000}
startups=${STARTUPS:-10}

bench_tools
bench_compile http_bench_server bench_handshakes bench_service bench_signins bench_crypto vantor-opnsense
bin=$bench_build/bench

echo "== machine"
echo "date:      $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "system:    $(uname -srm), $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "cpu:       $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores"
echo "memory:    $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "load:      $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
echo "tools:     $(nginx -v 2>&1 | sed 's/^nginx version: //'), $(openssl version | cut -d' ' -f1-2)," \
  "$(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2), h2load $(h2load --version | awk '{print $NF}')"
echo "open files: $(ulimit -n)"

bench_cert
declare -A pids ports
bench_start_nginx
pids[nginx]=$pid ports[nginx]=$port
bench_start_ours 1
pids[ours]=$pid ports[ours]=$port
"$bin/bench_signins" root "$bench_tmp/fw" "$bench_tmp/cert.pem" "$bench_tmp/key.pem"
bench_start_port_printer "$bench_tmp/service.out" "$bin/bench_service" "$bench_tmp/fw" 127.0.0.1:0
pids[service]=$pid ports[service]=$port
servers=(nginx ours service)
declare -A label=([nginx]="nginx (1 worker)" [ours]="lib/http (1 I/O thread)"
  [service]="service")

# --- 3. memory, idle and with many idle TLS connections (before any load) ---------------------
cat >"$bench_tmp/hold.py" <<'EOF'
# Opens n TLS connections (verified against the certificate) to 127.0.0.1:port, reports how many
# were accepted (trying for at most 60 s) and how many are still open a second later, then holds
# them for at most 60 s.
import resource, socket, ssl, sys, time
port, n, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
ctx = ssl.create_default_context(cafile=ca)
conns, deadline = [], time.monotonic() + 60
for _ in range(n):
    if time.monotonic() > deadline:
        break
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        conns.append(ctx.wrap_socket(s, server_hostname="localhost"))
    except (OSError, ssl.SSLError):
        pass
time.sleep(1)
alive = 0
for c in conns:
    c.setblocking(False)
    try:
        alive += c.recv(1) != b""
    except ssl.SSLWantReadError:
        alive += 1
    except (OSError, ssl.SSLError):
        pass
print(f"handshakes {len(conns)} open {alive}", flush=True)
time.sleep(60)
EOF
declare -A idle held open_conns
for s in "${servers[@]}"; do
  idle[$s]=$(bench_mem "${pids[$s]}" VmRSS)
  python3 "$bench_tmp/hold.py" "${ports[$s]}" "$connections" "$bench_tmp/cert.pem" >"$bench_tmp/hold.$s" &
  hold=$!
  bench_pids+=("$hold")
  for _ in $(seq 1200); do
    grep -q '^handshakes' "$bench_tmp/hold.$s" && break
    sleep 0.1
  done
  held[$s]=$(bench_mem "${pids[$s]}" VmRSS)
  open_conns[$s]=$(awk '{print $4 " of " $2 " handshakes"}' "$bench_tmp/hold.$s")
  bench_stop "$hold"
  sleep 1
done

# --- 1. throughput, interleaved ------------------------------------------------------------------
loads=(h1 h2 handshakes)
declare -A unit=([h1]="requests/s" [h2]="requests/s" [handshakes]="handshakes/s")
declare -A what=([h1]="HTTP/1.1 keep-alive" [h2]="HTTP/2" [handshakes]="full TLS handshakes")
ticks=$(getconf CLK_TCK)
echo "== 1. throughput: $rounds rounds of ${secs}s per load and server, interleaved"
for r in $(seq "$rounds"); do
  for l in "${loads[@]}"; do
    for s in "${servers[@]}"; do
      c0=$(bench_cpu "${pids[$s]}")
      read -r rate count < <("bench_$l" "${ports[$s]}" "$secs")
      c1=$(bench_cpu "${pids[$s]}")
      echo "$rate" >>"$bench_tmp/r.$l.$s"
      awk -v d=$((c1 - c0)) -v n="$count" -v t="$ticks" 'BEGIN { print d * 1e6 / t / n }' \
        >>"$bench_tmp/c.$l.$s"
    done
  done
  echo "round $r done" >&2
done
declare -A peak
for s in "${servers[@]}"; do peak[$s]=$(bench_mem "${pids[$s]}" VmHWM); done
for s in "${servers[@]}"; do bench_stop "${pids[$s]}"; done

# --- 2. CPU per sign-in against the cryptographic floor, interleaved -----------------------------
cat >"$bench_tmp/floor.py" <<'EOF'
# Reads bench_crypto JSON files (one per round): per operation the median time in microseconds
# (thread CPU of the server for the handshake, CPU time for the rest) and its count per sign-in;
# prints them, then the floor of each round (sum of time x count) and its median.
import json, statistics, sys
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
times, counts, floors = {}, {}, []
for path in sys.argv[1:]:
    floor = 0.0
    for b in json.load(open(path))["benchmarks"]:
        name = b["name"].split("/")[0]
        t = (b["real_time"] if "manual_time" in b["name"] else b["cpu_time"]) * scale[b["time_unit"]]
        times.setdefault(name, []).append(t)
        counts[name] = b.get("per_signin", 0)
        floor += t * counts[name]
    floors.append(floor)
for name, ts in times.items():
    print(f"op {name} {statistics.median(ts):.2f} {counts[name]:g}")
print("floor " + " ".join(f"{f:.1f}" for f in floors) + f" median {statistics.median(floors):.1f}")
EOF
echo "== 2. sign-ins: $signin_rounds rounds of $signins, each round followed by the floor"
for r in $(seq "$signin_rounds"); do
  "$bin/bench_signins" signins "$bin/bench_service" "$signins" 1 |
    awk '/^signin median/ {print}' >>"$bench_tmp/signins"
  "$bin/bench_crypto" --benchmark_min_time=0.2 --benchmark_format=json \
    >"$bench_tmp/crypto.$r.json" 2>/dev/null
  echo "round $r done" >&2
done
python3 "$bench_tmp/floor.py" "$bench_tmp"/crypto.*.json >"$bench_tmp/floor"

# --- 4. start-up ---------------------------------------------------------------------------------
echo "== 4. start-up: $startups runs"
"$bin/bench_signins" startup "$bin/bench_service" "$startups" >"$bench_tmp/startup"

# --- 5. size -------------------------------------------------------------------------------------
exe=$bench_build/integrations/opnsense/vantor-opnsense
strip -o "$bench_tmp/vantor-opnsense.stripped" "$exe"

# --- report --------------------------------------------------------------------------------------
field() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k {print $2}'; }
echo
echo "1. throughput and the server's CPU time per request or handshake (median of $rounds runs"
echo "   of ${secs}s; ratio = value / nginx's; CPU from /proc, in clock ticks of 1/$ticks s)"
printf "   %-22s %16s %24s %12s %9s %9s\n" "" "${label[nginx]}" "${label[ours]}" \
  "${label[service]}" "lib/http" "service"
for l in "${loads[@]}"; do
  declare -A m=() c=()
  for s in "${servers[@]}"; do
    m[$s]=$(bench_median <"$bench_tmp/r.$l.$s")
    c[$s]=$(bench_median <"$bench_tmp/c.$l.$s")
  done
  printf "   %-22s %16.0f %24.0f %12.0f %9s %9s   %s\n" "${what[$l]}" "${m[nginx]}" "${m[ours]}" \
    "${m[service]}" "$(bench_ratio "${m[ours]}" "${m[nginx]}")" \
    "$(bench_ratio "${m[service]}" "${m[nginx]}")" "${unit[$l]}"
  printf "   %-22s %16.1f %24.1f %12.1f %9s %9s   %s\n" "  server CPU each" "${c[nginx]}" \
    "${c[ours]}" "${c[service]}" "$(bench_ratio "${c[ours]}" "${c[nginx]}")" \
    "$(bench_ratio "${c[service]}" "${c[nginx]}")" "us (lower is better)"
done
printf "   %-22s %16s %24s %12s\n" "peak RSS (1 and 3)" "${peak[nginx]} KiB" "${peak[ours]} KiB" \
  "${peak[service]} KiB"

cpu=$(field cpu_us <"$bench_tmp/signins" | bench_median)
wall=$(field wall_us <"$bench_tmp/signins" | bench_median)
floor=$(awk '/^floor/ {print $NF}' "$bench_tmp/floor")
echo
echo "2. CPU per sign-in (median of $signin_rounds rounds of $signins sign-ins; each from a new"
echo "   TLS connection of a returning browser: /signin, relay, /done, callback)"
printf "   %-38s %10.0f us   (rounds: %s)\n" "service CPU per sign-in" "$cpu" \
  "$(field cpu_us <"$bench_tmp/signins" | tr '\n' ' ')"
printf "   %-38s %10.0f us\n" "wall time per sign-in (whole loop)" "$wall"
awk '/^op/ {printf "     %-36s %10.1f us x %s\n", $2, $3, $4}' "$bench_tmp/floor"
printf "   %-38s %10.0f us   (rounds: %s)\n" "cryptographic floor" "$floor" \
  "$(awk '/^floor/ {for (i = 2; i < NF - 1; i++) printf "%s ", $i}' "$bench_tmp/floor")"
printf "   %-38s %10s\n" "ratio service / floor" "$(bench_ratio "$cpu" "$floor")"

echo
echo "3. resident memory (KiB; nginx: master and worker)"
for s in "${servers[@]}"; do
  printf "   %-24s idle %8s   with %s connections %8s   (open: %s)\n" "${label[$s]}" \
    "${idle[$s]}" "$connections" "${held[$s]}" "${open_conns[$s]}"
done

echo
echo "4. start-up of the service (median of $startups; from the spawn)"
awk '/^startup median/ {
  for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "   to \"listening\" %s ms, to the first answer of GET / %s ms, then RSS %s KiB\n",
    v["listening_ms"], v["first_answer_ms"], v["rss_kib"] }' "$bench_tmp/startup"

echo
echo "5. size of vantor-opnsense (release)"
printf "   as built %s bytes, stripped %s bytes\n" "$(stat -c %s "$exe")" \
  "$(stat -c %s "$bench_tmp/vantor-opnsense.stripped")"
