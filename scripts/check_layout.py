#!/usr/bin/python3
"""Checks the source layout: every include of ours points down the floors, and no two files
include each other. Prints each offending include and exits 1; prints a summary and exits 0
when the house is in order. Run from anywhere: scripts/check_layout.py"""
import pathlib
import re
import sys

# Bottom to top. A file may include files of its own floor and of the floors listed before it.
FLOORS = ["base", "log", "support", "net", "url", "transfer", "archive", "http", "ftp",
          "retrieval", "recursive", "front"]
# Floors that stand side by side: neither may include the other.
SIBLINGS = {frozenset(("http", "ftp"))}

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(folder):
    return FLOORS.index(folder) if folder in FLOORS else None


def include_cycles(edges):
    """Any chain of includes that comes back to where it started, longer pairs included."""
    found, state = [], {}

    def visit(node, trail):
        state[node] = 1
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                cycle = trail[trail.index(nxt):] + [nxt]
                if len(cycle) > 3:  # pairs are reported above
                    found.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for start in sorted(edges):
        if start not in state:
            visit(start, [start])
    return found


def main():
    problems = []
    edges = {}
    files = sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))
    for path in files:
        rel = path.relative_to(SRC).as_posix()
        folder = rel.split("/")[0]
        if rank(folder) is None:
            problems.append(f"{rel}: folder '{folder}' is not a floor of the layout")
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if "/" not in target:
                continue  # generated tables in the build tree
            to = target.split("/")[0]
            edges.setdefault(rel, set()).add(target)
            if rank(to) is None:
                problems.append(f"{rel}: includes {target} from unknown folder '{to}'")
            elif frozenset((folder, to)) in SIBLINGS:
                problems.append(f"{rel}: includes {target}; {folder}/ and {to}/ stand side by side")
            elif rank(to) > rank(folder):
                problems.append(f"{rel}: includes {target}, which is above {folder}/")
    # Two files that include each other (a header and its own source excepted, which is not
    # mutual: a header never includes its source).
    for a, targets in edges.items():
        for b in targets:
            if a in edges.get(b, ()) and a < b:
                problems.append(f"{a} and {b} include each other")
    problems += include_cycles(edges)
    for p in problems:
        print(p)
    if problems:
        print(f"layout: {len(problems)} problem(s)")
        return 1
    count = sum(len(t) for t in edges.values())
    print(f"layout: {len(files)} files, {count} includes, all pointing down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
