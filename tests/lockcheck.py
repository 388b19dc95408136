#!/usr/bin/env python3
"""No standard mutex or lock in system code outside the listed exceptions.

The thread-safety analysis follows only the lock types that carry its
attributes (TQMutex, TQSharedMutex, TQRecursiveMutex, tqmutex, PRLock,
TQRWLock) and the holds that say what they take (TQLockGuard, TQSharedHold).
A std::mutex, or a std::lock_guard / std::unique_lock over any lock, is
invisible to it: the fields such a lock guards cannot say so, and a use
without the lock compiles.  System code is every source file of the tree but
tests/, bench/ and fuzz/.

tests/lockcheck-exceptions.txt lists the files (or folders, ending in "/")
that may still use a standard type, one a line with its reason after a
colon.  The check fails on a standard type in a file not listed, and on a
listed entry with none left in it, so the list only shrinks.  An entry whose
reason starts with "TEMPORARY" stands for files other work is changing: it
may have none left (the work may still add one) and is only reported then.

Usage: lockcheck.py SOURCE_DIR [--list]
  --list  prints every standard mutex or lock found (file:line: text),
          listed or not, and checks nothing.
"""
import os
import re
import sys

SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SKIP = {"tests", "bench", "fuzz", "build", ".git"}
STANDARD = re.compile(
    r"\bstd::(?:recursive_timed_mutex|shared_timed_mutex|timed_mutex|recursive_mutex|shared_mutex|mutex"
    r"|lock_guard|unique_lock|scoped_lock|shared_lock)\b")
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)


def code_lines(text):
    """The lines of `text` with comments and string literals blanked."""
    def blank(m):
        s = m.group(0)
        if s.startswith('"'):
            return '""'
        return re.sub(r"[^\n]", " ", s)
    return COMMENT.sub(blank, text).split("\n")


def findings(root):
    found = []
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        if rel_top == ".":
            dirs[:] = sorted(d for d in dirs if d not in SKIP and not d.startswith("."))
        else:
            dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_EXTENSIONS):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, line in enumerate(code_lines(text), 1):
                if STANDARD.search(line):
                    found.append((rel, number, text.split("\n")[number - 1].strip()))
    return found


def read_exceptions(path):
    entries = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            where, sep, reason = line.partition(":")
            if not sep or not reason.strip():
                sys.exit(f"{path}:{number}: an entry is 'path: reason'")
            entries.append((where.strip(), number, reason.strip().startswith("TEMPORARY")))
    return entries


def covers(entry, rel):
    return rel.startswith(entry) if entry.endswith("/") else rel == entry


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    root = args[0]
    found = findings(root)
    if "--list" in sys.argv:
        for rel, number, text in found:
            print(f"{rel}:{number}: {text}")
        print(f"{len(found)} lines")
        return 0
    listed = os.path.join(root, "tests", "lockcheck-exceptions.txt")
    entries = read_exceptions(listed)
    failed = False
    for rel, number, text in found:
        if not any(covers(e, rel) for e, _, _ in entries):
            print(f"{rel}:{number}: a standard mutex or lock the analysis cannot see: {text}")
            failed = True
    for entry, number, temporary in entries:
        if not any(covers(entry, rel) for rel, _, _ in found):
            if temporary:
                print(f"{listed}:{number}: note: '{entry}' uses no standard mutex or lock now (temporary entry)")
            else:
                print(f"{listed}:{number}: '{entry}' uses no standard mutex or lock any more: take its line out")
                failed = True
    if failed:
        print("Use TQMutex, TQSharedMutex or TQRecursiveMutex (include/tqplainmutex.h) and TQLockGuard "
              "(CONTRIBUTING.md, \"Locks\"), or list the file with its reason.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
