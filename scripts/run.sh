#!/usr/bin/env bash
# Builds kelvra and runs it in the foreground from run/, with a local MariaDB (schema loaded on
# first use) unless DB_HOST or an existing run/db.ini points elsewhere. kelvra writes config.ini
# and keys.ini next to itself on its first start; this script writes db.ini.
#   scripts/run.sh [--demo] [selector]
#   --demo   loads sample data (one company, one department, two users with generated passwords,
#            printed here and kept in run/demo-accounts.txt). Without it no account exists.
# Type q and Enter to stop the server.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
export KELVRA_BUILD_DIR=${KELVRA_BUILD_DIR:-$ROOT/build}
RUN_DIR=${KELVRA_RUN_DIR:-$ROOT/run}
DB_PORT=${KELVRA_DB_PORT:-3307}
DEMO=0
args=()
for a in "$@"; do
  if [ "$a" = "--demo" ]; then DEMO=1; else args+=("$a"); fi
done

bash scripts/setup.sh
cmake -S . -B "$KELVRA_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$KELVRA_BUILD_DIR" --target kelvra Tolvex

mkdir -p "$RUN_DIR"
cp -f "$KELVRA_BUILD_DIR/kelvra" "$RUN_DIR/"
cp -f "$KELVRA_BUILD_DIR/libTolvex.so" "$RUN_DIR/"
for plugin in "$KELVRA_BUILD_DIR"/plugins/*/*.dll; do
  [ -e "$plugin" ] && cp -f "$plugin" "$RUN_DIR/"
done

db_sql() { "$(command -v mariadb || command -v mysql)" --no-defaults -h127.0.0.1 -P"$KELVRA_DB_PORT" \
             -u"$KELVRA_DB_USER" -p"$KELVRA_DB_PASSWORD" "$KELVRA_DB_NAME" "$@"; }
md5_upper() { printf '%s' "$1" | md5sum | cut -c1-32 | tr 'a-f' 'A-F'; }
new_password() { head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | cut -c1-12; }

load_demo() {
  local have
  have=$(db_sql -N -e "SELECT COUNT(*) FROM employee WHERE username IN ('demo1','demo2')")
  if [ "$have" != 0 ]; then
    echo "run.sh: demo data already loaded (accounts in $RUN_DIR/demo-accounts.txt)"
    return
  fi
  local pw1 pw2
  pw1=$(new_password)
  pw2=$(new_password)
  db_sql <<SQL
SET NAMES utf8mb4;
INSERT INTO company (companyid, caption, createdate) VALUES (1, 'Demo Company', NOW());
INSERT INTO dept (deptid, caption, companyid, superid, sortnum) VALUES ('1', 'Head Office', 1, '0', 1);
INSERT INTO employee (userid, username, password, realname, createtime)
  VALUES (10001, 'demo1', '$(md5_upper "$pw1")', 'Demo User One', NOW()),
         (10002, 'demo2', '$(md5_upper "$pw2")', 'Demo User Two', NOW());
INSERT INTO deptemp (userid, deptid, companyid, sortnum) VALUES (10001, '1', 1, 1), (10002, '1', 1, 2);
INSERT INTO global_value (typeid, keyvalue) VALUES (1, 10002), (3, 1)
  ON DUPLICATE KEY UPDATE keyvalue = VALUES(keyvalue);
SQL
  (umask 077; printf 'company 1, department 1\ndemo1 (user id 10001) password %s\ndemo2 (user id 10002) password %s\n' \
     "$pw1" "$pw2" >"$RUN_DIR/demo-accounts.txt")
  echo "run.sh: demo data loaded:"
  cat "$RUN_DIR/demo-accounts.txt"
}

local_db=0
if [ -z "${DB_HOST:-}" ] && { [ ! -f "$RUN_DIR/db.ini" ] || grep -q "^Port=$DB_PORT\$" "$RUN_DIR/db.ini"; }; then
  local_db=1
  pidfile=$KELVRA_BUILD_DIR/mariadb/mysqld.pid
  db_was_running=0
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && db_was_running=1
  db_env=$(KELVRA_DB_NAME=kelvra_run KELVRA_DB_FRESH=0 bash scripts/db.sh start)
  eval "$db_env"
  # Only a database server this script started is stopped with it.
  # The exit status stays kelvra's: a failed stop is reported, not made the script's result.
  if [ "$db_was_running" = 0 ]; then
    trap 'status=$?; bash "$ROOT/scripts/db.sh" stop || echo "run.sh: stopping the database failed" >&2; exit $status' EXIT
  fi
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
  if [ "$DEMO" = 1 ]; then load_demo; fi
elif [ "$DEMO" = 1 ]; then
  echo "run.sh: --demo needs the local database (DB_HOST or run/db.ini point elsewhere)" >&2
  exit 2
fi

cd "$RUN_DIR"
if [ "$local_db" = 1 ]; then
  ./kelvra "${args[@]}" || exit $?
else
  exec ./kelvra "${args[@]}"
fi
