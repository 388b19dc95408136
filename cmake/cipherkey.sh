#!/bin/sh
# Writes a random 5-character key for the string cipher's no-key functions
# to the given file (mode 0600), unless a key is already there.  The key is
# never printed.
set -eu
key=$1
[ -e "$key" ] && exit 0
umask 077
tmp="$key.new.$$"
trap 'rm -f "$tmp"' EXIT
# Printable characters without the blank.
LC_ALL=C tr -dc '!-~' </dev/urandom | head -c 5 >"$tmp"
[ "$(wc -c <"$tmp")" -eq 5 ]
chmod 600 "$tmp"
# A hard link never replaces an existing file, even one made meanwhile.
ln "$tmp" "$key" 2>/dev/null || [ -e "$key" ]
