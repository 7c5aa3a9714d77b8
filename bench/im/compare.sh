#!/usr/bin/env bash
# Runs bench_im of two builds in turn (alternating, so drift in the machine's load hits both alike)
# and prints each run's lines under its label. Needs the database (source the db settings first).
#
#   BASE_BUILD_DIR=../main/build-rel BUILD_DIR=build-rel bench/im/compare.sh deliveries memory
# Settings (environment): BUILD_DIR (build), BASE_BUILD_DIR (required), REPEAT (3), LIMIT (600 s
# per run). Arguments: the phases to run (bench_im's own; all by default).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
: "${BASE_BUILD_DIR:?set BASE_BUILD_DIR to the build folder of the tree to compare with}"
REPEAT="${REPEAT:-3}"
LIMIT="${LIMIT:-600}"

echo "bench_im side by side: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), phases: ${*:-all}"
for i in $(seq "$REPEAT"); do
  for side in base new; do
    dir="$BUILD_DIR"
    [[ "$side" == base ]] && dir="$BASE_BUILD_DIR"
    echo "--- run $i, $side ($dir), load $(cut -d' ' -f1 /proc/loadavg)"
    timeout "$LIMIT" "$dir/bench/im/bench_im" "$@" | sed "s/^/[$side] /" || echo "[$side] run failed or timed out"
  done
done
