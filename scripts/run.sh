#!/usr/bin/env bash
# Builds kelvra and runs it in the foreground from run/, with a local MariaDB unless
# DB_HOST or an existing run/db.ini points elsewhere. Arguments go to kelvra.
#   scripts/run.sh [selector]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
export KELVRA_BUILD_DIR=${KELVRA_BUILD_DIR:-$ROOT/build}
RUN_DIR=$ROOT/run

bash scripts/setup.sh
cmake -S . -B "$KELVRA_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$KELVRA_BUILD_DIR"

mkdir -p "$RUN_DIR"
cp -f "$KELVRA_BUILD_DIR/kelvra" "$RUN_DIR/"
[ -f "$KELVRA_BUILD_DIR/libTolvex.so" ] && cp -f "$KELVRA_BUILD_DIR/libTolvex.so" "$RUN_DIR/"
for plugin in "$KELVRA_BUILD_DIR"/plugins/*/*.dll; do
  [ -e "$plugin" ] && cp -f "$plugin" "$RUN_DIR/"
done

local_db=0
if [ -z "${DB_HOST:-}" ] && { [ ! -f "$RUN_DIR/db.ini" ] || grep -q '^Port=3307' "$RUN_DIR/db.ini"; }; then
  local_db=1
  db_env=$(KELVRA_DB_NAME=kelvra_run KELVRA_DB_FRESH=0 bash scripts/db.sh start)
  eval "$db_env"
  trap 'bash "$ROOT/scripts/db.sh" stop' EXIT
  if [ ! -f "$RUN_DIR/db.ini" ]; then
    (umask 077; cat >"$RUN_DIR/db.ini" <<INI
[Database]
Host=127.0.0.1
Port=$KELVRA_DB_PORT
UID=$KELVRA_DB_USER
Database=$KELVRA_DB_NAME
DataBaseType=MySQL
PWDecrypt=0
Password=$KELVRA_DB_PASSWORD
INI
)
  fi
fi

cd "$RUN_DIR"
if [ "$local_db" = 1 ]; then
  ./kelvra "$@" || exit $?
else
  exec ./kelvra "$@"
fi
