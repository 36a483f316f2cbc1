# Shared helpers of the benchmark scripts; source it after `set -euo pipefail`
# and `cd` to the repository root:
#
#   . tools/bench/common.sh
#   bench_require wrk nginx curl
#   bench_build build/rel            # sets $bin
#   bench_tmp quillmar-x             # sets $tmp, removed on exit with every
#                                    # process started through these helpers
#   start_server "$tmp/data"         # sets $qport and $server_pid
#   nginx_frame <<EOF >"$tmp/nginx/nginx.conf" ... server { ... } ... EOF
#   start_nginx                      # sets $nginx_pid
#
# Settings read from the environment: SERVER_CPUS (0-3) and CLIENT_CPUS (4-7),
# the CPUs of the servers and of the load tools; JOBS, the build's parallel
# jobs (4).

SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
JOBS=${JOBS:-4}

ulimit -n 65536 2>/dev/null || true
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1

# Taskset lists and medians are read as the node benchmarks read them
# (common.mjs beside this file).
BENCH_COMMON_MJS="$(dirname "${BASH_SOURCE[0]}")/common.mjs"
# The CPU numbers of a taskset list ("0-1,4" is "0 1 4").
cpu_numbers() { node "$BENCH_COMMON_MJS" cpus "$1"; }
# The median of the figures read from the standard input, those that are no
# number ("-" of a failed run) left out; "-" when none is left.
median() { node "$BENCH_COMMON_MJS" median $(cat); }
# How many CPUs a taskset list names ("0-1,4" is 3).
cpu_count() {
  local numbers
  read -ra numbers <<<"$(cpu_numbers "$1")"
  echo "${#numbers[@]}"
}
# Workers of each server: one per CPU it is pinned to.
WORKERS=$(cpu_count "$SERVER_CPUS")

bench_require() { # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool; run tools/setup.sh" >&2; exit 1; }
  done
}

# Builds the server (Release) in the given folder; sets $bin.
bench_build() { # build-dir
  local build=$1
  echo "building the server (Release) in $build ..."
  mkdir -p "$build"
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_SANITIZE=OFF &&
         cmake --build "$build" -j"$JOBS" --target quillmar-server; } >"$build/bench-build.log" 2>&1; then
    tail -30 "$build/bench-build.log" >&2
    exit 1
  fi
  bin="$PWD/$build/server/src/main/quillmar-server"
}

# Processes to end on exit, last started first.
BENCH_PIDS=()
bench_track() { BENCH_PIDS=("$1" "${BENCH_PIDS[@]}"); }
bench_untrack() { # pid
  local kept=() p
  for p in "${BENCH_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  BENCH_PIDS=("${kept[@]}")
}
bench_stop() { # pid: ends one tracked process and waits for it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  bench_untrack "$1"
}
bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${tmp:-}" ] && rm -rf "$tmp"
}

# A scratch folder that nginx's workers (which drop root) can enter; sets $tmp.
bench_tmp() { # name
  tmp=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$tmp"
  mkdir -p "$tmp/nginx"
  trap bench_cleanup EXIT
}

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# Waits until the URL answers a success; extra arguments go to curl.
wait_http() { # url [curl options]
  local url=$1; shift
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  [ -f "${tmp:-}/nginx/error.log" ] && cat "$tmp/nginx/error.log" >&2
  return 1
}

# Starts the server on SERVER_CPUS with WORKERS worker threads over the given
# data directory (made when missing), unlinked and with its relay off; sets
# $qport and $server_pid and waits for GET /api/v1/health. Extra arguments are
# NAME=value settings added to its environment.
start_server() { # data-dir [NAME=value...]
  local data=$1; shift
  mkdir -p "$data"
  qport=$(free_port)
  env -i PATH="$PATH" NO_COLOR=1 QUILLMAR_LOG=warn QUILLMAR_BIND="127.0.0.1:$qport" \
    QUILLMAR_DATA_DIR="$data" QUILLMAR_RELAY=off QUILLMAR_OPEN_BROWSER=off \
    QUILLMAR_TESSARY_URL=http://127.0.0.1:9 QUILLMAR_INSTALL=native QUILLMAR_WORKER_THREADS="$WORKERS" "$@" \
    taskset -c "$SERVER_CPUS" "$bin" >"$tmp/server.log" 2>&1 &
  server_pid=$!
  bench_track "$server_pid"
  wait_http "http://127.0.0.1:$qport/api/v1/health"
}

# The nginx configuration around the `server { ... }` blocks read from the
# standard input, written to the standard output; its files live under
# $tmp/nginx.
nginx_frame() {
  cat <<EOF
daemon off;
worker_processes $WORKERS;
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
$(cat)
}
EOF
}

# Starts nginx on SERVER_CPUS with $tmp/nginx/nginx.conf; sets $nginx_pid.
start_nginx() {
  taskset -c "$SERVER_CPUS" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  nginx_pid=$!
  bench_track "$nginx_pid"
}

# CPU time (user + system, in clock ticks) of a process and its threads, and
# of nginx's master and workers together.
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_ticks() {
  local total=0 p
  for p in $nginx_pid $(pgrep -P "$nginx_pid"); do total=$((total + $(cpu_ticks "$p"))); done
  echo "$total"
}
server_ticks() { cpu_ticks "$server_pid"; }

# Busy time (clock ticks, as /proc/stat counts them: user, nice, system, irq
# and softirq) of the CPUs of a taskset list ("4-7", "0-1,4").
cpus_busy_ticks() { # list
  awk -v want=" $(cpu_numbers "$1") " '$1 ~ /^cpu[0-9]+$/ && index(want, " " substr($1, 4) " ") {b += $2 + $3 + $4 + $7 + $8} END {print b + 0}' /proc/stat
}

# Resident memory of a process, in KiB.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
