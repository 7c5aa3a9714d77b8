#!/usr/bin/env bash
# Relay benchmark, side by side on loopback: our relay server and socat relay the same streams
# (one of STREAM_BYTES, then PAIRS pairs of PAIR_BYTES each at once), checked byte for byte, with
# the relay's resident memory; then UDP forward datagrams through our relay per second. socat runs
# twice: with its default 8 KiB reads (what our relay does: at most 8,192 bytes in flight per
# direction) and with 256 KiB reads (-b 262144), and both ratios are printed. The relay runs
# pinned to SERVER_CPU, the client to CLIENT_CPUS; each figure is the median of REPEAT runs, ours
# and socat's alternating. Every run is bounded.
#
#   bench/relay/run.sh            # builds what is missing in BUILD_DIR (Release) first
# Settings (environment): BUILD_DIR (build-release), SERVER_CPU (1), CLIENT_CPUS (2,3),
# STREAM_BYTES (1073741824), PAIRS (100), PAIR_BYTES (33554432), UDP_SIZE (64), UDP_SECS (5),
# REPEAT (3), PARTS ("stream pairs udp").
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
SERVER_CPU="${SERVER_CPU:-1}"
CLIENT_CPUS="${CLIENT_CPUS:-2,3}"
STREAM_BYTES="${STREAM_BYTES:-1073741824}"
PAIRS="${PAIRS:-100}"
PAIR_BYTES="${PAIR_BYTES:-33554432}"
UDP_SIZE="${UDP_SIZE:-64}"
UDP_SECS="${UDP_SECS:-5}"
REPEAT="${REPEAT:-3}"
PARTS="${PARTS:-stream pairs udp}"
RUN_LIMIT=300
PROOF="BENCH000-0000-0000-0000-000000000000BENCH000-0000-0000-0000-000000000001"

BIN="$BUILD_DIR/bench/relay"
if [[ ! -x "$BIN/bench_relay_server" || ! -x "$BIN/bench_relay_client" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target bench_relay_server bench_relay_client
fi
command -v socat >/dev/null || { echo "socat is missing (scripts/setup.sh installs it)" >&2; exit 1; }

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port free for both TCP and UDP on 127.0.0.1.
free_port() {
  python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        u.close(); t.close()'
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# Read size of the second socat run (socat's own default is 8192).
SOCAT_BIG_READ=262144

# start NAME PORT SINK: our relay ("relay"), socat ("socat", its default reads) or socat with
# SOCAT_BIG_READ-byte reads ("socat-big") relaying PORT to SINK, pinned to SERVER_CPU.
start() {
  if [[ "$1" == relay ]]; then
    (cd "$WORK" && exec taskset -c "$SERVER_CPU" "$BIN/bench_relay_server" "$2" "$PROOF" "$WORK/keys.ini" \
      >"$WORK/server.out" 2>&1) &
  else
    local bufsize=()
    [[ "$1" == socat-big ]] && bufsize=(-b "$SOCAT_BIG_READ")
    taskset -c "$SERVER_CPU" socat "${bufsize[@]}" TCP-LISTEN:"$2",bind=127.0.0.1,fork,reuseaddr \
      TCP:127.0.0.1:"$3" >"$WORK/server.out" 2>&1 &
  fi
  SERVER_PID=$!
  wait_port "$2" || { cat "$WORK/server.out" >&2; echo "$1 did not start" >&2; return 1; }
}

stop() {
  kill "$SERVER_PID" 2>/dev/null || true
  timeout 10 tail --pid="$SERVER_PID" -f /dev/null 2>/dev/null || kill -9 "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

# stream NAME PAIRS BYTES THREADS: prints the client's line.
stream() {
  local port sink args
  port="$(free_port)"
  sink="$(free_port)"
  start "$1" "$port" "$sink"
  if [[ "$1" == relay ]]; then args=(--relay "$port" --proof "$PROOF"); else args=(--socat "$port" --sink "$sink"); fi
  timeout "$RUN_LIMIT" taskset -c "$CLIENT_CPUS" "$BIN/bench_relay_client" stream "${args[@]}" --pairs "$2" \
    --bytes "$3" --threads "$4" --pid "$SERVER_PID"
  stop
}

field() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k {print $2}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# compare LABEL PAIRS BYTES THREADS
compare() {
  local ours=() theirs=() big=()
  for _ in $(seq "$REPEAT"); do
    ours+=("$(stream relay "$2" "$3" "$4")")
    theirs+=("$(stream socat "$2" "$3" "$4")")
    big+=("$(stream socat-big "$2" "$3" "$4")")
  done
  local o t b om tm opk tpk obase tbase bpk bbase
  o="$(for l in "${ours[@]}"; do field mib_per_s <<<"$l"; done | median)"
  t="$(for l in "${theirs[@]}"; do field mib_per_s <<<"$l"; done | median)"
  b="$(for l in "${big[@]}"; do field mib_per_s <<<"$l"; done | median)"
  bbase="$(for l in "${big[@]}"; do field rss_before_kib <<<"$l"; done | median)"
  bpk="$(for l in "${big[@]}"; do field rss_peak_kib <<<"$l"; done | median)"
  obase="$(for l in "${ours[@]}"; do field rss_before_kib <<<"$l"; done | median)"
  opk="$(for l in "${ours[@]}"; do field rss_peak_kib <<<"$l"; done | median)"
  tbase="$(for l in "${theirs[@]}"; do field rss_before_kib <<<"$l"; done | median)"
  tpk="$(for l in "${theirs[@]}"; do field rss_peak_kib <<<"$l"; done | median)"
  printf '%s: ours %s MiB/s | socat %s MiB/s | ours/socat %s\n' "$1" "$o" "$t" \
    "$(awk -v a="$o" -v b="$t" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '    memory (RSS, KiB, before -> peak): ours %s -> %s | socat (all processes) %s -> %s\n' \
    "$obase" "$opk" "$tbase" "$tpk"
  printf '    socat -b %s: %s MiB/s | ours/socat(-b %s) %s | memory %s -> %s\n' "$SOCAT_BIG_READ" "$b" \
    "$SOCAT_BIG_READ" "$(awk -v a="$o" -v b="$b" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "$bbase" "$bpk"
  printf '    runs ours: %s\n    runs socat: %s\n' "$(printf '%s; ' "${ours[@]}")" "$(printf '%s; ' "${theirs[@]}")"
  printf '    runs socat -b %s: %s\n' "$SOCAT_BIG_READ" "$(printf '%s; ' "${big[@]}")"
}

echo "relay benchmark: server on cpu $SERVER_CPU, client on cpus $CLIENT_CPUS, median of $REPEAT; load: $(uptime)"
[[ " $PARTS " == *" stream "* ]] && compare "1 stream of $STREAM_BYTES bytes" 1 "$STREAM_BYTES" 1
[[ " $PARTS " == *" pairs "* ]] && compare "$PAIRS pairs of $PAIR_BYTES bytes at once" "$PAIRS" "$PAIR_BYTES" 2
if [[ " $PARTS " == *" udp "* ]]; then
  runs=()
  for _ in $(seq "$REPEAT"); do
    port="$(free_port)"
    start relay "$port" 0
    runs+=("$(timeout "$RUN_LIMIT" taskset -c "$CLIENT_CPUS" "$BIN/bench_relay_client" udp --relay "$port" \
      --size "$UDP_SIZE" --secs "$UDP_SECS" --pid "$SERVER_PID")")
    stop
  done
  printf 'UDP forwards of %s bytes: %s datagrams/s forwarded (median; the client offered %s/s)\n' "$UDP_SIZE" \
    "$(for l in "${runs[@]}"; do field forwarded_per_s <<<"$l"; done | median)" \
    "$(for l in "${runs[@]}"; do field sent_per_s <<<"$l"; done | median)"
  printf '    runs: %s\n' "$(printf '%s; ' "${runs[@]}")"
fi
