#!/usr/bin/env bash
# The curl command against the front of the "web" fixture: a page, its
# status line and headers, posted bytes and an enciphered front's answer.
# Usage: web-curl.sh DIR
set -euo pipefail
. "$(realpath -m "$1")/web.env"
fail() { echo "web-curl: $*" >&2; exit 1; }

out=$(curl -sS -i "http://127.0.0.1:$FRONT_PORT/app/AppResult?body=Hello+from+curl")
# Matched in the shell: under pipefail a reader that stops early (head,
# grep -q) can fail the writer of the pipe and so the check.
[[ $out == "HTTP/1.1 200"* ]] || fail "no 200: $out"
grep -i '^Content-Type: text/html' <<<"$out" >/dev/null || fail "no Content-Type: $out"
[ "$(curl -sS "http://127.0.0.1:$FRONT_PORT/app/AppResult?body=Hello+from+curl")" = "Hello from curl" ] ||
  fail "wrong page"
[ "$(printf 'a&b' | curl -sS -H 'X-Id: c' --data-binary @- "http://127.0.0.1:$FRONT_ENC_PORT/app/WebComp?page")" = \
  "<p>page ca&b</p>" ] || fail "wrong posted page"
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$FRONT_PORT/app/WebComp?fail2")" = 500 ] ||
  fail "no 500 for a failing component"
# The example application, registered by regcmd from its script: its
# template filled from the query, the values escaped.
page=$(curl -sS "http://127.0.0.1:$FRONT_PORT/app/AppLogic%20Hello?name=Ada&items=cells,%3Ctiles%3E")
for want in '<h1>Hello, Ada!</h1>' '<li>cells</li>' '<li>&#60;tiles&#62;</li>'; do
  case "$page" in *"$want"*) ;; *) fail "the example page lacks $want: $page" ;; esac
done
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$FRONT_PORT/app/NoSuchComponent")" = 404 ] ||
  fail "no 404 for an unknown component"
echo "curl: pages, posted bytes, failures and the example answered"
