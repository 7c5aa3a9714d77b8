#!/usr/bin/env bash
# Cold start of the whole kelvra process: from exec to "Server started successfully", in a fresh
# run folder each time (no config.ini, keys.ini or identity yet), on free loopback ports.
#   bench/startup.sh [kelvra path] [runs]     (defaults: build/kelvra, 5)
# Prints, per run, the wall-clock seconds and the seconds kelvra reports itself, and what the
# start-up spends beyond its 13 pauses of 100 ms (one after each server it starts).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
KELVRA=${1:-$ROOT/build/kelvra}
RUNS=${2:-5}
LIB=$(dirname "$KELVRA")/libTolvex.so
WAIT_S=60
# The start-up pauses 100 ms after each of the 13 servers it starts: time that is no work.
PAUSES_S=1.3

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

total=0
work_total=0
for i in $(seq 1 "$RUNS"); do
  dir=$(mktemp -d)
  cp "$KELVRA" "$LIB" "$dir/"
  cat >"$dir/config.ini" <<INI
[router]
ip=127.0.0.1
port=$(free_port)
[PresenceServer]
ip=127.0.0.1
port=$(free_port)
[imserver]
ip=127.0.0.1
port=$(free_port)
INI
  fifo=$dir/console
  mkfifo "$fifo"
  start=$(date +%s.%N)
  (cd "$dir" && exec ./kelvra <"$fifo" >"$dir/out.txt" 2>&1) &
  pid=$!
  exec 3>"$fifo"  # keeps the console open
  reported=""
  for _ in $(seq 1 $((WAIT_S * 100))); do
    if line=$(grep -a -m1 'Server started successfully, time: ' "$dir/out.txt" 2>/dev/null); then
      end=$(date +%s.%N)
      reported=$(sed -E 's/.*time: ([0-9.]+) seconds.*/\1/' <<<"$line")
      break
    fi
    sleep 0.01
  done
  echo q >&3
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  if [ -z "$reported" ]; then
    echo "run $i: kelvra did not start (see $dir/out.txt)" >&2
    exit 1
  fi
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  total=$(awk -v a="$total" -v b="$wall" 'BEGIN { printf "%.6f", a + b }')
  printf 'run %d: %.3f s wall, %s s reported\n' "$i" "$wall" "$reported"
  work=$(awk -v a="$reported" -v p="$PAUSES_S" 'BEGIN { printf "%.6f", a - p }')
  work_total=$(awk -v a="$work_total" -v b="$work" 'BEGIN { printf "%.6f", a + b }')
  printf 'run %d: start-up work beyond the 13 pauses of 100 ms: %.3f s reported, %.3f s wall\n' "$i" "$work" \
    "$(awk -v a="$wall" -v p="$PAUSES_S" 'BEGIN { printf "%.6f", a - p }')"
  rm -rf "$dir"
done
printf 'mean: %.3f s wall over %d runs\n' "$(awk -v a="$total" -v n="$RUNS" 'BEGIN { printf "%.6f", a / n }')" "$RUNS"
printf 'mean start-up work beyond the 13 pauses of 100 ms: %.3f s reported over %d runs\n' \
  "$(awk -v a="$work_total" -v n="$RUNS" 'BEGIN { printf "%.6f", a / n }')" "$RUNS"
