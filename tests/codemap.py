#!/usr/bin/env python3
"""The map of the tree, checked against the build.

Folders have ranks: platform/ (the stand-ins for platform libraries) lies
below the system (core/, nls/, share/, rwlock/, java/, odb/, examples/), and
programs/ (the host programs) above it.  A folder is two levels deep below
platform/, programs/, core/, nls/ and java/ (platform/portrt, core/util,
nls/unistr, programs/engine) and one level elsewhere (share, rwlock).  An
arrow is a pair of folders where the first includes a header of the second
("folder/file.h"), links one of its targets, takes its objects or puts it on
its include path; include/, whose headers every folder may use, makes no
arrow.  The checks:

- no arrow points from a lower rank to a higher one;
- no loop of arrows joins folders of one rank (a set of folders each of which
  reaches the others), unless tests/codemap-loops.txt keeps it with its
  reason; a line there whose loop is gone fails too;
- docs/layout.md is one table with a row for every target of the source
  folders (generated/tqtargets.txt) giving its folder, file and kind, and for
  a module library the classes the build declares for it
  (generated/tqclasses.txt); every label a row names is one the tests use.

Usage: codemap.py SOURCE_DIR GENERATED_DIR [--arrows]
  --arrows  prints every arrow with its rank and the first evidence found,
            every loop, and the number of upward arrows and of loops, and
            checks nothing.
"""
import os
import re
import sys

RANKS = {"platform": 0, "programs": 2}
SYSTEM = {"core", "nls", "share", "rwlock", "java", "odb", "examples"}
TWO_LEVELS = {"platform", "programs", "core", "nls", "java"}
SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp", ".def", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rank(path):
    top = path.split("/")[0]
    if top in RANKS:
        return RANKS[top]
    return 1 if top in SYSTEM else None


def folder(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] in TWO_LEVELS and len(parts) > 1 else parts[0]


def read_targets(generated):
    targets = {}
    with open(os.path.join(generated, "tqtargets.txt")) as f:
        for line in f:
            fields = line.rstrip("\n").split("|")
            if len(fields) != 6:
                continue
            where, name, kind, built, uses, includes = fields
            targets[name] = {"folder": where, "kind": kind, "file": built,
                             "uses": [u for u in uses.split(",") if u],
                             "includes": [i for i in includes.split(",") if i]}
    return targets


def read_classes(generated):
    classes = {}
    with open(os.path.join(generated, "tqclasses.txt")) as f:
        for line in f:
            fields = line.rstrip("\n").split("|")
            if len(fields) == 3:
                classes.setdefault(fields[2], []).append(fields[1])
    return classes


def arrows(source, targets):
    """{(from, to): evidence} for every pair of ranked folders."""
    found = {}

    def add(src, dst, evidence):
        a, b = folder(src), folder(dst)
        if a != b and rank(a) is not None and rank(b) is not None:
            found.setdefault((a, b), evidence)

    for top in sorted(set(RANKS) | SYSTEM):
        for root, _, files in os.walk(os.path.join(source, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_EXTENSIONS):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source)
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and rank(m.group(1)) is not None and os.path.exists(os.path.join(source, m.group(1))):
                            add(rel, m.group(1), f"{rel}:{number} includes {m.group(1)}")
    for name, t in targets.items():
        for used in t["uses"]:
            if used in targets:
                add(t["folder"], targets[used]["folder"], f"target {name} uses {used}")
        for d in t["includes"]:
            add(t["folder"], d, f"target {name} has {d} on its include path")
    return found


def upward(found):
    return {k: v for k, v in found.items() if rank(k[0]) < rank(k[1])}


def loops(found):
    """The loops among folders of one rank: each a sorted tuple of the
    folders that reach one another (a strongly connected set of two or
    more), with the arrows between them."""
    edges = {}
    for a, b in found:
        if rank(a) == rank(b):
            edges.setdefault(a, set()).add(b)
    index, low, stack, on_stack, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            members = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                members.append(w)
                if w == v:
                    break
            if len(members) > 1:
                out.append(tuple(sorted(members)))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return {m: sorted((a, b, found[(a, b)]) for a, b in found if a in m and b in m) for m in sorted(out)}


