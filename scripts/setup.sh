#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [release|test|bench]
set -euo pipefail

kind=${1:-test}
pkgs=(cmake ninja-build g++ pkg-config uuid-dev libcrypt-dev zlib1g-dev libicu-dev libssl-dev)
case "$kind" in
  test) pkgs+=(clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev) ;;
  bench) pkgs+=(libbenchmark-dev) ;;
  release) ;;
  *) echo "setup.sh: unknown kind '$kind'" >&2; exit 2 ;;
esac
# Packages added by later parts of the system are listed in scripts/packages-<kind>.txt.
# The benchmark tree builds the whole system too, so it needs the release packages.
lists=("$kind")
[ "$kind" = bench ] && lists=(release bench)
for list in "${lists[@]}"; do
  extra="$(dirname "$0")/packages-$list.txt"
  if [ -f "$extra" ]; then
    while read -r p; do
      case "$p" in ''|'#'*) ;; *) pkgs+=("$p") ;; esac
    done <"$extra"
  fi
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# The tests run name comparisons under a locale whose case folding differs
# from ASCII's (tests/support/core/turkishlocale.h).
if [ "$kind" = test ] && ! locale -a 2>/dev/null | grep -qix 'tr_TR.utf8'; then
  echo "Generating the locale tr_TR.UTF-8"
  $SUDO localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
fi
