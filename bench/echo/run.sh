#!/usr/bin/env bash
# Echo benchmark: runs our echo server and the libevent one in turn on the same pinned cores with
# the same ping-pong client, prints messages/s, MiB/s and the ratio ours/libevent per setting, then
# the resident memory per idle connection of both servers. Loopback only; every run is bounded.
#
#   bench/echo/run.sh                  # builds what is missing in build/ first
# Settings (environment): BUILD_DIR, SERVER_CPU (default 1), CLIENT_CPUS (default 2,3),
# CLIENT_THREADS (2), SECS (5), WARMUP (1), REPEAT (3), IDLE_CONNS (10000), ECHO_MODE (buffer),
# PARTS ("throughput idle").
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SERVER_CPU="${SERVER_CPU:-1}"
CLIENT_CPUS="${CLIENT_CPUS:-2,3}"
CLIENT_THREADS="${CLIENT_THREADS:-2}"
SECS="${SECS:-5}"
WARMUP="${WARMUP:-1}"
REPEAT="${REPEAT:-3}"
IDLE_CONNS="${IDLE_CONNS:-10000}"
# How our echo server reads: buffer (straight into a shared buffer, sent back as it is) or stream.
ECHO_MODE="${ECHO_MODE:-buffer}"
# Which parts to run: throughput, idle or both.
PARTS="${PARTS:-throughput idle}"
SETTINGS=("100 4096" "1000 128")
# Hard bound of one client run, seconds.
RUN_LIMIT="$(awk -v s="$SECS" -v w="$WARMUP" 'BEGIN {printf "%d", s + w + 60}')"

BIN="$BUILD_DIR/bench/echo"
if [[ ! -x "$BIN/bench_echo_server" || ! -x "$BIN/bench_echo_client" || ! -x "$BIN/bench_echo_libevent" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target bench_echo_server bench_echo_client bench_echo_libevent
fi

# More descriptors for the idle-connection run (soft limit only, within the hard one).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

source "$ROOT/bench/servers.sh"

# start_server NAME PORT [MODE]: starts the server pinned to SERVER_CPU and waits for its LISTENING
# line. NAME "server" is ours (MODE buffer or stream), "libevent" the reference.
start_server() { start_command taskset -c "$SERVER_CPU" "$BIN/bench_echo_$1" "$2" ${3:-}; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Server CPU time so far (user + system), microseconds.
cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.0f", ($14 + $15) * 1000000 / hz}' "/proc/$1/stat"; }

# run_once NAME CONNS SIZE: prints "msgs_per_s server_cpu_us_per_msg".
run_once() {
  local port line cpu
  port="$(free_port)"
  start_server "$1" "$port" "$ECHO_MODE"
  line="$(timeout "$RUN_LIMIT" taskset -c "$CLIENT_CPUS" "$BIN/bench_echo_client" --port "$port" \
    --conns "$2" --size "$3" --secs "$SECS" --warmup "$WARMUP" --threads "$CLIENT_THREADS")"
  cpu="$(cpu_us "$SERVER_PID")"
  stop_server
  awk -v cpu="$cpu" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s %.2f\n", v["msgs_per_s"], (v["total_msgs"] > 0 ? cpu / v["total_msgs"] : 0)
  }' <<<"$line"
}

if [[ " $PARTS " == *" throughput "* ]]; then
echo "echo benchmark ($ECHO_MODE mode): server on cpu $SERVER_CPU, client on cpus $CLIENT_CPUS ($CLIENT_THREADS threads)," \
  "${SECS}s per run after ${WARMUP}s warm-up, median of $REPEAT runs"
echo "  throughput ratio = ours/libevent messages per second;" \
  "CPU ratio = libevent/ours server CPU per echo (above 1: ours spends less)"
for setting in "${SETTINGS[@]}"; do
  read -r conns size <<<"$setting"
  ours=() theirs=()
  for _ in $(seq "$REPEAT"); do
    # Alternate, so drift in the machine's load hits both alike.
    ours+=("$(run_once server "$conns" "$size")")
    theirs+=("$(run_once libevent "$conns" "$size")")
  done
  o_msgs="$(printf '%s\n' "${ours[@]}" | awk '{print $1}' | median)"
  t_msgs="$(printf '%s\n' "${theirs[@]}" | awk '{print $1}' | median)"
  o_cpu="$(printf '%s\n' "${ours[@]}" | awk '{print $2}' | median)"
  t_cpu="$(printf '%s\n' "${theirs[@]}" | awk '{print $2}' | median)"
  o_mib="$(awk -v m="$o_msgs" -v s="$size" 'BEGIN {printf "%.2f", m * s / 1048576}')"
  t_mib="$(awk -v m="$t_msgs" -v s="$size" 'BEGIN {printf "%.2f", m * s / 1048576}')"
  ratio="$(awk -v a="$o_msgs" -v b="$t_msgs" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')"
  cpu_ratio="$(awk -v a="$o_cpu" -v b="$t_cpu" 'BEGIN {printf "%.3f", (a > 0 ? b / a : 0)}')"
  printf '%5d conns x %5d B: ours %8.0f msg/s %8s MiB/s %6s us/echo | libevent %8.0f msg/s %8s MiB/s %6s us/echo\n' \
    "$conns" "$size" "$o_msgs" "$o_mib" "$o_cpu" "$t_msgs" "$t_mib" "$t_cpu"
  printf '    ours/libevent: throughput %s, CPU %s   (runs ours: %s| libevent: %s)\n' "$ratio" "$cpu_ratio" \
    "$(printf '%s ' "${ours[@]// /\/}")" "$(printf '%s ' "${theirs[@]// /\/}")"
done

fi

# Resident memory per idle connection: RSS with IDLE_CONNS open connections minus RSS before them,
# once for connections that never sent anything and once for connections that did one echo.
[[ " $PARTS " == *" idle "* ]] || exit 0
for echo in 0 1; do
  for server in "server buffer" "server stream" "libevent"; do
    read -r name mode <<<"$server"
    port="$(free_port)"
    start_server "$name" "$port" "$mode"
    sleep 0.2
    before="$(rss_kib "$SERVER_PID")"
    fifo="$(mktemp -u)"
    mkfifo "$fifo"
    timeout "$RUN_LIMIT" taskset -c "$CLIENT_CPUS" "$BIN/bench_echo_client" --port "$port" --idle "$IDLE_CONNS" \
      --echo "$echo" --hold 3 >"$fifo" &
    client=$!
    ready=""
    read -r ready _ <"$fifo" || true
    rm -f "$fifo"
    sleep 1
    after="$(rss_kib "$SERVER_PID")"
    wait "$client" || true
    stop_server
    [[ "$ready" == READY ]] || { echo "idle client did not get ready ($name)" >&2; continue; }
    awk -v n="$IDLE_CONNS" -v b="$before" -v a="$after" -v s="$server" -v e="$echo" \
      'BEGIN {printf "idle %-13s %d conns, %s: RSS %d KiB -> %d KiB, %.0f bytes per connection\n", s, n,
              (e ? "after one echo each" : "never used"), b, a, (a - b) * 1024 / n}'
  done
done
