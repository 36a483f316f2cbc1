#!/usr/bin/env bash
# Streaming benchmark: the server (Release build) beside nginx, both serving
# the same 1 GiB file from the same page cache. Prints figures only:
#   - random 1 MiB ranges with wrk at 16 connections and at 1;
#   - the whole file on one connection (curl);
#   - one 1 MiB range over h2c with h2load (h2load sends the same headers on
#     every request, so the range is fixed), nginx with `listen ... http2`;
#   - the server's memory with 200 open streams whose readers stopped reading.
# The bytes served are checked against the file first (sha256 of a few ranges).
# Both servers run pinned to the same CPUs (SERVER_CPUS) with as many worker
# threads or processes as those CPUs; the load tools run on CLIENT_CPUS.
#
#   tools/bench/stream_bench.sh            # 5 s per run
#   DURATION=10 SIZE_MIB=2048 SERVER_CPUS=0-3 CLIENT_CPUS=4-7 tools/bench/stream_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-5}
SIZE_MIB=${SIZE_MIB:-1024}
READERS=${READERS:-200}
THREADS=${THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-0-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-3}
JOBS=${JOBS:-2}
build=${BUILD_DIR:-build/rel}
# How many CPUs a taskset list names ("0-1,4" is 3).
cpu_count() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
server_threads=$(cpu_count "$SERVER_CPUS")

for tool in wrk h2load nginx curl node sqlite3 sha256sum taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool; run tools/setup.sh" >&2; exit 1; }
done

echo "building the server (Release) in $build ..."
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_SANITIZE=OFF &&
       cmake --build "$build" -j"$JOBS" --target quillmar-server; } >"$build/bench-build.log" 2>&1; then
  tail -30 "$build/bench-build.log" >&2
  exit 1
fi
bin="$PWD/$build/server/src/main/quillmar-server"

ulimit -n 65536 2>/dev/null || true
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1

tmp=$(mktemp -d /tmp/quillmar-stream-bench.XXXXXX)
# nginx's workers drop root: they must be able to reach the file.
chmod 755 "$tmp"
server_pid=""
nginx_pid=""
readers_pid=""
cleanup() {
  for p in $readers_pid $nginx_pid $server_pid; do kill "$p" 2>/dev/null || true; done
  for p in $readers_pid $nginx_pid $server_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}
wait_http() { # url [curl options]
  local url=$1; shift
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null -r 0-0 "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  [ -f "$tmp/nginx/error.log" ] && cat "$tmp/nginx/error.log" >&2
  return 1
}

# ---- the file, read once into the page cache ----
mkdir -p "$tmp/media"
film="$tmp/media/film.mkv"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$film"
cat "$film" >/dev/null
size=$(stat -c %s "$film")

# ---- the server: a data directory with one person, one library, one item
# and a known ticket key, so that a stream link can be made here ----
mkdir -p "$tmp/data"
key_b64=$(node -e "console.log(require('crypto').randomBytes(32).toString('base64url'))")
sqlite3 "$tmp/data/quillmar.db" <server/sql/schema.sql
sqlite3 "$tmp/data/quillmar.db" <<EOF
INSERT INTO settings (key, value) VALUES ('ticket_key', '$key_b64');
INSERT INTO users (id, account_id, username, email, role, created_at) VALUES (1, 'acc_bench', 'bench', 'b@example.test', 'owner', 1700000000);
INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Bench', 'movies', '$tmp/media');
INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs) VALUES (1, 1, 'movie', 'Film', '$film', $size, 3600.0);
EOF
ticket=$(node -e "
  const c = require('crypto');
  const key = Buffer.from('$key_b64', 'base64url');
  const exp = Math.floor(Date.now() / 1000) + 86400;
  const mac = c.createHmac('sha256', key).update('1.1.' + exp).digest('base64url');
  console.log('1.' + exp + '.' + mac);")
qport=$(free_port)
env -i PATH="$PATH" NO_COLOR=1 QUILLMAR_LOG=warn QUILLMAR_BIND="127.0.0.1:$qport" \
  QUILLMAR_DATA_DIR="$tmp/data" QUILLMAR_RELAY=off QUILLMAR_OPEN_BROWSER=off \
  QUILLMAR_TESSARY_URL=http://127.0.0.1:9 QUILLMAR_INSTALL=native QUILLMAR_WORKER_THREADS="$server_threads" \
  taskset -c "$SERVER_CPUS" "$bin" >"$tmp/server.log" 2>&1 &
server_pid=$!
q_url="http://127.0.0.1:$qport/api/v1/items/1/stream?ticket=$ticket"
wait_http "$q_url"

# ---- nginx: the same file on a plain listener and a cleartext HTTP/2 one ----
nport1=$(free_port)
nport2=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $server_threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport1;
    listen 127.0.0.1:$nport2 http2;
    location = /film { alias $film; default_type video/x-matroska; }
  }
}
EOF
taskset -c "$SERVER_CPUS" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
n_url="http://127.0.0.1:$nport1/film"
n2_url="http://127.0.0.1:$nport2/film"
wait_http "$n_url"
wait_http "$n2_url" --http2-prior-knowledge

