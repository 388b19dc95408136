#!/usr/bin/env bash
# Starts an engine (tqhost) and two web fronts (tqwebfront) on free ports of
# 127.0.0.1 for the web tests and the web benchmark, the shipped way: the
# root has its key, so both fronts encipher their frames (the second says
# so with --encipher) and the engine takes work from no plain peer.
# Usage: web-start.sh DIR LIBDIR ODB TQHOST TQWEBFRONT CMAKE REGDAT_SCRIPT [REGCMD SCRIPT]
#
# With REGCMD and SCRIPT, the root also gets the registrations of the
# regcmd script SCRIPT (the example application's), made by regcmd.
#
# Lays out an install root in DIR/root (registry/reg.dat from the build's
# generator and class list, generated/tqclasses.txt beside LIBDIR, with the
# connection module, the web connector, the event and HTTP logs and the test components; registry/conn.key; the HTTP log table
# "hits" in data/logs/events.db), starts the host and the fronts with their
# output in DIR/*.log and writes the facts to DIR/web.env.
set -euo pipefail

[ $# -eq 7 ] || [ $# -eq 9 ] ||
  { echo "usage: web-start.sh DIR LIBDIR ODB TQHOST TQWEBFRONT CMAKE REGDAT_SCRIPT [REGCMD SCRIPT]" >&2; exit 2; }
dir=$(realpath -m "$1"); libdir=$(realpath -m "$2"); odb=$(realpath -m "$3"); tqhost=$(realpath -m "$4")
front=$(realpath -m "$5"); cmake=$6; regdat=$(realpath -m "$7")
here=$(dirname "$(realpath "$0")")
# The build's class list and host module list lie beside its library folder.
classlist=$(dirname "$libdir")/generated/tqclasses.txt
hostmodules=$(dirname "$libdir")/generated/tqhostmodules.txt

fail() { echo "web-start: $*" >&2; for f in "$dir"/*.log; do [ -f "$f" ] && { echo "== $f" >&2; tail -n 30 "$f" >&2; }; done; "$here/web-stop.sh" "$dir" >/dev/null 2>&1 || true; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# Waits (up to 120 s) until the line $2 is in the file $1; fails when the
# process $3 ends first.
wait_line() {
  for _ in $(seq 1 1200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || fail "process $3 ended ($1)"
    sleep 0.1
  done
  fail "no '$2' in $1"
}
wait_port() {
  for _ in $(seq 1 1200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

# Clean start: whatever an earlier run left is stopped and removed.
[ -f "$dir/web.env" ] && "$here/web-stop.sh" "$dir" >/dev/null 2>&1 || true
rm -rf "$dir/root"
mkdir -p "$dir/root/registry" "$dir/root/data/logs"
ln -sfn "$libdir" "$dir/root/lib"
ln -sfn "$odb" "$dir/root/odb"
(umask 077; head -c 32 /dev/urandom >"$dir/root/registry/conn.key")

# The build's declared classes of the runtime, the NLS module, the logs,
# connections, the web connector, templates and the test components, and
# what regcmd needs for the access lists of the components it registers.
libraries=" contextmod dirsvc threadmod eventmod binder natlang eventlog connect webconnector tmplconvert
  tqtestapplogic tqtestwebcomp principals accesslist acldomains "
classes=()
while IFS= read -r c; do
  IFS='|' read -r _ _ lib <<<"$c"
  case "$libraries" in *[[:space:]]"$lib"[[:space:]]*) classes+=("$c") ;; esac
done <"$classlist"
[ ${#classes[@]} -gt 0 ] || fail "no classes in $classlist"
# The modules of a host that serves the web, as the build lists them.
modules=$(cut -d'|' -f1 "$hostmodules" | paste -sd@)
[ -n "$modules" ] || fail "no modules in $hostmodules"
joined=$(IFS=@; echo "${classes[*]}")
reg=$dir/root/registry/reg.dat
"$cmake" "-DOUT=$reg" "-DLIBDIR=$libdir" "-DCLASSES=$joined" "-DHOSTMODULES=$modules" -P "$regdat" ||
  fail "the registry file cannot be written"

engine_port=$(free_port)
web_port=$(free_port)
T=$'\t'
# WEB_MAX_READERS, when set, caps the engine's readers of the web port.
max_readers=""
[ -n "${WEB_MAX_READERS:-}" ] && max_readers="0${T}MaxReaders${T}4${T}${WEB_MAX_READERS}"$'\n'
# This engine's own port, then the web connector, the logs and the names.
sed -i "s/^0${T}Port${T}4${T}10818\$/0${T}Port${T}4${T}$engine_port/" "$reg"
cat >>"$reg" <<REG
6${T}HTTPAPI${T}${T}0
0${T}TQPortNum${T}4${T}$web_port
${max_readers}6${T}CONN${T}${T}0
0${T}DisableEcho${T}4${T}1
6${T}LOGGING${T}${T}0
0${T}EnableHTTPLog${T}4${T}1
0${T}HttpDataSource${T}1${T}logs
0${T}HttpDatabase${T}1${T}events
0${T}HttpTable${T}1${T}hits
0${T}HttpBatchSize${T}4${T}1000
0${T}HttpBatchInterval${T}4${T}1
6${T}HTTPLOG${T}${T}0
0${T}Port${T}4${T}$engine_port
4${T}NameTrans${T}${T}0
REG
for c in "${classes[@]}"; do
  IFS='|' read -r clsid name lib <<<"$c"
  case "$lib" in tqtestapplogic|tqtestwebcomp) printf '0\t%s\t1\t%s\n' "$name" "$clsid" >>"$reg" ;; esac
done
if [ $# -eq 9 ]; then
  TQ_ROOTDIR=$dir/root "$8" "$9" >"$dir/regcmd.log" 2>&1 || fail "regcmd $9 failed"
fi
db=$dir/root/data/logs/events.db
sqlite3 "$db" "CREATE TABLE hits (method VARCHAR(16), path VARCHAR(1024), status INTEGER, bytes INTEGER, msec INTEGER);" ||
  fail "the log table cannot be made"

export TQ_ROOTDIR=$dir/root
# Each log is emptied here, before its program starts: the waits below read
# it at once, and the started program's own redirection may come later, so
# an earlier run's lines must not be there to be found.
: >"$dir/host.log"
setsid "$tqhost" --root "$dir/root" >"$dir/host.log" 2>&1 </dev/null &
host_pid=$!
echo "$host_pid" >"$dir/host.pid"
wait_line "$dir/host.log" "running with" "$host_pid"
wait_port "$web_port"

start_front() {  # name, extra options
  local name=$1; shift
  : >"$dir/$name.log"
  setsid "$front" --listen 127.0.0.1:0 --engine "127.0.0.1:$web_port" --root "$dir/root" "$@" \
    >"$dir/$name.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/$name.pid"
  # The whole line, port and all (a busy machine may show its first bytes alone).
  wait_line "$dir/$name.log" "^tqwebfront: listening on 127\.0\.0\.1:[0-9][0-9]*," "$pid"
  local port
  port=$(sed -n 's/^tqwebfront: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/;T;p;q' "$dir/$name.log")
  [ -n "$port" ] || fail "no port in $dir/$name.log"
  echo "$port"
}
front_port=$(start_front front)
front_enc_port=$(start_front front-enc --encipher)

cat >"$dir/web.env" <<ENV
ROOT=$dir/root
DB=$db
ENGINE_WEB_PORT=$web_port
FRONT_PORT=$front_port
FRONT_ENC_PORT=$front_enc_port
ENV
echo "engine on 127.0.0.1:$web_port, fronts on 127.0.0.1:$front_port and 127.0.0.1:$front_enc_port (both enciphered)"
