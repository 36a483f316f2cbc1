#!/usr/bin/env bash
# HTTP benchmark of GET /api/v1/health: the server (Release build) beside
# nginx serving the same 33-byte answer, with wrk (HTTP/1.1 keep-alive) and
# h2load (HTTP/2 with prior knowledge) at 1 and 64 connections, then the
# server's memory with 1,000 idle connections. Prints figures only.
#
#   tools/bench/http_bench.sh            # 5 s per run
#   DURATION=10 tools/bench/http_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-5}
IDLE=${IDLE:-1000}
THREADS=${THREADS:-4}
build=build/bench

for tool in wrk h2load nginx curl node; do
  command -v "$tool" >/dev/null || { echo "missing $tool; run tools/setup.sh" >&2; exit 1; }
done

echo "building the server (Release) in $build ..."
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_SANITIZE=OFF &&
       cmake --build "$build" -j"$(nproc)" --target quillmar-server; } >"$build/bench-build.log" 2>&1; then
  tail -30 "$build/bench-build.log" >&2
  exit 1
fi
bin="$PWD/$build/server/src/main/quillmar-server"

ulimit -n 65536 2>/dev/null || true
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1

tmp=$(mktemp -d /tmp/quillmar-bench.XXXXXX)
server_pid=""
nginx_pid=""
idle_pid=""
cleanup() {
  for p in $idle_pid $nginx_pid $server_pid; do kill "$p" 2>/dev/null || true; done
  for p in $idle_pid $nginx_pid $server_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

wait_http() { # url [curl options]
  local url=$1; shift
  for _ in $(seq 1 100); do
    curl -sf "$@" "$url" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

# ---- the server ----
qport=$(free_port)
env -i PATH="$PATH" NO_COLOR=1 QUILLMAR_LOG=warn QUILLMAR_BIND="127.0.0.1:$qport" \
  QUILLMAR_DATA_DIR="$tmp/data" QUILLMAR_RELAY=off QUILLMAR_OPEN_BROWSER=off \
  QUILLMAR_TESSARY_URL=http://127.0.0.1:9 QUILLMAR_INSTALL=native \
  "$bin" >"$tmp/server.log" 2>&1 &
server_pid=$!
wait_http "http://127.0.0.1:$qport/api/v1/health"

# ---- nginx: one plain listener for HTTP/1.1, one cleartext HTTP/2 listener ----
nport1=$(free_port)
nport2=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport1;
    listen 127.0.0.1:$nport2 http2;
    location = /api/v1/health {
      default_type application/json;
      return 200 '{"status":"ok","version":"1.1.0"}';
    }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
wait_http "http://127.0.0.1:$nport1/api/v1/health"
wait_http "http://127.0.0.1:$nport2/api/v1/health" --http2-prior-knowledge

q_body=$(curl -s "http://127.0.0.1:$qport/api/v1/health")
n_body=$(curl -s "http://127.0.0.1:$nport1/api/v1/health")
[ "$q_body" = "$n_body" ] || { echo "answers differ: $q_body / $n_body" >&2; exit 1; }

# ---- load runs ----
# wrk: "Requests/sec: N" and the latency average.
run_wrk() { # url conns
  local conns=$2 threads=$THREADS out
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" "$1")
  local rps lat
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  lat=$(awk '$1 == "Latency" {print $2}' <<<"$out")
  echo "$rps $lat"
}
# h2load: "finished in ..., N req/s" and the mean time for request.
run_h2load() { # url conns
  local conns=$2 threads=$THREADS out
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(h2load -t"$threads" -c"$conns" -m1 -D "$DURATION" "$1" 2>&1)
  local rps lat
  rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /^req\/s/) {v = $(i-1); gsub(",", "", v); print v}}' <<<"$out")
  lat=$(awk '/^time for request:/ {print $6}' <<<"$out")
  local failed
  failed=$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i) ~ /^failed/) print $(i-1)}' <<<"$out")
  [ "${failed:-0}" = "0" ] || lat="$lat (failed $failed)"
  echo "$rps $lat"
}

echo
echo "GET /api/v1/health, ${DURATION} s per run, up to $THREADS client threads, $(nproc) CPUs shared by clients and servers"
printf '%-28s %14s %12s   %14s %12s\n' "" "quillmar req/s" "latency" "nginx req/s" "latency"
for conns in 1 64; do
  read -r q_rps q_lat < <(run_wrk "http://127.0.0.1:$qport/api/v1/health" "$conns")
  read -r n_rps n_lat < <(run_wrk "http://127.0.0.1:$nport1/api/v1/health" "$conns")
  printf '%-28s %14s %12s   %14s %12s\n' "HTTP/1.1 (wrk), $conns conn" "$q_rps" "$q_lat" "$n_rps" "$n_lat"
done
for conns in 1 64; do
  read -r q_rps q_lat < <(run_h2load "http://127.0.0.1:$qport/api/v1/health" "$conns")
  read -r n_rps n_lat < <(run_h2load "http://127.0.0.1:$nport2/api/v1/health" "$conns")
  printf '%-28s %14s %12s   %14s %12s\n' "HTTP/2 (h2load), $conns conn" "$q_rps" "$q_lat" "$n_rps" "$n_lat"
done

# ---- memory with idle connections ----
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_rss() { # protocol
  local before after
  before=$(rss "$server_pid")
  coproc IDLE_CLIENT { node tools/bench/idle_connections.mjs "$qport" "$IDLE" "$1"; }
  idle_pid=$IDLE_CLIENT_PID
  local line=""
  read -r line <&"${IDLE_CLIENT[0]}" || true
  if [ "$line" != "ready" ]; then
    echo "the idle connections did not open" >&2
    return 1
  fi
  after=$(rss "$server_pid")
  kill "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=""
  printf '%-28s %8s KiB before, %8s KiB with %d idle connections (%s KiB more, %.1f KiB each)\n' \
    "server RSS, $1" "$before" "$after" "$IDLE" "$((after - before))" "$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN {print (a - b) / n}')"
}
echo
idle_rss http1
sleep 1
idle_rss h2
