#!/usr/bin/env bash
# Builds the system (release tree: default compiler, -O2), lays out its
# install root in build/release/root with the example application, and
# serves it: the engine (tqhost) with its web connector and the web front
# (tqwebfront), both on 127.0.0.1.  Prints the URL of the example page and a
# `tqhost --request` line that runs the example without the web, then runs
# until Ctrl-C (SIGINT) or SIGTERM, which stop both.
#
# Settings (environment): TQ_WEB_PORT  the front's HTTP port (default: a
#                                      free one)
# The programs' output goes to build/release/run/*.log (the engine's: its
# own lines and every warning and error of its event log); the engine's
# event log, information included (a line for each web request's arrival
# and one for its time), goes to its text file
# build/release/root/logs/event.<engine port>.<time>, a new one every hour.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
cmake --preset release >/dev/null
cmake --build --preset release

bin=$PWD/build/release/bin
root=$PWD/build/release/root
logs=$PWD/build/release/run
mkdir -p "$logs"
export TQ_ROOTDIR=$root

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
engine_port=$(free_port)
connector_port=$(free_port)
front_port=${TQ_WEB_PORT:-0}

# The engine's configuration, set with regeditor as a deployer would: this
# engine's port, the web connector's port, and the modules tqhost loads (the
# build's list of a host that serves the web, generated/tqhostmodules.txt).
key='SOFTWARE\Quintara\Rodadorodoz Uvorez\4.0\CCS0'
modules=$(cut -d'|' -f1 "$PWD/build/release/generated/tqhostmodules.txt" | paste -sd';')
"$bin/regeditor" -u "$key\\ENG\\1" Port "$engine_port" 4
"$bin/regeditor" -u "$key\\HTTPAPI" TQPortNum "$connector_port" 4
"$bin/regeditor" -u "$key\\TQHOST" Modules "$modules" 1
# The event log: every line, information included, to its text file, which
# turns every hour; the console (host.log, which nothing turns) gets the
# warnings and errors of every module and the host's own lines, not a line
# per request.
mkdir -p "$root/logs"
"$bin/regeditor" -u "$key\\LOGGING" Mode 2 4
"$bin/regeditor" -u "$key\\LOGGING" ProcessConsole 1 4
"$bin/regeditor" -u "$key\\LOGGING" ConsoleMode 1 4
"$bin/regeditor" -u "$key\\LOGGING" Text 1 4
"$bin/regeditor" -u "$key\\LOGGING" TextPath "$root/logs/event" 1
"$bin/regeditor" -u "$key\\LOGGING" EnableRotation 1 4
"$bin/regeditor" -u "$key\\LOGGING" RotateTime '*:0:0 */*/*' 1

host_pid=
front_pid=
stop() {
  trap - INT TERM EXIT
  echo
  echo "Stopping the web front and the engine..."
  # The front first, and waited for: its stop sends the engine its last HTTP
  # log records, which the engine takes before its own stop writes its logs
  # a last time.
  if [ -n "$front_pid" ]; then
    kill -TERM "$front_pid" 2>/dev/null || true
    wait "$front_pid" 2>/dev/null || true
  fi
  [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "Stopped."
}
fail() {
  echo "run.sh: $*" >&2
  for f in "$logs"/host.log "$logs"/front.log; do [ -s "$f" ] && { echo "== $f" >&2; tail -n 20 "$f" >&2; }; done
  stop
  exit 1
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# Waits (up to 60 s) for the line $2 in the log $1 of the process $3.
wait_line() {
  for _ in $(seq 1 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || fail "$(basename "$1" .log) ended before it was ready"
    sleep 0.1
  done
  fail "no '$2' in $1 after 60 s"
}

# Each log is emptied before its program starts: the wait reads it at once,
# so the last run's lines must not be there to be found.
: >"$logs/host.log"
: >"$logs/front.log"
"$bin/tqhost" --root "$root" >"$logs/host.log" 2>&1 </dev/null &
host_pid=$!
wait_line "$logs/host.log" "running with" "$host_pid"
"$bin/tqwebfront" --listen "127.0.0.1:$front_port" --engine "127.0.0.1:$connector_port" --root "$root" --encipher \
  >"$logs/front.log" 2>&1 </dev/null &
front_pid=$!
# The whole line, port and all (a busy machine may show its first bytes alone).
wait_line "$logs/front.log" "^tqwebfront: listening on 127\.0\.0\.1:[0-9][0-9]*," "$front_pid"
front_port=$(sed -n 's/^tqwebfront: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/;T;p;q' "$logs/front.log")

cat <<EOF

The system is serving (install root $root):
  engine     tqhost, pid $host_pid, web connector on 127.0.0.1:$connector_port
  web front  tqwebfront, pid $front_pid, on 127.0.0.1:$front_port
  logs       $logs/host.log, $logs/front.log; the engine's event log
             $root/logs/event.$engine_port.*

Open the example page (the component "AppLogic Hello", its template filled
from the values in the query):
  http://127.0.0.1:$front_port/app/AppLogic%20Hello?name=Ada&items=cells,tiles
  curl 'http://127.0.0.1:$front_port/app/AppLogic%20Hello?name=Ada&items=cells,tiles'

Run the same component in an engine of its own, without the web (the page
goes to standard output, the engine's own lines to standard error; its web
connector finds the port taken by the engine above and says so):
  TQ_ROOTDIR=$root $bin/tqhost --request 'AppLogic Hello' name=Ada items=cells,tiles

Stop both with Ctrl-C (or kill $$).
EOF
# Waits for a signal; ends early, with the logs, when either program ends.
while kill -0 "$host_pid" 2>/dev/null && kill -0 "$front_pid" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
fail "a program ended by itself"
