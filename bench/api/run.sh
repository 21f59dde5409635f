#!/usr/bin/env bash
# The API benchmark: vesk-node against nginx as the anchor, on loopback, back to back in one run.
#
#   bash bench/api/run.sh [path/to/vesk-node]      (default: build-bench/vesk-node)
#
# Build the node first in Release:
#   cmake -S . -B build-bench -G Ninja -DVESK_BENCH=ON -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target vesk-node
# The script installs nginx and wrk from Debian when they are missing (apt-get, as root), builds
# the fast engine and the chat load generator from this folder with cc, and runs everything in a
# temporary prefix: nginx as the calling user with one worker on 127.0.0.1, the node with
# --no-bonjour --no-gateway. Every process it starts is ended by pid on exit. The node supervises as
# a user's node does: it finds the fast engine answering and only watches it (an unsupervised node
# would probe the engine on every status request instead).
#
# Placement: both servers under test on CPU 0, the fast engine and every load generator on CPU 1.
# Server CPU time comes from /proc/PID/task/*/schedstat (time on CPU, all threads), which is the
# steadiest figure on a shared machine; throughput and latency are noisier.
#
# Phases (each a few seconds; set BENCH_SECONDS to change the measured window, default 5, and
# BENCH_PHASES to run some of them, for example BENCH_PHASES="get tls"). The load phases run in
# BENCH_ROUNDS rounds (default 3), alternating which server goes first; each figure of each server
# is its best of the rounds, the one least disturbed by the rest of the machine (and the CPU use
# shown is that of the round with the least server CPU per operation):
#   memory   idle RSS at start; RSS with 1,000 open chat streams that the engine feeds one chunk
#            every 3 s; per stream = (loaded - idle) / 1000
#   get      wrk, 64 keep-alive TLS connections, GET /v1/health with a valid token
#   tls      a new TLS connection (full handshake, no resumption) per GET, 32 at once (chat_load -close)
#   chat64   64 endless streams relayed from the engine as fast as they go; chat512 the same with 512
#   paced1   1 stream, the engine writing one chunk every 10 ms; paced64 the same with 64
# For every phase it prints node, nginx, the ratio node/nginx, the target and the CPU use of the
# server and of the load side (engine + generator), so it shows which process was the limit.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
node_bin="${1:-$repo/build-bench/vesk-node}"
secs="${BENCH_SECONDS:-5}"
phases=" ${BENCH_PHASES:-memory get tls chat64 chat512 paced1 paced64} "
rounds="${BENCH_ROUNDS:-3}"
want() { [[ "$phases" == *" $1 "* ]]; }
[[ -x "$node_bin" ]] || { echo "run.sh: no node program at $node_bin (build vesk-node first)" >&2; exit 1; }

