#!/usr/bin/env bash
# Streaming benchmark: the server (Release build) beside nginx, both serving
# the same 1 GiB file from the same page cache. Prints figures only:
#   - random 1 MiB ranges with wrk at 16 connections and at 1;
#   - the whole file on one connection (curl);
#   - one 1 MiB range over h2c with h2load (h2load sends the same headers on
#     every request, so the range is fixed), nginx with `listen ... http2`;
#   - the server's memory with 100 open streams whose readers stopped reading,
#     over HTTP/1.1 (a connection each) and over h2c (on 10 connections).
# The bytes served are checked against the file first (sha256 of a few ranges).
# Each load row comes with the CPU seconds per GiB of each server, and of the
# client's CPUs: over loopback the receiving side's TCP work runs on
# whichever side's CPU sends the segment, so the server's figure depends on
# when the client is in its reads, and the two together compare whatever
# the split.
# Both servers run pinned to the same CPUs (SERVER_CPUS) with as many worker
# threads or processes as those CPUs; the load tools run on CLIENT_CPUS.
#
# PAUSED_ONLY=1 runs the memory part alone (no nginx, no load), and
# QUILLMAR_SERVER_BIN names a server binary to use instead of building one.
#
#   tools/bench/stream_bench.sh            # 5 s per run, 3 rounds
#   DURATION=10 ROUNDS=5 SIZE_MIB=2048 SERVER_CPUS=0-1 CLIENT_CPUS=2-3 tools/bench/stream_bench.sh
#   PAUSED_ONLY=1 QUILLMAR_SERVER_BIN=build/release/server/src/main/quillmar-server tools/bench/stream_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-5}
SIZE_MIB=${SIZE_MIB:-1024}
READERS=${READERS:-100}
H2_CONNECTIONS=${H2_CONNECTIONS:-10}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-2}
PAUSED_ONLY=${PAUSED_ONLY:-0}
. tools/bench/common.sh
server_threads=$WORKERS

if [ "$PAUSED_ONLY" = 1 ]; then
  bench_require curl node sqlite3 taskset
else
  bench_require wrk h2load nginx curl node sqlite3 sha256sum taskset
fi
if [ -n "${QUILLMAR_SERVER_BIN:-}" ]; then
  bin=$(realpath "$QUILLMAR_SERVER_BIN")
else
  bench_build "${BUILD_DIR:-build/rel}"
fi
bench_tmp quillmar-stream-bench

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
start_server "$tmp/data"
q_url="http://127.0.0.1:$qport/api/v1/items/1/stream?ticket=$ticket"
wait_http "$q_url" -r 0-0

# ---- memory of open streams whose readers stopped ----
paused_rss() { # protocol
  local before after line=""
  before=$(rss "$server_pid")
  coproc READERS_CLIENT { exec taskset -c "$CLIENT_CPUS" node tools/bench/paused_readers.mjs "$q_url" "$READERS" "$1" "$H2_CONNECTIONS"; }
  readers_pid=$READERS_CLIENT_PID
  bench_track "$readers_pid"
  read -r line <&"${READERS_CLIENT[0]}" || true
  [ "$line" = "ready" ] || { echo "the paused readers did not start" >&2; exit 1; }
  # Let the server fill what the readers' windows and socket buffers take.
  sleep 1
  after=$(rss "$server_pid")
  bench_stop "$readers_pid"
  local how="$READERS paused streams"
  [ "$1" = h2 ] && how="$how on $H2_CONNECTIONS connections"
  printf '%-22s %8s KiB before, %8s KiB with %s (%.1f KiB each)\n' "server RSS, $1" "$before" "$after" \
    "$how" "$(awk -v a="$after" -v b="$before" -v n="$READERS" 'BEGIN {print (a - b) / n}')"
}
if [ "$PAUSED_ONLY" = 1 ]; then
  echo
  paused_rss http1
  sleep 1
  paused_rss h2
  exit 0
fi

# ---- nginx: the same file on a plain listener and a cleartext HTTP/2 one ----
nport1=$(free_port)
nport2=$(free_port)
nginx_frame >"$tmp/nginx/nginx.conf" <<EOF
  server {
    listen 127.0.0.1:$nport1;
    listen 127.0.0.1:$nport2 http2;
    location = /film { alias $film; default_type video/x-matroska; }
  }
