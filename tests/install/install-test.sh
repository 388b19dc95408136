#!/usr/bin/env bash
# The install step: `cmake --install` lays out a root in a temporary prefix;
# the root is moved and the example application runs from there with
# `tqhost --request`.  Installing again over the moved root keeps what a
# deployer registered in it.
# Usage: install-test.sh CMAKE BUILD_DIR EXAMPLE_SCRIPT
set -euo pipefail
cmake=$1; build=$(realpath "$2"); script=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install-test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/first" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/first" "$work/moved"
root=$work/moved
for d in bin lib conv31 odb registry; do [ -d "$root/$d" ] || fail "no $d/ in the root"; done
for f in cipher.key conn.key; do
  [ "$(stat -c %a "$root/registry/$f")" = 600 ] || fail "registry/$f is not mode 0600"
done
reg=$root/registry/reg.dat
# Nothing in the root names the build tree; where the root was installed
# only the event log's text-file path does, which a moved root sets again.
! grep -q -F -e "$build" "$reg" || fail "reg.dat names the build tree"
[ "$(grep -v -F TextPath "$reg" | grep -c -F -e "$work/first")" = 0 ] || fail "reg.dat names the prefix"
# The event log's layout: warnings and errors on the console, every line,
# information included, in the text file under logs/, a new one every hour.
logging='SOFTWARE\Quintara\Rodadorodoz Uvorez\4.0\CCS0\LOGGING'
[ -d "$root/logs" ] || fail "no logs/ in the root"
for setting in Mode=2 ProcessConsole=1 ConsoleMode=1 Text=1 "TextPath=$work/first/logs/event" EnableRotation=1 \
  'RotateTime=*:0:0 */*/*'; do
  got=$(TQ_ROOTDIR=$root "$root/bin/regeditor" -q "$logging" "${setting%%=*}") || fail "no LOGGING ${setting%%=*}"
  [ "$got" = "${setting#*=}" ] || fail "LOGGING ${setting%%=*} is '$got', not '${setting#*=}'"
done
TQ_ROOTDIR=$root "$root/bin/regeditor" -u "$logging" TextPath "$root/logs/event" 1 || fail "TextPath could not be set"
# (grep reads all of readelf's lines: under pipefail, grep -q could end
# the pipe early and fail the check.)
readelf -d "$root/bin/tqhost" | grep 'R.*PATH.*\[\$ORIGIN/\.\./lib\]' >/dev/null || fail "tqhost's RUNPATH is not \$ORIGIN/../lib"
readelf -d "$root/lib/libbinder.so" | grep 'R.*PATH.*\[\$ORIGIN/\.\./lib\]' >/dev/null || fail "libbinder's RUNPATH"

# The example registered from its script, as a deployer would (a release
# tree's root has it already), then run from the moved root with no other
# root in sight.
if ! grep -q "AppLogic Hello" "$root/registry/reg.dat"; then
  TQ_ROOTDIR=$root "$root/bin/regcmd" "$script" >"$work/regcmd.log" 2>&1 ||
    { cat "$work/regcmd.log" >&2; fail "regcmd $script failed"; }
fi
out=$(cd / && env -u TQ_ROOTDIR -u LD_LIBRARY_PATH "$root/bin/tqhost" --root="$root" \
        --request 'AppLogic Hello' name=moved items=a,b 2>"$work/host.err") ||
  { cat "$work/host.err" >&2; fail "tqhost --request failed"; }
case "$out" in *'<h1>Hello, moved!</h1>'*'<li>a</li>'*'<li>b</li>'*) ;; *) fail "wrong page: $out" ;; esac
# The event log's text file is the moved root's (engine 1's port, a time).
compgen -G "$root/logs/event.10818.*" >/dev/null || fail "no event log file in the moved root's logs/"

# A second install over the root keeps its registry file.
key='SOFTWARE\Quintara\Rodadorodoz Uvorez\4.0\CCS0\DEPLOYED'
TQ_ROOTDIR=$root "$root/bin/regeditor" -u "$key" Mark kept 1 || fail "regeditor could not write"
"$cmake" --install "$build" --prefix "$root" >"$work/install2.log" 2>&1 ||
  { cat "$work/install2.log" >&2; fail "the second install failed"; }
[ "$(TQ_ROOTDIR=$root "$root/bin/regeditor" -q "$key" Mark)" = kept ] || fail "the second install lost a registration"
echo "install-test: the moved root serves the example; a second install keeps its registrations"
