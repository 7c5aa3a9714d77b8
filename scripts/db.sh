#!/usr/bin/env bash
# A private MariaDB server on 127.0.0.1 for the tests and the local run.
#   scripts/db.sh start   initialises (first time), starts, loads db/schema.sql into a fresh database
#   scripts/db.sh stop    stops the server this script started, and nothing else
#   scripts/db.sh env     prints the connection settings as shell exports
# The data folder lives under the build tree ($KELVRA_BUILD_DIR, default build/).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${KELVRA_BUILD_DIR:-$ROOT/build}
DB_DIR=$BUILD_DIR/mariadb
PORT=${KELVRA_DB_PORT:-3307}
SOCK=$DB_DIR/mysqld.sock
PIDFILE=$DB_DIR/mysqld.pid
ENVFILE=$DB_DIR/db.env
DB_NAME=${KELVRA_DB_NAME:-kelvra}
DB_USER=kelvra
START_TIMEOUT=60

# shellcheck source=scripts/mariadb-bins.sh
. "$ROOT/scripts/mariadb-bins.sh"

running() { [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; }
root_sql() { "$CLIENT" --no-defaults -uroot --socket="$SOCK" "$@"; }

print_env() {
  # shellcheck disable=SC1090
  . "$ENVFILE"
  cat <<TXT
export KELVRA_DB_HOST=127.0.0.1
export KELVRA_DB_PORT=$PORT
export KELVRA_DB_USER=$DB_USER
export KELVRA_DB_PASSWORD=$KELVRA_DB_PASSWORD
export KELVRA_DB_NAME=$DB_NAME
export KELVRA_DB_SOCKET=$SOCK
TXT
}

start() {
  mkdir -p "$DB_DIR"
  if [ ! -d "$DB_DIR/data/mysql" ]; then
    rm -rf "$DB_DIR/data"
    "$INSTALL_DB" --no-defaults --datadir="$DB_DIR/data" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$DB_DIR/install.log" 2>&1 \
      || { cat "$DB_DIR/install.log" >&2; exit 1; }
  fi
  if [ ! -f "$ENVFILE" ]; then
    (umask 077; echo "KELVRA_DB_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')" >"$ENVFILE")
  fi
  if ! running; then
    "$MYSQLD" --no-defaults --datadir="$DB_DIR/data" --port="$PORT" --bind-address=127.0.0.1 \
      --socket="$SOCK" --pid-file="$PIDFILE" --user="$(id -un)" \
      --log-error="$DB_DIR/mysqld.err" --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci --lower-case-table-names=0 \
      --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 \
      --max-connections=2000 --skip-name-resolve >/dev/null 2>&1 &
    for _ in $(seq 1 $((START_TIMEOUT * 10))); do
      "$ADMIN" --no-defaults -uroot --socket="$SOCK" ping >/dev/null 2>&1 && break
      sleep 0.1
    done
    "$ADMIN" --no-defaults -uroot --socket="$SOCK" ping >/dev/null 2>&1 \
      || { echo "db.sh: MariaDB did not start" >&2; tail -n 30 "$DB_DIR/mysqld.err" >&2; exit 1; }
  fi
  # shellcheck disable=SC1090
  . "$ENVFILE"
  root_sql <<SQL
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$KELVRA_DB_PASSWORD';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$KELVRA_DB_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'localhost' WITH GRANT OPTION;
SQL
  # KELVRA_DB_FRESH=0 keeps an existing database (the local run); the tests always start fresh.
  local exists
  exists=$(root_sql -N -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='$DB_NAME'")
  if [ "${KELVRA_DB_FRESH:-1}" = 1 ] || [ "$exists" = 0 ]; then
    root_sql -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
    if [ -f "$ROOT/db/schema.sql" ]; then
      root_sql "$DB_NAME" <"$ROOT/db/schema.sql"
    fi
  elif [ -f "$ROOT/db/migrate-keys.sql" ]; then
    # A database kept from an older schema gets what is missing (both files change nothing twice).
    root_sql "$DB_NAME" <"$ROOT/db/schema.sql" >/dev/null
    root_sql "$DB_NAME" <"$ROOT/db/migrate-keys.sql" >&2
  fi
  print_env
}

stop() {
  if running; then
    local pid
    pid=$(cat "$PIDFILE")
    "$ADMIN" --no-defaults -uroot --socket="$SOCK" shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$PIDFILE"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac
