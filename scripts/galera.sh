#!/usr/bin/env bash
# A 3-node MariaDB Galera cluster on 127.0.0.1, for the cluster tests and for an operator to try.
#   scripts/galera.sh start          fresh cluster: node 1 bootstraps, 2 and 3 join by rsync state
#                                    transfer; the kelvra account and database (schema loaded) are
#                                    made; prints the settings as shell exports
#   scripts/galera.sh stop           stops the nodes this script started, and nothing else
#   scripts/galera.sh env            prints the settings again
#   scripts/galera.sh status         one line per node: pid, wsrep_ready, cluster size
#   scripts/galera.sh kill N         SIGKILL node N (a lost machine)
#   scripts/galera.sh start-node N   starts node N again; it rejoins and catches up
#   scripts/galera.sh isolate N 1|0  cuts node N off the cluster's traffic (gmcast.isolate) or back
# Each node has its own folder under $KELVRA_GALERA_DIR (default <build>/galera/nodeN) and four
# ports from $KELVRA_GALERA_PORT (default 4400): node N uses base+10*(N-1) for SQL, +1 group
# traffic, +2 incremental and +3 full state transfer. Started by root, the nodes run as user mysql.
# Extra provider options (e.g. "evs.suspect_timeout=PT3S") go in $KELVRA_GALERA_OPTIONS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${KELVRA_BUILD_DIR:-$ROOT/build}
DIR=${KELVRA_GALERA_DIR:-$BUILD_DIR/galera}
BASE=${KELVRA_GALERA_PORT:-4400}
NODES=3
DB_NAME=${KELVRA_GALERA_DB_NAME:-kelvra}
DB_USER=kelvra
ENVFILE=$DIR/galera.env
START_TIMEOUT=120
STOP_TIMEOUT=60
PROVIDER=${KELVRA_GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}

# shellcheck source=scripts/mariadb-bins.sh
. "$ROOT/scripts/mariadb-bins.sh"

if [ "$(id -u)" = 0 ]; then RUN_USER=mysql; else RUN_USER=$(id -un); fi

sql_port() { echo $((BASE + 10 * ($1 - 1))); }
node_dir() { echo "$DIR/node$1"; }
sock() { echo "$(node_dir "$1")/mysqld.sock"; }
pidfile() { echo "$(node_dir "$1")/mysqld.pid"; }
node_pid() { [ -f "$(pidfile "$1")" ] && cat "$(pidfile "$1")" 2>/dev/null || true; }
running() { local pid; pid=$(node_pid "$1"); [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }
root_sql() { local n=$1; shift; "$CLIENT" --no-defaults -uroot --socket="$(sock "$n")" "$@"; }
status_var() { root_sql "$1" -N -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | awk '{print $2}'; }

check_node() {
  case "${1:-}" in [1-9]) [ "$1" -le "$NODES" ] && return ;; esac
  echo "galera.sh: no node '${1:-}' (1-$NODES)" >&2; exit 2
}

cluster_address() {
  local list="" n
  for n in $(seq 1 $NODES); do list+="${list:+,}127.0.0.1:$(($(sql_port "$n") + 1))"; done
  echo "gcomm://$list"
}

write_cnf() {
  local n=$1 d port
  d=$(node_dir "$n")
  port=$(sql_port "$n")
  cat >"$d/my.cnf" <<CNF
[mysqld]
datadir=$d/data
port=$port
bind-address=127.0.0.1
socket=$d/mysqld.sock
pid-file=$d/mysqld.pid
log-error=$d/mysqld.err
user=$RUN_USER
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
lower-case-table-names=0
skip-name-resolve
max-connections=1000
innodb-buffer-pool-size=64M
innodb-log-file-size=16M
innodb-flush-log-at-trx-commit=2
innodb-autoinc-lock-mode=2
binlog-format=ROW
default-storage-engine=InnoDB
wsrep-on=ON
wsrep-provider=$PROVIDER
wsrep-cluster-name=kelvra
wsrep-cluster-address=$(cluster_address)
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:$((port + 1))
wsrep-node-incoming-address=127.0.0.1:$port
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:$((port + 3))
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$((port + 1));ist.recv_addr=127.0.0.1:$((port + 2));gcache.size=64M${KELVRA_GALERA_OPTIONS:+;$KELVRA_GALERA_OPTIONS}"
# Every table must have a primary key: Galera replicates changes by key.
wsrep-mode=REQUIRED_PRIMARY_KEY
CNF
}

wait_synced() {
  local n=$1 pid=$2
  for _ in $(seq 1 $((START_TIMEOUT * 5))); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(status_var "$n" wsrep_local_state_comment)" = Synced ] && [ "$(status_var "$n" wsrep_ready)" = ON ] && return 0
    sleep 0.2
  done
  echo "galera.sh: node $n did not reach Synced" >&2
  tail -n 40 "$(node_dir "$n")/mysqld.err" >&2 || true
  return 1
}