EOF
start_nginx
n_url="http://127.0.0.1:$nport1/film"
n2_url="http://127.0.0.1:$nport2/film"
wait_http "$n_url" -r 0-0
wait_http "$n2_url" -r 0-0 --http2-prior-knowledge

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
# wrk's and h2load's transfer rates in MiB/s.
to_mib() { # "123.4MB" -> MiB
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u ~ /^G/) n *= 1024; else if (u ~ /^K/) n /= 1024; else if (u ~ /^B/ || u == "") n /= 1048576
    printf "%.0f", n }'
}
# Seconds per GiB of `ticks` clock ticks over `mib` MiB.
per_gib() { # ticks mib
  awk -v t="$1" -v hz="$CLK_TCK" -v m="$2" 'BEGIN {if (m > 0) printf "%.3f", t / hz / (m / 1024); else print "-"}'
}
# "MiB/s server-CPU client-CPU": wrk's rate, and the CPU time the server
# whose tick counter is given, and the client's CPUs, spent over the run per
# GiB that wrk read.
run_wrk() { # ticks-function url conns
  local ticks=$1 conns=$3 threads=$THREADS out before after client_before client_after
  [ "$threads" -gt "$conns" ] && threads=$conns
  before=$($ticks)
  client_before=$(cpus_busy_ticks "$CLIENT_CPUS")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" -s "$tmp/ranges.lua" "$2")
  after=$($ticks)
  client_after=$(cpus_busy_ticks "$CLIENT_CPUS")
  local read_mib
  read_mib=$(to_mib "$(awk '/requests in/ {print $NF == "read" ? $(NF - 1) : ""}' <<<"$out")")
  echo "$(to_mib "$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")")" \
    "$(per_gib $((after - before)) "$read_mib")" "$(per_gib $((client_after - client_before)) "$read_mib")"
}
run_h2load() { # url conns -> MiB/s
  local conns=$2 threads=$THREADS out start=$((size / 2 / 1048576 * 1048576))
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(taskset -c "$CLIENT_CPUS" h2load -t"$threads" -c"$conns" -m1 -D "$DURATION" -H "range: bytes=$start-$((start + 1048575))" "$1" 2>&1)
  to_mib "$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /B\/s/) print $(i)}' <<<"$out")"
}
# The whole file on one connection: "MiB/s server-CPU client-CPU", the CPU
# seconds per GiB of the server whose tick counter is given and of the
# client's CPUs.
whole() { # ticks-function curl-options... url
  local ticks=$1; shift
  local before after speed client_before client_after
  before=$($ticks)
  client_before=$(cpus_busy_ticks "$CLIENT_CPUS")
  speed=$(taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{speed_download}' "$@")
  after=$($ticks)
  client_after=$(cpus_busy_ticks "$CLIENT_CPUS")
  echo "$(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1048576 }')" \
    "$(per_gib $((after - before)) "$SIZE_MIB")" "$(per_gib $((client_after - client_before)) "$SIZE_MIB")"
}

# Each case runs ROUNDS times, the two servers in alternating order (the
# machine may be busy); the medians are printed.
declare -A got
record() { got[$1]="${got[$1]:-} $2"; }
# A case's rate, the server's and the client's CPU per GiB and the two
# together, for the server `$who`.
record_run() { # key speed server-cpu client-cpu
  record "$who.$1" "$2"
  record "$who.$1.cpu" "$3"
  record "$who.$1.client" "$4"
  record "$who.$1.both" "$(awk -v a="$3" -v b="$4" 'BEGIN {printf "%.3f", a + b}')"
}
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then order="q n"; else order="n q"; fi
  for who in $order; do
    if [ "$who" = q ]; then url=$q_url url2=$q_url ticks=server_ticks; else url=$n_url url2=$n2_url ticks=nginx_ticks; fi
    for conns in 16 1; do record_run "wrk$conns" $(run_wrk "$ticks" "$url" "$conns"); done
    record_run whole1 $(whole "$ticks" "$url")
    record_run whole2 $(whole "$ticks" --http2-prior-knowledge "$url2")
    for conns in 16 1; do record "$who.h2load$conns" "$(run_h2load "$url2" "$conns")"; done
  done
done

echo
echo "A ${SIZE_MIB} MiB file from the page cache, ${DURATION} s per run, medians of $ROUNDS rounds; servers on CPUs $SERVER_CPUS ($server_threads threads or workers each), clients on CPUs $CLIENT_CPUS (up to $THREADS threads)"
printf '%-46s %12s %12s %8s\n' "" "quillmar" "nginx" "ratio"
row() { # label key unit
  local q n
  q=$(median <<<"${got[q.$2]}")
  n=$(median <<<"${got[n.$2]}")
  printf '%-46s %12s %12s %7sx\n' "$1" "$q $3" "$n $3" "$(awk -v q="$q" -v n="$n" 'BEGIN {if (n > 0) printf "%.2f", q / n; else print "-"}')"
}
cpu_rows() { # key
  row "  server CPU seconds per GiB" "$1.cpu" s
  row "  client CPUs' busy seconds per GiB" "$1.client" s
  row "  the two together" "$1.both" s
}
row "random 1 MiB ranges, HTTP/1.1, 16 conns" wrk16 MiB/s
cpu_rows wrk16
row "random 1 MiB ranges, HTTP/1.1, 1 conn" wrk1 MiB/s
cpu_rows wrk1
row "whole file, HTTP/1.1, 1 conn" whole1 MiB/s
cpu_rows whole1
row "whole file, h2c, 1 conn" whole2 MiB/s
cpu_rows whole2
row "one 1 MiB range, h2c (h2load), 16 conns" h2load16 MiB/s
row "one 1 MiB range, h2c (h2load), 1 conn" h2load1 MiB/s

echo
paused_rss http1
sleep 1
paused_rss h2
