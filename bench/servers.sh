# Sourced by the benchmark scripts that run a server program in the background: at most one server
# at a time (SERVER_PID), stopped when the script ends.

SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_command CMD...: starts CMD and waits (10 s at most) for its LISTENING line.
start_command() {
  local out
  out="$(mktemp)"
  "$@" >"$out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 200); do
    grep -q LISTENING "$out" && { rm -f "$out"; return 0; }
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$out" >&2; rm -f "$out"; return 1; }
    sleep 0.05
  done
  rm -f "$out"
  echo "server did not start: $*" >&2
  return 1
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  timeout 20 tail --pid="$SERVER_PID" -f /dev/null 2>/dev/null || kill -9 "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
