#!/usr/bin/env bash
# Regenerates the mapping tables of the single-byte converter set
# (nls/srccnv/singlebyte/sbtables.cpp) from glibc's iconv and the Perl
# Encode dumps of Mac OS Symbol and Dingbats, and the Mac OS Roman and
# ISO 8859-1 tables of the conversion library (nls/srccnv/builtintables.cpp).  The build does not run this:
# the generated source is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
gen=nls/srccnv/gen
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for enc in MacSymbol MacDingbats MacRoman; do
  perl "$gen/dumpmac.pl" "$enc" > "$gen/$enc.txt"
done
g++ -std=c++20 -O1 -Wall -Wextra -o "$tmp/sbgen" "$gen/sbgen.cpp"
"$tmp/sbgen" "$gen" > "$tmp/sbtables.cpp"
mv "$tmp/sbtables.cpp" nls/srccnv/singlebyte/sbtables.cpp
"$tmp/sbgen" --builtin "$gen" > "$tmp/builtintables.cpp"
mv "$tmp/builtintables.cpp" nls/srccnv/builtintables.cpp
echo "wrote nls/srccnv/singlebyte/sbtables.cpp nls/srccnv/builtintables.cpp"
