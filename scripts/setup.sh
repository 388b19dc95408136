#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [release|test|bench]
set -euo pipefail

kind=${1:-test}
pkgs=(cmake ninja-build g++ pkg-config uuid-dev libcrypt-dev zlib1g-dev libicu-dev libssl-dev)
case "$kind" in
  test) pkgs+=(clang-14 clang-format-14 libclang-rt-14-dev libgtest-dev libgmock-dev) ;;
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
  # grep without -q: under pipefail a reader that stops early can fail the writer.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
    missing+=("$p")
  fi
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  # A web server the benchmarks install (nginx-light) is only ever started
  # by them, on loopback ports of their own: its package must not start a
  # system service on port 80.  Without a policy that already says so, one
  # is put in place for the install and taken away after it.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ "$kind" = bench ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# scripts/setup.sh: no service starts while the benchmark packages install.\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null && $SUDO chmod 755 "$policy" && own_policy=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" || status=$?
  [ "$own_policy" = 1 ] && $SUDO rm -f "$policy"
  [ "$status" = 0 ] || exit "$status"
fi
# The tests run name comparisons under a locale whose case folding differs
# from ASCII's (tests/support/core/turkishlocale.h).
if [ "$kind" = test ] && ! locale -a 2>/dev/null | grep -ix 'tr_TR.utf8' >/dev/null; then
  echo "Generating the locale tr_TR.UTF-8"
  $SUDO localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
fi
