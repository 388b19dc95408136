#!/usr/bin/env bash
# Usage: scripts/format-check.sh [BASE]
#        scripts/format-check.sh --all
#   Checks that the C and C++ lines changed since BASE (commits and the work
#   tree) are formatted as .clang-format says.
#   BASE defaults to the merge base with main (origin/main in a fresh clone),
#   or HEAD~1 when HEAD is on main.
#   --all checks every C and C++ file of the tree, whole: the changed lines
#   alone miss a neighbour that a change moves out of line (an aligned
#   trailing comment, a continued declaration).  CI runs both.
#   Files listed in .clang-format-ignore (generated sources) are skipped.
#   On failure it lists the files and prints the change clang-format wants;
#   `git clang-format-14 BASE` applies it to changed lines,
#   `clang-format-14 -i FILE...` to whole files.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=git-clang-format-14
command -v "$tool" >/dev/null || { echo "format-check: $tool missing; run scripts/setup.sh test" >&2; exit 2; }

exts=c,h,cc,cpp,hpp,inc
ignored() { [[ -f .clang-format-ignore ]] && grep -qxF -- "$1" <(grep -v '^#' .clang-format-ignore); }
# Sets files to the names read from stdin, one a line, that are C or C++
# files of the work tree and not generated.
collect_files() {
  files=()
  while IFS= read -r f; do
    [[ -f $f ]] || continue
    case ",$exts," in *",${f##*.},"*) ;; *) continue ;; esac
    ignored "$f" && continue
    files+=("$f")
  done
}

if [[ ${1:-} == "--all" ]]; then
  collect_files < <(git ls-files)
  bad=()
  # A file at a time (its name is the finding), on every processor.
  while IFS= read -r f; do bad+=("$f"); done < <(
    printf '%s\0' "${files[@]}" |
      xargs -0 -P "$(nproc)" -n 1 sh -c 'clang-format-14 --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' sh |
      sort
  )
  if [[ ${#bad[@]} -eq 0 ]]; then
    echo "format-check: all ${#files[@]} C and C++ files of the tree are formatted"
    exit 0
  fi
  echo "format-check: ${#bad[@]} file(s) are not formatted as .clang-format says:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Run: clang-format-14 -i ${bad[*]}   (the change it wants follows)" >&2
  for f in "${bad[@]}"; do diff -u "$f" <(clang-format-14 "$f") --label "a/$f" --label "b/$f" >&2 || true; done
  exit 1
fi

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

collect_files < <(git diff --name-only --diff-filter=ACMR "$base" --)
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
