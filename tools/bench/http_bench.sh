#!/usr/bin/env bash
# HTTP benchmark of GET /api/v1/health: the server (Release build) beside
# nginx serving the same 33-byte answer, with wrk (HTTP/1.1 keep-alive) and
# h2load (HTTP/2 with prior knowledge) at 1 and 64 connections, then the
# server's memory with 1,000 idle connections. Prints figures only: requests
# per second, mean latency and CPU time per request of each server, the
# medians of ROUNDS (3) rounds in which the two servers take turns going
# first (the machine may be busy with other work).
#
# IDLE_ONLY=1 runs the idle memory part alone (no nginx, no load), and
# QUILLMAR_SERVER_BIN names a server binary to use instead of building one.
#
# Both servers run pinned to the same CPUs (SERVER_CPUS) with the same number
# of workers (one per CPU there); the load generators run on the others
# (CLIENT_CPUS), so the two servers are compared on equal terms.
#
#   tools/bench/http_bench.sh            # 5 s per run, 3 rounds, servers on CPUs 0-3
#   DURATION=10 ROUNDS=5 SERVER_CPUS=0-1 CLIENT_CPUS=2-7 tools/bench/http_bench.sh
#   IDLE_ONLY=1 QUILLMAR_SERVER_BIN=build/release/server/src/main/quillmar-server tools/bench/http_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-1000}
# Seconds the idle connections sit before the reading: a quiet connection
# drops the buffers of its last burst.
IDLE_SETTLE=${IDLE_SETTLE:-3}
THREADS=${THREADS:-4}
IDLE_ONLY=${IDLE_ONLY:-0}
. tools/bench/common.sh

if [ "$IDLE_ONLY" = 1 ]; then
  bench_require curl node taskset
else
  bench_require wrk h2load nginx curl node taskset
fi
if [ -n "${QUILLMAR_SERVER_BIN:-}" ]; then
  bin=$(realpath "$QUILLMAR_SERVER_BIN")
else
  bench_build "${BUILD_DIR:-build/bench}"
fi
bench_tmp quillmar-bench

# ---- memory with idle connections ----
# Each protocol on a server started afresh, so that neither finds the
# memory the other's connections left free.
idle_rss() { # protocol
  bench_stop "$server_pid"
  rm -rf "$tmp/data"
  start_server "$tmp/data"
  local before after
  before=$(rss "$server_pid")
  coproc IDLE_CLIENT { exec taskset -c "$CLIENT_CPUS" node tools/bench/idle_connections.mjs "$qport" "$IDLE" "$1"; }
  idle_pid=$IDLE_CLIENT_PID
  bench_track "$idle_pid"
  local line=""
  read -r line <&"${IDLE_CLIENT[0]}" || true
  if [ "$line" != "ready" ]; then
    echo "the idle connections did not open" >&2
    return 1
  fi
  sleep "$IDLE_SETTLE"
  after=$(rss "$server_pid")
  bench_stop "$idle_pid"
  printf '%-28s %8s KiB before, %8s KiB with %d idle connections (%s KiB more, %.1f KiB each)\n' \
    "server RSS, $1" "$before" "$after" "$IDLE" "$((after - before))" "$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN {print (a - b) / n}')"
}

# ---- the server ----
start_server "$tmp/data"
if [ "$IDLE_ONLY" = 1 ]; then
  echo
  idle_rss http1
  idle_rss h2
  exit 0
fi

# ---- nginx: one plain listener for HTTP/1.1, one cleartext HTTP/2 listener ----
nport1=$(free_port)
nport2=$(free_port)
nginx_frame >"$tmp/nginx/nginx.conf" <<EOF
  server {
    listen 127.0.0.1:$nport1;
    listen 127.0.0.1:$nport2 http2;
    location = /api/v1/health {
      default_type application/json;
      return 200 '{"status":"ok","version":"1.1.0"}';
    }
  }
EOF
start_nginx
wait_http "http://127.0.0.1:$nport1/api/v1/health"
wait_http "http://127.0.0.1:$nport2/api/v1/health" --http2-prior-knowledge

q_body=$(curl -s "http://127.0.0.1:$qport/api/v1/health")
n_body=$(curl -s "http://127.0.0.1:$nport1/api/v1/health")
[ "$q_body" = "$n_body" ] || { echo "answers differ: $q_body / $n_body" >&2; exit 1; }

