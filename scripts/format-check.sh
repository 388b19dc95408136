#!/usr/bin/env bash
# Usage: scripts/format-check.sh [BASE]
#   Checks that the C and C++ lines changed since BASE (commits and the work
#   tree) are formatted as .clang-format says; whole files are never checked.
#   BASE defaults to the merge base with main (origin/main in a fresh clone),
#   or HEAD~1 when HEAD is on main.
#   Files listed in .clang-format-ignore (generated sources) are skipped.
#   On failure it lists the files and prints the change clang-format wants;
#   `git clang-format-14 BASE` applies it.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=git-clang-format-14
command -v "$tool" >/dev/null || { echo "format-check: $tool missing; run scripts/setup.sh test" >&2; exit 2; }

base=${1:-}
if [[ -z $base ]]; then
  head=$(git rev-parse HEAD)
  # A fresh clone of a branch has main only as origin/main.
  mb=""
  for ref in main origin/main; do
    git rev-parse -q --verify "$ref^{commit}" >/dev/null || continue
    mb=$(git merge-base HEAD "$ref" 2>/dev/null || true)
    break
  done
  if [[ -n $mb && $mb != "$head" ]]; then
    base=$mb
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  else
    echo "format-check: no base commit to compare with; nothing checked"
    exit 0
  fi
fi
git rev-parse -q --verify "$base^{commit}" >/dev/null || { echo "format-check: unknown base '$base'" >&2; exit 2; }

exts=c,h,cc,cpp,hpp,inc
files=()
while IFS= read -r f; do
  [[ -f $f ]] || continue
  case ",$exts," in *",${f##*.},"*) ;; *) continue ;; esac
  if [[ -f .clang-format-ignore ]] && grep -qxF -- "$f" <(grep -v '^#' .clang-format-ignore); then continue; fi
  files+=("$f")
done < <(git diff --name-only --diff-filter=ACMR "$base" --)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "format-check: no C or C++ file changed since $(git rev-parse --short "$base")"
  exit 0
fi

out=$("$tool" --binary clang-format-14 --diff --extensions "$exts" "$base" -- "${files[@]}")
if [[ $out != *"diff --git"* ]]; then
  echo "format-check: changed lines of ${#files[@]} file(s) since $(git rev-parse --short "$base") are formatted"
  exit 0
fi
echo "format-check: lines changed since $(git rev-parse --short "$base") are not formatted as .clang-format says, in:" >&2
grep '^+++ b/' <<<"$out" | sed 's|^+++ b/|  |' >&2
echo "Run: git clang-format-14 $(git rev-parse --short "$base")   (the change it wants follows)" >&2
echo "$out" >&2
exit 1