# ---- the bytes are the file's ----
for start in 0 $((size / 3)) $((size - 1048576)); do
  want=$(dd if="$film" iflag=skip_bytes,count_bytes skip="$start" count=1048576 status=none | sha256sum | cut -d' ' -f1)
  got=$(curl -s -r "$start-$((start + 1048575))" "$q_url" | sha256sum | cut -d' ' -f1)
  got2=$(curl -s --http2-prior-knowledge -r "$start-$((start + 1048575))" "$q_url" | sha256sum | cut -d' ' -f1)
  if [ "$want" != "$got" ] || [ "$want" != "$got2" ]; then
    echo "range from $start differs from the file" >&2
    exit 1
  fi
done

# ---- load runs ----
cat >"$tmp/ranges.lua" <<EOF
local size = $size
local piece = 1048576
math.randomseed(os.time())
request = function()
  local start = math.random(0, math.floor(size / piece) - 1) * piece
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + piece - 1) })
end
EOF
mib_per_s() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
run_wrk() { # url conns -> "MiB/s req/s"
  local conns=$2 threads=$THREADS out
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" -s "$tmp/ranges.lua" "$1")
  local rps transfer
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  transfer=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  echo "$transfer $rps"
}
run_h2load() { # url conns -> "MiB/s req/s"
  local conns=$2 threads=$THREADS out start=$((size / 2 / 1048576 * 1048576))
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(taskset -c "$CLIENT_CPUS" h2load -t"$threads" -c"$conns" -m1 -D "$DURATION" -H "range: bytes=$start-$((start + 1048575))" "$1" 2>&1)
  local rps bytes
  rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /^req\/s/) {v = $(i-1); gsub(",", "", v); print v}}' <<<"$out")
  bytes=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /B\/s/) print $(i)}' <<<"$out")
  echo "$bytes $rps"
}
whole() { # curl options... url
  taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{speed_download}' "$@"
}

echo
echo "A ${SIZE_MIB} MiB file from the page cache, ${DURATION} s per run; servers on CPUs $SERVER_CPUS ($server_threads threads or workers each), clients on CPUs $CLIENT_CPUS (up to $THREADS threads)"
printf '%-44s %16s %10s   %16s %10s\n' "" "quillmar" "req/s" "nginx" "req/s"
for conns in 16 1; do
  read -r q_t q_r < <(run_wrk "$q_url" "$conns")
  read -r n_t n_r < <(run_wrk "$n_url" "$conns")
  printf '%-44s %14s/s %10s   %14s/s %10s\n' "random 1 MiB ranges, HTTP/1.1, $conns conn" "$q_t" "$q_r" "$n_t" "$n_r"
done
q_w=$(whole "$q_url")
n_w=$(whole "$n_url")
printf '%-44s %11s MiB/s %10s   %11s MiB/s\n' "whole file, HTTP/1.1, 1 conn" "$(mib_per_s "$q_w")" "" "$(mib_per_s "$n_w")"
q_w=$(whole --http2-prior-knowledge "$q_url")
n_w=$(whole --http2-prior-knowledge "$n2_url")
printf '%-44s %11s MiB/s %10s   %11s MiB/s\n' "whole file, h2c, 1 conn" "$(mib_per_s "$q_w")" "" "$(mib_per_s "$n_w")"
for conns in 16 1; do
  read -r q_t q_r < <(run_h2load "$q_url" "$conns")
  read -r n_t n_r < <(run_h2load "$n2_url" "$conns")
  printf '%-44s %16s %10s   %16s %10s\n' "one 1 MiB range, h2c (h2load), $conns conn" "$q_t" "$q_r" "$n_t" "$n_r"
done

# ---- memory of open streams whose readers stopped ----
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
before=$(rss "$server_pid")
coproc READERS_CLIENT { exec node tools/bench/paused_readers.mjs "$q_url" "$READERS"; }
readers_pid=$READERS_CLIENT_PID
line=""
read -r line <&"${READERS_CLIENT[0]}" || true
[ "$line" = "ready" ] || { echo "the paused readers did not start" >&2; exit 1; }
after=$(rss "$server_pid")
printf '\n%-44s %8s KiB before, %8s KiB with %d paused streams (%.1f KiB each)\n' "server RSS" "$before" "$after" \
  "$READERS" "$(awk -v a="$after" -v b="$before" -v n="$READERS" 'BEGIN {print (a - b) / n}')"
