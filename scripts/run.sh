#!/usr/bin/env bash
# Builds the system (release tree, default compiler, -O2), lays out the
# install root, shows what is there and runs the host program tqhost in the
# foreground on that root until Ctrl-C (SIGINT) or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
cmake --preset release >/dev/null
cmake --build --preset release
root=build/release/root
echo
echo "Install root: $root  (point TQ_ROOTDIR here)"
find "$root/" -mindepth 1 -maxdepth 3 | sort | sed 's/^/  /'
echo
echo "Libraries (build/release/lib):"
for f in build/release/lib/lib*.so; do
  printf '  %-28s %5d exported symbols\n' "$(basename "$f")" "$(nm -D --defined-only "$f" | wc -l)"
done
if compgen -G "build/release/bin/*" >/dev/null; then
  echo "Programs (build/release/bin):"
  for f in build/release/bin/*; do echo "  $(basename "$f")"; done
fi
echo
echo "Starting tqhost on $root (stop it with Ctrl-C):"
exec build/release/bin/tqhost --root "$PWD/$root"