# ---- load runs ----
# A latency figure of wrk or h2load ("85.12us", "1.20ms", "1.01s") in µs.
to_us() { awk -v v="$1" 'BEGIN {
  n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
  if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000
  printf "%.1f", n }'; }
# wrk: requests per second, mean latency (µs) and the request count.
run_wrk() { # url conns
  local conns=$2 threads=$THREADS out
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" "$1")
  local rps lat n
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  lat=$(awk '$1 == "Latency" {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $(to_us "$lat") $n"
}
# h2load: requests per second, mean time per request (µs) and the count
# done; a run with failed requests gives "-" for its figures.
run_h2load() { # url conns streams
  local conns=$2 streams=$3 threads=$THREADS out
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(taskset -c "$CLIENT_CPUS" h2load -t"$threads" -c"$conns" -m"$streams" -D "$DURATION" "$1" 2>&1)
  local rps lat n failed
  rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /^req\/s/) {v = $(i-1); gsub(",", "", v); print v}}' <<<"$out")
  lat=$(awk '/^time for request:/ {print $6}' <<<"$out")
  n=$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i) ~ /^succeeded/) print $(i-1)}' <<<"$out")
  failed=$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i) ~ /^failed/) print $(i-1)}' <<<"$out")
  if [ "${failed:-0}" != "0" ]; then
    echo "h2load: $failed requests failed against $1" >&2
    echo "- - 0"
    return
  fi
  echo "$rps $(to_us "$lat") $n"
}
# One run against one server: "req/s latency-µs µs-CPU-per-request".
measure() { # ticks-function runner args...
  local ticks=$1; shift
  local before after rps lat n
  before=$($ticks)
  read -r rps lat n < <("$@")
  after=$($ticks)
  local us
  us=$(awk -v t=$((after - before)) -v hz="$CLK_TCK" -v n="${n:-0}" 'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-"}')
  echo "$rps $lat $us"
}

# Each case runs ROUNDS times, the two servers in alternating order.
CASES=("wrk 1" "wrk 64" "h2load 1 1" "h2load 64 10")
declare -A got
record() { # key "rps lat cpu"
  local rps lat cpu
  read -r rps lat cpu <<<"$2"
  got[$1.rps]="${got[$1.rps]:-} $rps"
  got[$1.lat]="${got[$1.lat]:-} $lat"
  got[$1.cpu]="${got[$1.cpu]:-} $cpu"
}
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then order="q n"; else order="n q"; fi
  for spec in "${CASES[@]}"; do
    read -r tool conns streams <<<"$spec"
    for who in $order; do
      if [ "$who" = q ]; then ticks=server_ticks port=$qport; else ticks=nginx_ticks port=$nport1; fi
      if [ "$tool" = wrk ]; then
        record "$who.$spec" "$(measure "$ticks" run_wrk "http://127.0.0.1:$port/api/v1/health" "$conns")"
      else
        [ "$who" = n ] && port=$nport2
        record "$who.$spec" "$(measure "$ticks" run_h2load "http://127.0.0.1:$port/api/v1/health" "$conns" "$streams")"
      fi
    done
  done
done

echo
echo "GET /api/v1/health, ${DURATION} s per run, medians of $ROUNDS rounds (servers in turn first); servers on CPUs $SERVER_CPUS with $WORKERS workers each, load on CPUs $CLIENT_CPUS"
printf '%-32s %12s %10s %10s   %12s %10s %10s\n' "" "quillmar/s" "latency" "CPU/req" "nginx/s" "latency" "CPU/req"
row() { # label case
  local q_rps q_lat q_cpu n_rps n_lat n_cpu
  q_rps=$(median <<<"${got[q.$2.rps]}") q_lat=$(median <<<"${got[q.$2.lat]}") q_cpu=$(median <<<"${got[q.$2.cpu]}")
  n_rps=$(median <<<"${got[n.$2.rps]}") n_lat=$(median <<<"${got[n.$2.lat]}") n_cpu=$(median <<<"${got[n.$2.cpu]}")
  printf '%-32s %12s %8sus %9sus   %12s %8sus %9sus\n' "$1" "$q_rps" "$q_lat" "$q_cpu" "$n_rps" "$n_lat" "$n_cpu"
}
row "HTTP/1.1 (wrk), 1 conn" "wrk 1"
row "HTTP/1.1 (wrk), 64 conn" "wrk 64"
row "h2c (h2load), 1 conn x 1 streams" "h2load 1 1"
row "h2c (h2load), 64 conn x 10 streams" "h2load 64 10"

echo
idle_rss http1
idle_rss h2