start_node() {
  local n=$1 bootstrap=${2:-0} pid
  running "$n" && return 0
  local d
  d=$(node_dir "$n")
  [ "$RUN_USER" = mysql ] && chown -R mysql: "$d"
  if [ "$bootstrap" = 1 ]; then
    "$MYSQLD" --defaults-file="$d/my.cnf" --wsrep-new-cluster >/dev/null 2>&1 &
  else
    "$MYSQLD" --defaults-file="$d/my.cnf" >/dev/null 2>&1 &
  fi
  pid=$!
  wait_synced "$n" "$pid"
}

print_env() {
  # shellcheck disable=SC1090
  . "$ENVFILE"
  local hosts="" n
  for n in $(seq 1 $NODES); do hosts+="${hosts:+,}127.0.0.1:$(sql_port "$n")"; done
  cat <<TXT
export KELVRA_GALERA_HOSTS=$hosts
export KELVRA_GALERA_USER=$DB_USER
export KELVRA_GALERA_PASSWORD=$KELVRA_GALERA_PASSWORD
export KELVRA_GALERA_DB_NAME=$DB_NAME
export KELVRA_GALERA_SCRIPT=$ROOT/scripts/galera.sh
export KELVRA_GALERA_DIR=$DIR
export KELVRA_GALERA_PORT=$BASE
TXT
}

start() {
  bash "$ROOT/scripts/setup.sh" >&2
  stop
  mkdir -p "$DIR"
  [ "$RUN_USER" = mysql ] && chmod 755 "$DIR"
  if [ "$RUN_USER" = mysql ] && ! runuser -u mysql -- test -x "$DIR"; then
    echo "galera.sh: user mysql cannot reach $DIR; set KELVRA_GALERA_DIR to a folder it can" >&2; exit 1
  fi
  (umask 077; echo "KELVRA_GALERA_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')" >"$ENVFILE")
  local n
  for n in $(seq 1 $NODES); do
    rm -rf "$(node_dir "$n")"
    mkdir -p "$(node_dir "$n")/data"
    write_cnf "$n"
  done
  "$INSTALL_DB" --no-defaults --datadir="$(node_dir 1)/data" --user="$RUN_USER" \
    --auth-root-authentication-method=socket --skip-test-db >"$DIR/install.log" 2>&1 \
    || { cat "$DIR/install.log" >&2; exit 1; }
  start_node 1 1
  # shellcheck disable=SC1090
  . "$ENVFILE"
  root_sql 1 <<SQL
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$KELVRA_GALERA_PASSWORD';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$KELVRA_GALERA_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'localhost' WITH GRANT OPTION;
DROP DATABASE IF EXISTS \`$DB_NAME\`;
CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
SQL
  root_sql 1 "$DB_NAME" <"$ROOT/db/schema.sql"
  # Joiners in parallel: each takes a full state transfer from a synced node.
  local pids=() status=0
  for n in $(seq 2 $NODES); do start_node "$n" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  [ "$status" = 0 ] || { echo "galera.sh: a node did not join" >&2; exit 1; }
  print_env
}

stop_node() {
  local n=$1 pid
  pid=$(node_pid "$n")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    "$ADMIN" --no-defaults -uroot --socket="$(sock "$n")" shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 $((STOP_TIMEOUT * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$(pidfile "$n")"
}

stop() {
  local n
  for n in $(seq $NODES -1 1); do stop_node "$n"; done
}

kill_node() {
  local pid
  pid=$(node_pid "$1")
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$(pidfile "$1")"
}

status() {
  local n
  for n in $(seq 1 $NODES); do
    if running "$n"; then
      echo "node $n pid $(node_pid "$n") port $(sql_port "$n") ready $(status_var "$n" wsrep_ready)" \
           "state $(status_var "$n" wsrep_local_state_comment) size $(status_var "$n" wsrep_cluster_size)"
    else
      echo "node $n down"
    fi
  done
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  status) status ;;
  kill) check_node "${2:-}"; kill_node "$2" ;;
  start-node) check_node "${2:-}"; start_node "$2" ;;
  isolate)
    check_node "${2:-}"
    case "${3:-}" in 0|1) ;; *) echo "usage: $0 isolate N 1|0" >&2; exit 2 ;; esac
    root_sql "$2" -e "SET GLOBAL wsrep_provider_options='gmcast.isolate=$3'"
    # Back in the traffic, the node must find its way into the primary component again.
    if [ "$3" = 0 ]; then wait_synced "$2" "$(node_pid "$2")"; fi
    ;;
  *) echo "usage: $0 start|stop|env|status|kill N|start-node N|isolate N 1|0" >&2; exit 2 ;;
esac
