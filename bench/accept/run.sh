#!/usr/bin/env bash
# Accept storms: N clients connect at once; the figure is the time until the last one is served
# (greeted by the domain main server, or its byte echoed by an echo server). Runs the domain main
# server, our echo server and libevent's echo server in turn, each with the default listen queue
# and a raised one, for each N. Loopback only; every run is bounded.
#
#   bench/accept/run.sh
# Servers run pinned to SERVER_CPUS and the client to CLIENT_CPUS (separate cores), so the two do
# not take each other's processor.
# Settings (environment): BUILD_DIR (build), BASE_BUILD_DIR (a second tree's build: its domain main
# server runs too, for a side-by-side figure), CONNS ("1000 10000"), RAISED (4096), REPEAT (3),
# LIMIT (30 s per run), SERVER_CPUS (1-3), CLIENT_CPUS (4).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BASE_BUILD_DIR="${BASE_BUILD_DIR:-}"
CONNS="${CONNS:-1000 10000}"
RAISED="${RAISED:-4096}"
REPEAT="${REPEAT:-3}"
LIMIT="${LIMIT:-30}"
SERVER_CPUS="${SERVER_CPUS:-1-3}"
CLIENT_CPUS="${CLIENT_CPUS:-4}"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
CLIENT="$BUILD_DIR/bench/accept/bench_accept_client"

source "$ROOT/bench/servers.sh"

# run LABEL MODE N BACKLOG CMD...: median of REPEAT runs of the last-served time.
run() {
  local label="$1" mode="$2" n="$3" backlog="$4"
  shift 4
  local times=() shown=() fails=0 line
  for _ in $(seq "$REPEAT"); do
    local port
    port="$(free_port)"
    start_command taskset -c "$SERVER_CPUS" "$@" "$port" || { echo "$label: server did not start" >&2; return 0; }
    line="$(timeout $((LIMIT + 30)) taskset -c "$CLIENT_CPUS" "$CLIENT" --port "$port" --conns "$n" --limit "$LIMIT" \
      $mode || true)"
    stop_server
    local t served
    t="$(sed -n 's/.*all_served_s=\([-0-9.]*\).*/\1/p' <<<"$line")"
    served="$(sed -n 's/.* served=\([0-9]*\).*/\1/p' <<<"$line")"
    if [[ "$t" == "-1.000" || -z "$t" ]]; then
      # Not all served within LIMIT: the kernel dropped the rest (see the note at the end).
      fails=$((fails + 1))
      t="$LIMIT"
      shown+=("${served:-0}/$n")
    else
      shown+=("$t")
    fi
    times+=("$t")
    sleep 1  # the previous run's sockets leave TIME_WAIT behind, not the port
  done
  printf '%-22s %6d conns  backlog %-7s last served after %7.3f s  (runs: %s%s)\n' "$label" "$n" "$backlog" \
    "$(printf '%s\n' "${times[@]}" | median)" "${shown[*]}" "$([[ $fails -gt 0 ]] && echo "; $fails not all served within ${LIMIT}s")"
  printf '%-22s all served within 1 s in %d of %d runs, within 1.5 s in %d of %d\n' "" \
    "$(printf '%s\n' "${times[@]}" | awk '$1 <= 1.0' | wc -l)" "$REPEAT" \
    "$(printf '%s\n' "${times[@]}" | awk '$1 <= 1.5' | wc -l)" "$REPEAT"
}

echo "accept storm: time until the last of N simultaneous clients is served; median of $REPEAT runs; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on cpus $SERVER_CPUS, client on cpus $CLIENT_CPUS"
for n in $CONNS; do
  for backlog in default "$RAISED"; do
    b=0
    [[ "$backlog" != default ]] && b="$backlog"
    lb="$b"
    [[ "$b" == 0 ]] && lb=128  # the same queue as ours
    run "kelvra im" --greeting "$n" "$backlog" bash -c 'exec "$0" "$2" "$1"' "$BUILD_DIR/bench/accept/bench_accept_im" "$b"
    if [[ -n "$BASE_BUILD_DIR" ]]; then
      run "kelvra im (base)" --greeting "$n" "$backlog" bash -c 'exec "$0" "$2" "$1"' "$BASE_BUILD_DIR/bench/accept/bench_accept_im" "$b"
    fi
    run "echo ours" "" "$n" "$backlog" bash -c 'exec "$0" "$2" buffer "$1"' "$BUILD_DIR/bench/echo/bench_echo_server" "$b"
    run "echo libevent" "" "$n" "$backlog" bash -c 'exec "$0" "$2" "$1"' "$BUILD_DIR/bench/echo/bench_echo_libevent" "$lb"
  done
done
echo "(default: a listen queue of 128 for all three servers. A run given as served/N did not serve"
echo " every client within ${LIMIT}s: with the queue full, the kernel answers with SYN cookies and then"
echo " drops the connection it cannot queue; the client believes it is connected and waits for a"
echo " greeting that never comes, an echo client gets a reset for its byte.)"
