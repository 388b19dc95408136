#!/usr/bin/env bash
# Starts the system's side of bench_web_peer: an engine (tqhost) and a web
# front (tqwebfront) serving the example application, laid out as
# scripts/run.sh lays out the release tree, in an install root of their own
# (DIR/root: the build root's libraries, messages and converters linked, its
# registry copied), with the HTTP log on (rows into DIR/root/data/logs/
# events.db, table "hits"), as the peer's web server keeps its access log.
# Everything listens on free ports of 127.0.0.1.  The facts go to DIR/peer.env.
# Usage: web_peer_start.sh DIR BUILD_ROOT BIN
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: web_peer_start.sh DIR BUILD_ROOT BIN" >&2; exit 2; }
dir=$(realpath -m "$1"); src=$(realpath -m "$2"); bin=$(realpath -m "$3")
here=$(dirname "$(realpath "$0")")

fail() { echo "web_peer_start: $*" >&2; for f in "$dir"/host.log "$dir"/front.log; do [ -s "$f" ] && { echo "== $f" >&2; tail -n 20 "$f" >&2; }; done; "$here/web_peer_stop.sh" "$dir" >/dev/null 2>&1 || true; exit 1; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_line() {  # file, text, pid
  for _ in $(seq 1 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || fail "$(basename "$1" .log) ended before it was ready"
    sleep 0.1
  done
  fail "no '$2' in $1 after 60 s"
}

[ -f "$dir/peer.env" ] && "$here/web_peer_stop.sh" "$dir" >/dev/null 2>&1 || true
[ -f "$src/registry/reg.dat" ] || fail "no install root in $src"
rm -rf "$dir/root"
mkdir -p "$dir/root/registry" "$dir/root/data/logs"
for d in lib odb conv31; do [ -e "$src/$d" ] && ln -sfn "$src/$d" "$dir/root/$d"; done
cp -a "$src/registry/." "$dir/root/registry/"
export TQ_ROOTDIR=$dir/root

engine_port=$(free_port)
connector_port=$(free_port)
# As scripts/run.sh sets them, with the HTTP log module and its settings.
key='SOFTWARE\Quintara\Rodadorodoz Uvorez\4.0\CCS0'
# The modules of a host that serves the web, as the build lists them beside
# its install root.
modules=$(cut -d'|' -f1 "$(dirname "$src")/generated/tqhostmodules.txt" | paste -sd';')
[ -n "$modules" ] || fail "no host module list beside $src"
set_value() { "$bin/regeditor" -u "$key\\$1" "$2" "$3" "$4" >/dev/null || fail "regeditor $1 $2"; }
set_value 'ENG\1' Port "$engine_port" 4
set_value HTTPAPI TQPortNum "$connector_port" 4
set_value TQHOST Modules "$modules" 1
set_value LOGGING EnableHTTPLog 1 4
set_value LOGGING HttpDataSource logs 1
set_value LOGGING HttpDatabase events 1
set_value LOGGING HttpTable hits 1
set_value LOGGING HttpBatchSize 1000 4
set_value LOGGING HttpBatchInterval 1 4
set_value HTTPLOG Port "$engine_port" 4
# The event log as a production engine keeps it, and as the peer keeps its
# error log ("warn"): errors and warnings to a text file (DIR/root/data/logs/
# events.<engine port>), nothing to the console.
set_value LOGGING ProcessConsole 0 4
set_value LOGGING Text 1 4
set_value LOGGING TextPath "$dir/root/data/logs/events" 1
set_value LOGGING Mode 1 4
db=$dir/root/data/logs/events.db
python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE hits (method VARCHAR(16), path VARCHAR(1024), status INTEGER, bytes INTEGER, msec INTEGER)"); c.commit()' "$db" ||
  fail "the log table cannot be made"

# Each log is emptied before its program starts: the waits read it at once,
# so an earlier run's lines must not be there to be found.
: >"$dir/host.log"
: >"$dir/front.log"
setsid "$bin/tqhost" --root "$dir/root" >"$dir/host.log" 2>&1 </dev/null &
host_pid=$!
echo "$host_pid" >"$dir/host.pid"
# Ready when its web connector listens (its notices go to the log file,
# written in batches); nothing connects to find out.
wait_port() {  # port, pid, what
  for _ in $(seq 1 600); do
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ] && return 0
    kill -0 "$2" 2>/dev/null || fail "$3 ended before it was ready"
    sleep 0.1
  done
  fail "$3 did not listen on $1 after 60 s"
}
wait_port "$connector_port" "$host_pid" host
setsid "$bin/tqwebfront" --listen 127.0.0.1:0 --engine "127.0.0.1:$connector_port" --root "$dir/root" --encipher \
  >"$dir/front.log" 2>&1 </dev/null &
front_pid=$!
echo "$front_pid" >"$dir/front.pid"
# The whole line, port and all (a busy machine may show its first bytes alone).
wait_line "$dir/front.log" "^tqwebfront: listening on 127\.0\.0\.1:[0-9][0-9]*," "$front_pid"
front_port=$(sed -n 's/^tqwebfront: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/;T;p;q' "$dir/front.log")
[ -n "$front_port" ] || fail "no port in $dir/front.log"
cat >"$dir/peer.env" <<ENV
FRONT_PORT=$front_port
ENGINE_WEB_PORT=$connector_port
HOST_PID=$host_pid
FRONT_PID=$front_pid
DB=$db
ENV