if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx wrk >/dev/null
fi
command -v taskset >/dev/null || { echo "run.sh: taskset (util-linux) is required" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/vesk-bench.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
start() {  # start CPU COMMAND... : runs in the background pinned to CPU; its pid is in $last
  local cpu="$1"; shift
  taskset -c "$cpu" "$@" &
  last=$!
  pids+=("$last")
}
stop() {  # stop PID
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Free loopback ports from the kernel's ephemeral range would race; these are fixed and checked.
engine_port=18434 nginx_port=18443 node_port=18444
for p in $engine_port $nginx_port $node_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "run.sh: port $p is in use" >&2; exit 1; fi
done

cc -O2 -o "$work/fast_engine" "$here/fast_engine.c"
cc -O2 -o "$work/chat_load" "$here/chat_load.c" -lssl -lcrypto

# ---- the node
node_dir="$work/node"
token="$("$node_bin" --dir "$node_dir" token create bench | awk '/^  vesk_/ {print $1}')"
[[ -n "$token" ]] || { echo "run.sh: could not create a device token" >&2; exit 1; }
sed -i "s#\"engineUrl\": *\"[^\"]*\"#\"engineUrl\": \"http://127.0.0.1:$engine_port\"#" "$node_dir/node.json"

# ---- nginx, with its own certificate of the same kind (self-signed P-256)
ngx="$work/nginx"
mkdir -p "$ngx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ngx/tls.key" \
  -out "$ngx/tls.crt" -days 30 -subj /CN=localhost 2>/dev/null
sed -e "s#@PREFIX@#$ngx#g" -e "s#@PORT@#$nginx_port#" -e "s#@ENGINE_PORT@#$engine_port#" \
  -e "s#@TOKEN@#$token#" "$here/nginx.conf.in" >"$ngx/nginx.conf"

start 1 "$work/fast_engine" "$engine_port"
engine_pid=$last
start 0 nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log"
nginx_pid=$last
taskset -c 0 "$node_bin" --dir "$node_dir" serve --no-bonjour --no-gateway \
  --port "$node_port" >"$work/node.log" 2>&1 &
node_pid=$!
pids+=("$node_pid")

wait_https() {  # wait_https PORT : until the server answers, at most 10 s
  local i
  for ((i = 0; i < 100; i++)); do
    if curl -sk -o /dev/null "https://127.0.0.1:$1/v1/health"; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: nothing answers on port $1" >&2
  exit 1
}
wait_https $nginx_port
wait_https $node_port
nginx_worker="$(pgrep -P "$nginx_pid" | head -n1)"
[[ -n "$nginx_worker" ]] || { echo "run.sh: no nginx worker" >&2; exit 1; }

# CPU nanoseconds of every thread of the given processes.
cpu_ns() {
  local pid sum=0 t v
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/schedstat; do
      { read -r v _ <"$t"; } 2>/dev/null || continue  # a thread or process that just ended
      sum=$((sum + v))
    done
  done
  echo "$sum"
}
rss_kib() {
  local pid sum=0 v
  for pid in "$@"; do
    v="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
    sum=$((sum + v))
  done
  echo "$sum"
}
now_ns() { date +%s%N; }

declare -A R  # R[phase.server.figure]
server_pids() { if [[ "$1" == node ]]; then echo "$node_pid"; else echo "$nginx_pid $nginx_worker"; fi; }
server_port() { if [[ "$1" == node ]]; then echo "$node_port"; else echo "$nginx_port"; fi; }
kv() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k {print $2}'; }

# measure PHASE SERVER COUNT_KEY COMMAND... : runs the load on CPU 1 and records its figures,
# the server's CPU per operation and the CPU use of both sides.
measure() {
  local phase="$1" server="$2" count_key="$3"; shift 3
  local spids t0 c0 e0 out t1 c1 e1 lp wall
  # shellcheck disable=SC2046
  spids="$(server_pids "$server")"
  # The previous phase's connections are torn down first (up to 5 s), so that their cost is not
  # charged to this phase.
  local q
  for ((q = 0; q < 25; q++)); do
    c0=$(cpu_ns $spids); sleep 0.2
    (($(cpu_ns $spids) - c0 < 2000000)) && break
  done
  t0=$(now_ns); c0=$(cpu_ns $spids); e0=$(cpu_ns "$engine_pid")
  taskset -c 1 "$@" >"$work/out" 2>"$work/err" &
  lp=$!
  pids+=("$lp")
  local lc=0 v
  while kill -0 "$lp" 2>/dev/null; do
    v=$(cpu_ns "$lp")
    [[ $v -gt 0 ]] && lc=$v
    sleep 0.2
  done
  wait "$lp" || { echo "run.sh: load failed in $phase/$server:" >&2; cat "$work/err" >&2; }
  t1=$(now_ns); c1=$(cpu_ns $spids); e1=$(cpu_ns "$engine_pid")
  if [[ "$phase" == get ]]; then wrk_kv <"$work/out" >"$work/out.kv"; mv "$work/out.kv" "$work/out"; fi
  out="$(tr '\n' ' ' <"$work/out")"
  wall=$((t1 - t0))
  local ops per_op
  ops="$(kv "$count_key" "$out")"
  per_op=$(awk -v a=$((c1 - c0)) -v n="${ops:-0}" 'BEGIN {printf "%.2f", (n > 0 ? a / n / 1000 : 0)}')
  # Of several rounds, each figure's best stands: the least disturbed by whatever else the machine
  # was doing, which for a figure that the load side limits can be another round than for the
  # server's CPU. Streams that went without a chunk count at their worst.
  R[$phase.$server.raw]="$(best_of "${R[$phase.$server.raw]:-}" "$out")"
  local best="${R[$phase.$server.cpu_per_op_us]:-}"
  if [[ -n "$best" ]] && awk -v a="$per_op" -v b="$best" 'BEGIN {exit !(a == 0 || a >= b)}'; then return 0; fi
  R[$phase.$server.server_util]=$(awk -v a=$((c1 - c0)) -v w=$wall 'BEGIN {printf "%.0f", 100 * a / w}')
  R[$phase.$server.load_util]=$(awk -v a=$((e1 - e0 + lc)) -v w=$wall 'BEGIN {printf "%.0f", 100 * a / w}')
  R[$phase.$server.cpu_per_op_us]="$per_op"
}

# best_of OLD NEW : the key=value figures of NEW, each replaced by OLD's where that is better:
# higher rates, lower times, and more streams left waiting (the worst case is what counts there).
best_of() {
  awk -v old="$1" -v new="$2" 'BEGIN {
    n = split(old, a, " ")
    for (i = 1; i <= n; i++) { split(a[i], f, "="); o[f[1]] = f[2] }
    m = split(new, b, " ")
    for (i = 1; i <= m; i++) {
      split(b[i], f, "="); k = f[1]; v = f[2]
      if ((k in o) && o[k] != "" && v != "") {
        if (k ~ /(^rps|_per_s)$/ || k ~ /^(missing|dead)$/) { if (o[k] + 0 > v + 0) v = o[k] }
        else if (k ~ /_(ms|us)$/) { if (o[k] + 0 < v + 0) v = o[k] }
      }
      printf "%s%s=%s", (i > 1 ? " " : ""), k, v
    }
  }'
}

# wrk's summary as key=value: requests, rps, p99 in ms.
wrk_kv() {
  awk '
    / requests in / {req = $1}
    /^Requests\/sec:/ {rps = $2}
    /^ +99%/ {v = $2; unit = v; gsub(/[0-9.]/, "", unit); gsub(/[a-z]/, "", v);
              if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; p99 = v}
    END {printf "requests=%s rps=%s p99_ms=%s\n", req, rps, p99}'
}

# ---- memory
sleep 1
R[mem.node.idle]=$(rss_kib $node_pid)
R[mem.nginx.idle]=$(rss_kib $nginx_pid $nginx_worker)
for s in node nginx; do
  want memory || break
  # shellcheck disable=SC2046
  idle=$(rss_kib $(server_pids $s))
  taskset -c 1 "$work/chat_load" -hold -p "$(server_port $s)" -c 1000 -path /v1/chat -model paced-3000 \
    -t "$token" >"$work/hold.$s" 2>"$work/hold.$s.err" &
  hp=$!
  pids+=("$hp")
  # One file per server: the background start truncates its file only once it runs, so a
  # shared file could still show the previous server's "ready".
  # chat_load gives up by itself after 60 s and says how many streams started.
  for ((i = 0; i < 350; i++)); do
    grep -qs ready "$work/hold.$s" && break
    kill -0 "$hp" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -q ready "$work/hold.$s"; then
    echo "run.sh: 1000 streams did not start on $s" >&2
    cat "$work/hold.$s.err" >&2
    stop $hp
    continue  # no figure: the streams that did start would understate it
  fi
  sleep 0.5
  # shellcheck disable=SC2046
  loaded=$(rss_kib $(server_pids $s))
  R[mem.$s.loaded]=$loaded
  R[mem.$s.per_stream]=$(awk -v a=$((loaded - idle)) 'BEGIN {printf "%.1f", a / 1000}')
  stop $hp
  sleep 1
done

# ---- phases, each server back to back, in several rounds that alternate which server goes first
for ((round = 0; round < rounds; round++)); do
  if ((round % 2 == 0)); then order="node nginx"; else order="nginx node"; fi
  for s in $order; do
    want get || break
    measure get $s requests wrk -t1 -c64 -d"${secs}s" --latency -H "Authorization: Bearer $token" \
      "https://127.0.0.1:$(server_port $s)/v1/health"
  done
  for s in $order; do
    want tls || break
    measure tls $s total "$work/chat_load" -close -p "$(server_port $s)" -c 32 -path /v1/health \
      -t "$token" -w 1 -d "$secs"
  done
  for n in 64 512; do
    want chat$n || continue
    for s in $order; do
      measure chat$n $s total "$work/chat_load" -p "$(server_port $s)" -c $n -path /v1/chat -model endless \
        -t "$token" -w 2 -d "$secs"
      sleep 1
    done
  done
  for n in 1 64; do
    want paced$n || continue
    for s in $order; do
      measure paced$n $s total "$work/chat_load" -p "$(server_port $s)" -c $n -path /v1/chat -model paced-10 \
        -t "$token" -w 1 -d "$secs"
      sleep 0.5
    done
  done
done

# ---- the table (phases that did not run have no figures)
set +u
row() {  # row NAME NODE NGINX TARGET_OP TARGET : ratio node/nginx against the target
  [[ -n "$2$3" ]] || return 0  # a phase that did not run
  if [[ -z "$2" || -z "$3" ]]; then
    printf "%-34s %12s %12s %7s  %-9s %s\n" "$1" "${2:--}" "${3:--}" "-" "" "no figure"
    return 0
  fi
  awk -v name="$1" -v a="$2" -v b="$3" -v op="$4" -v t="$5" 'BEGIN {
    r = (b > 0) ? a / b : 0
    ok = (op == ">=") ? (r >= t) : (op == "<=") ? (r <= t) : (r >= t && r <= op)
    tgt = (op == ">=" || op == "<=") ? op " " t : t "-" op
    printf "%-34s %12s %12s %7.2f  %-9s %s\n", name, a, b, r, tgt, ok ? "ok" : "MISS"
  }'
}
util() {
  [[ -n "${R[$1.node.server_util]:-}" ]] || return 0
  printf "    %-30s node %s%% / load %s%%   nginx %s%% / load %s%%\n" "cpu use (server / engine+load)" \
  "${R[$1.node.server_util]}" "${R[$1.node.load_util]}" "${R[$1.nginx.server_util]}" "${R[$1.nginx.load_util]}"
}
g() { kv "$3" "${R[$1.$2.raw]}"; }

