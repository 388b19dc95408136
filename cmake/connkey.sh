#!/bin/sh
# Writes 32 random bytes, the engine crypt service's key for enciphered
# connection frames, to the given file (mode 0600), unless a key is already
# there.  The key is never printed.
set -eu
key=$1
[ -e "$key" ] && exit 0
umask 077
tmp="$key.new.$$"
trap 'rm -f "$tmp"' EXIT
head -c 32 /dev/urandom >"$tmp"
[ "$(wc -c <"$tmp")" -eq 32 ]
chmod 600 "$tmp"
# A hard link never replaces an existing file, even one made meanwhile.
ln "$tmp" "$key" 2>/dev/null || [ -e "$key" ]
