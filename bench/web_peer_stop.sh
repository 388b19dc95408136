#!/usr/bin/env bash
# Stops what web_peer_start.sh started in DIR (SIGTERM, then SIGKILL after
# 30 s); fails when a process was not running or did not stop.
# Usage: web_peer_stop.sh DIR
set -uo pipefail
dir=$(realpath -m "$1")
status=0
for name in front host; do
  [ -f "$dir/$name.pid" ] || continue
  pid=$(cat "$dir/$name.pid")
  rm -f "$dir/$name.pid"
  kill -TERM "$pid" 2>/dev/null || { echo "web_peer_stop: $name ($pid) was not running" >&2; status=1; continue; }
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    echo "web_peer_stop: $name ($pid) did not stop" >&2
    status=1
  fi
done
rm -f "$dir/peer.env"
exit $status
