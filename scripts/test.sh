#!/usr/bin/env bash
# Set-up, build, private database up, every test, database down; the exit code is the result.
#   FUZZ_SECONDS   seconds each fuzz target runs (default 30; 0 skips fuzzing)
#   SKIP_TSAN=1    skips the ThreadSanitizer build of the multi-threaded tests
#   SKIP_CLUSTER=1 skips the tests on a 3-node Galera cluster (scripts/galera.sh)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
export KELVRA_BUILD_DIR=${KELVRA_BUILD_DIR:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
LOG_DIR=$KELVRA_BUILD_DIR/test-logs

bash scripts/setup.sh || { echo "setup failed" >&2; exit 1; }

cmake -S . -B "$KELVRA_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$KELVRA_BUILD_DIR" -j "$JOBS" || { echo "build failed" >&2; exit 1; }
mkdir -p "$LOG_DIR"

db_env=$(bash scripts/db.sh start) || { echo "database did not start" >&2; exit 1; }
eval "$db_env"
# The exit status stays the tests' result, whatever the stop answers.
trap 'status_on_exit=$?; bash "$ROOT/scripts/db.sh" stop || echo "stopping the database failed" >&2
      [ "${SKIP_CLUSTER:-0}" = 1 ] || bash "$ROOT/scripts/galera.sh" stop || echo "stopping the cluster failed" >&2
      exit $status_on_exit' EXIT

status=0
passed=0
failed=0
# Adds the counts of one ctest run (from its summary line) to the totals.
count() {
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  [ -n "$line" ] || return 0
  nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
}

# Tests on the database cluster change its nodes: they run apart, one at a time, below.
CLUSTER_TESTS='^(e2e\.ClusterTest|library\.OfflineCluster)\.'
# The cluster drops a lost node after 2 s of silence instead of 5: a slow machine's stalls then
# stay well inside what the failover tests allow (an operator tunes it the same way).
export KELVRA_GALERA_OPTIONS=${KELVRA_GALERA_OPTIONS-"evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.install_timeout=PT4S"}

echo "== tests"
ctest --test-dir "$KELVRA_BUILD_DIR" -j "$JOBS" -E "$CLUSTER_TESTS" --output-on-failure --timeout 600 2>&1 \
  | tee "$LOG_DIR/ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
count "$LOG_DIR/ctest.log"

if [ "${SKIP_CLUSTER:-0}" != 1 ]; then
  echo "== tests on a 3-node Galera cluster"
  if galera_env=$(bash scripts/galera.sh start); then
    (eval "$galera_env"; ctest --test-dir "$KELVRA_BUILD_DIR" -j 1 -R "$CLUSTER_TESTS" --no-tests=error \
       --output-on-failure --timeout 600) 2>&1 | tee "$LOG_DIR/ctest-cluster.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    count "$LOG_DIR/ctest-cluster.log"
  else
    echo "the cluster did not start" >&2; failed=$((failed + 1)); status=1
  fi
  bash scripts/galera.sh stop || echo "stopping the cluster failed" >&2
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  echo "== multi-threaded tests under ThreadSanitizer"
  TSAN_DIR=$KELVRA_BUILD_DIR-tsan
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_SANITIZE=thread \
    -DKELVRA_MT_TESTS_ONLY=ON -DKELVRA_BENCH=OFF >/dev/null \
    && cmake --build "$TSAN_DIR" -j "$JOBS" || { echo "tsan build failed" >&2; status=1; }
  if [ -d "$TSAN_DIR" ]; then
    # TSan needs a fixed address layout on kernels with high mmap randomness.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp" setarch "$(uname -m)" -R \
      ctest --test-dir "$TSAN_DIR" -j "$JOBS" --output-on-failure --no-tests=error --timeout 900 \
      2>&1 | tee "$LOG_DIR/ctest-tsan.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    count "$LOG_DIR/ctest-tsan.log"
  fi
fi

if [ "$FUZZ_SECONDS" != 0 ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzzing, ${FUZZ_SECONDS}s a target"
  FUZZ_DIR=$KELVRA_BUILD_DIR-fuzz
  if cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_FUZZ=ON \
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null \
     && cmake --build "$FUZZ_DIR" -j "$JOBS"; then
    if bash scripts/fuzz.sh "$FUZZ_DIR/fuzzers" "$FUZZ_SECONDS"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1)); status=1
    fi
  else
    echo "fuzz build failed" >&2; failed=$((failed + 1)); status=1
  fi
fi

echo "$passed passed, $failed failed"
exit $status