echo
echo "vesk-node vs nginx on loopback (server on CPU 0; engine and load on CPU 1; ${secs}s windows, best of $rounds rounds)"
printf "%-34s %12s %12s %7s  %-9s %s\n" figure node nginx ratio target ""
printf "%-34s %12s %12s %7s  %-9s %s\n" "idle RSS (KiB)" "${R[mem.node.idle]}" "${R[mem.nginx.idle]}" "-" \
  "<= 10240" "$([[ ${R[mem.node.idle]} -le 10240 ]] && echo ok || echo MISS)"
row "RSS per held stream (KiB)" "${R[mem.node.per_stream]}" "${R[mem.nginx.per_stream]}" "<=" 1.0
row "GET health keep-alive req/s" "$(g get node rps)" "$(g get nginx rps)" ">=" 0.8
row "GET health CPU/req (us)" "${R[get.node.cpu_per_op_us]}" "${R[get.nginx.cpu_per_op_us]}" "<=" 1.3
row "GET health p99 (ms)" "$(g get node p99_ms)" "$(g get nginx p99_ms)" "<=" 2
util get
row "new TLS conn per GET conn/s" "$(g tls node conns_per_s)" "$(g tls nginx conns_per_s)" 1.1 0.9
row "new TLS conn CPU/conn (us)" "${R[tls.node.cpu_per_op_us]}" "${R[tls.nginx.cpu_per_op_us]}" "<=" 1000
util tls
for n in 64 512; do
  row "chat x$n chunks/s" "$(g chat$n node chunks_per_s)" "$(g chat$n nginx chunks_per_s)" ">=" 1.0
  row "chat x$n CPU/chunk (us)" "${R[chat$n.node.cpu_per_op_us]}" "${R[chat$n.nginx.cpu_per_op_us]}" "<=" 1.2
  row "chat x$n first chunk p50 (ms)" "$(g chat$n node first_p50_ms)" "$(g chat$n nginx first_p50_ms)" "<=" 1.5
  row "chat x$n first chunk max (ms)" "$(g chat$n node first_max_ms)" "$(g chat$n nginx first_max_ms)" "<=" 1000000
  util chat$n
done
for n in 1 64; do
  row "paced x$n delay p50 (us)" "$(g paced$n node delay_p50_us)" "$(g paced$n nginx delay_p50_us)" "<=" 1.0
  row "paced x$n delay p90 (us)" "$(g paced$n node delay_p90_us)" "$(g paced$n nginx delay_p90_us)" "<=" 1.0
  row "paced x$n CPU/chunk (us)" "${R[paced$n.node.cpu_per_op_us]}" "${R[paced$n.nginx.cpu_per_op_us]}" "<=" 1.0
  util paced$n
done
if want chat512; then
  echo "(chat x512: every stream must get its first chunk within 3000 ms; missing streams:" \
    "node $(g chat512 node missing), nginx $(g chat512 nginx missing))"
fi
