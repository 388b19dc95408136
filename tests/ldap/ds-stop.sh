#!/usr/bin/env bash
# Stops the test directory server started by ds-start.sh and removes its
# instance.  Usage: ds-stop.sh <work directory>
set -uo pipefail

work=$(realpath -m "$1")
top=$work/ds
name="tq$(printf '%s' "$work" | md5sum | cut -c1-10)"
pidfile=$top/run/slapd.pid

if [ -f "$pidfile" ]; then
  pid=$(cat "$pidfile")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
fi
rm -rf "/etc/dirsrv/slapd-$name" "/run/lock/dirsrv/slapd-$name" "/tmp/$name.socket" \
       "/etc/sysconfig/dirsrv-$name" "/etc/default/dirsrv-$name" "$top"
echo "ds-stop: instance $name removed"
