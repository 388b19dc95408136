#!/usr/bin/env bash
# Regenerates the mapping tables of the double-byte converter sets
# (nls/srccnv/cck/cjktables.cpp, nls/srccnv/japanese/jptables.cpp) from
# glibc's iconv.  The build does not run this: the generated sources are
# committed.
set -euo pipefail
cd "$(dirname "$0")/.."
gen=nls/srccnv/gen
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O1 -Wall -Wextra -o "$tmp/dbgen" "$gen/dbgen.cpp"
"$tmp/dbgen" cjk > "$tmp/cjktables.cpp"
"$tmp/dbgen" jp > "$tmp/jptables.cpp"
mv "$tmp/cjktables.cpp" nls/srccnv/cck/cjktables.cpp
mv "$tmp/jptables.cpp" nls/srccnv/japanese/jptables.cpp
echo "wrote nls/srccnv/cck/cjktables.cpp nls/srccnv/japanese/jptables.cpp"
