#!/usr/bin/env bash
# Runs every fuzz target in FOLDER for SECONDS each, several at once; fails on any crash.
#   scripts/fuzz.sh FOLDER SECONDS
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=$1
SECONDS_EACH=${2:-60}
JOBS=${JOBS:-$(nproc)}
WORK=$DIR/work
mkdir -p "$WORK"

run_one() {
  local bin=$1 name corpus
  name=$(basename "$bin")
  corpus=$WORK/$name
  mkdir -p "$corpus"
  [ -d "$ROOT/fuzz/corpus/$name" ] && cp -r "$ROOT/fuzz/corpus/$name/." "$corpus/" 2>/dev/null
  if "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$WORK/$name-" "$corpus" >"$WORK/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -Eo 'Done [0-9]+ runs' "$WORK/$name.log" | tail -n 1))"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "$WORK/$name.log"; return 1
  fi
}
export -f run_one
export ROOT WORK SECONDS_EACH
ls "$DIR"/*_fuzz >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
ls "$DIR"/*_fuzz | xargs -P "$JOBS" -I{} bash -c 'run_one {}'