def read_kept(source):
    """{folders: reason} from tests/codemap-loops.txt."""
    kept = {}
    with open(os.path.join(source, "tests", "codemap-loops.txt")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            folders, _, reason = line.partition(":")
            kept[tuple(sorted(folders.split()))] = reason.strip()
    return kept


def check_loops(found, kept):
    problems = []
    found_loops = loops(found)
    for members, between in found_loops.items():
        if members in kept:
            continue
        problems.append(f"a loop among {', '.join(members)} (not in tests/codemap-loops.txt):")
        problems += [f"  {a} -> {b}: {e}" for a, b, e in between]
    for members in kept:
        if members not in found_loops:
            problems.append(f"tests/codemap-loops.txt: {' '.join(members)} is no loop now: drop the line")
    return problems


def test_labels(source):
    labels = set()
    for root, _, files in [*os.walk(os.path.join(source, "tests")), (os.path.join(source, "cmake"), [], ["tq.cmake"])]:
        for name in files:
            if name not in ("CMakeLists.txt", "tq.cmake"):
                continue
            with open(os.path.join(root, name)) as f:
                text = f.read()
            for m in re.finditer(r"\bLABELS\s+([^)\n]*)", text):
                for word in m.group(1).split():
                    if word.isupper():
                        break
                    labels.add(word)
    return labels


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def names(cell):
    return re.findall(r"`([^`]+)`", cell)


def check_layout(source, targets, classes):
    problems = []
    labels = test_labels(source)
    rows = {}
    with open(os.path.join(source, "docs", "layout.md")) as f:
        lines = [l for l in f if l.startswith("|")]
    header = cells(lines[0]) if lines else []
    want = ["Folder", "Target", "Deliverable", "Kind", "Classes", "Test label"]
    if header != want:
        return [f"docs/layout.md: the table's header is {header}, not {want}"]
    for line in lines[2:]:
        c = cells(line)
        if len(c) != len(want):
            problems.append(f"docs/layout.md: a row without {len(want)} cells: {line.strip()}")
            continue
        where, target, built, kind, listed, label = c
        where = (names(where) or [""])[0].rstrip("/")
        if not os.path.isdir(os.path.join(source, where)):
            problems.append(f"docs/layout.md: {where}: no such folder")
        for l in names(label):
            if l not in labels:
                problems.append(f"docs/layout.md: {where}: no test has the label {l}")
        target = (names(target) or ["-"])[0]
        if target == "-":
            continue
        rows[target] = True
        t = targets.get(target)
        if t is None:
            problems.append(f"docs/layout.md: {target}: no such target")
            continue
        if t["folder"] != where:
            problems.append(f"docs/layout.md: {target} lies in {t['folder']}, not {where}")
        if kind != t["kind"]:
            problems.append(f"docs/layout.md: {target} is a {t['kind']}, not a {kind}")
        if (names(built) or ["-"])[0] != t["file"]:
            problems.append(f"docs/layout.md: {target} builds {t['file']}, not {built}")
        library = t["file"][3:-3] if t["file"].endswith(".so") else None
        declared = sorted(classes.get(library, [])) if library else []
        if sorted(names(listed)) != declared:
            problems.append(f"docs/layout.md: {target} serves {declared}, not {sorted(names(listed))}")
    for name, t in sorted(targets.items()):
        if name not in rows:
            problems.append(f"docs/layout.md: no row for {t['kind']} {name} ({t['folder']})")
    return problems


def main(argv):
    source, generated = argv[1], argv[2]
    targets = read_targets(generated)
    found = arrows(source, targets)
    up = upward(found)
    if "--arrows" in argv:
        for (a, b), evidence in sorted(found.items()):
            mark = "UP " if (a, b) in up else "   "
            print(f"{mark}{a} ({rank(a)}) -> {b} ({rank(b)}): {evidence}")
        found_loops = loops(found)
        for members in found_loops:
            print(f"LOOP {' '.join(members)}")
        print(f"arrows: {len(found)}, upward: {len(up)}, loops: {len(found_loops)}")
        return 0
    problems = [f"{a} (rank {rank(a)}) uses {b} (rank {rank(b)}): {e}" for (a, b), e in sorted(up.items())]
    problems += check_loops(found, read_kept(source))
    problems += check_layout(source, targets, read_classes(generated))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
