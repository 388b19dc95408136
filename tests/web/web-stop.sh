#!/usr/bin/env bash
# Stops what web-start.sh started in DIR (SIGTERM, up to 60 s each); fails
# when a process does not end cleanly or its output holds a sanitizer report.
# Usage: web-stop.sh DIR
set -uo pipefail
dir=$(realpath -m "$1")
status=0
for name in front-enc front host; do
  [ -f "$dir/$name.pid" ] || continue
  pid=$(cat "$dir/$name.pid")
  rm -f "$dir/$name.pid"
  kill -TERM "$pid" 2>/dev/null || { echo "web-stop: $name ($pid) was not running" >&2; status=1; continue; }
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    echo "web-stop: $name ($pid) did not stop" >&2
    status=1
  fi
  if grep -Eq 'Sanitizer|runtime error' "$dir/$name.log" 2>/dev/null; then
    echo "web-stop: $name reported:" >&2
    cat "$dir/$name.log" >&2
    status=1
  fi
done
rm -f "$dir/web.env"
exit $status
