#!/usr/bin/env python3
"""check_layers.py [SRC]: fails when a library of SRC (default: src/ of this
tree) includes or links a layer it may not use.

The table of who may use whom, and the upward uses still let through, are
read from SRC/README.md, where they are written down once."""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([A-Za-z0-9_]+)/[^"]+"', re.M)
USES = re.compile(r'\bUSES\b([^)]*?)(?:\bEXTERNAL\b|\))', re.S)


def read_rules(readme):
    may_use, upward = {}, set()
    section = None
    for line in readme.read_text().splitlines():
        if line.startswith("## "):
            section = line[3:].strip().lower()
            continue
        if section == "who may use whom":
            m = re.match(r"^    ([a-z0-9_]+)\s*:(.*)$", line)
            if m:
                may_use[m.group(1)] = set(m.group(2).split())
        elif section == "upward uses still left":
            m = re.match(r"^    ([a-z0-9_]+) -> ([a-z0-9_]+)\s*$", line)
            if m:
                upward.add((m.group(1), m.group(2)))
    return may_use, upward


def find_cycle(may_use):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(may_use.get(node, ())):
            if state.get(nxt) == "open":
                return path + [node, nxt]
            if nxt not in state:
                found = visit(nxt, path + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(may_use):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       pathlib.Path(__file__).resolve().parent.parent / "src")
    may_use, upward = read_rules(src / "README.md")
    errors = []
    if not may_use:
        errors.append(f"{src / 'README.md'}: no table of who may use whom")
    dirs = sorted(p.name for p in src.iterdir() if p.is_dir())
    for d in dirs:
        if d not in may_use:
            errors.append(f"{src / 'README.md'}: {d} is missing from the table")
    for d, uses in may_use.items():
        for u in sorted(uses - set(dirs)):
            errors.append(f"{src / 'README.md'}: {d} may use {u}, which is no directory")
    cycle = find_cycle(may_use)
    if cycle:
        errors.append(f"{src / 'README.md'}: the table goes round: {' -> '.join(cycle)}")

    seen_upward = set()

    def allowed(d, used):
        if used == d or used in may_use.get(d, ()):
            return True
        if (d, used) in upward:
            seen_upward.add((d, used))
            return True
        return False

    for d in dirs:
        for f in sorted((src / d).rglob("*")):
            if f.suffix not in (".h", ".cpp"):
                continue
            text = f.read_text(errors="replace")
            for m in INCLUDE.finditer(text):
                used = m.group(1)
                if used in dirs and not allowed(d, used):
                    line = text.count("\n", 0, m.start()) + 1
                    errors.append(f"{f}:{line}: {d} may not include {used}/ (see src/README.md)")
        lists = src / d / "CMakeLists.txt"
        if lists.exists():
            for m in USES.finditer(lists.read_text()):
                for used in m.group(1).split():
                    if not allowed(d, used):
                        errors.append(f"{lists}: {d} may not link with {used} (see src/README.md)")
    for d, used in sorted(upward - seen_upward):
        errors.append(f"{src / 'README.md'}: {d} -> {used} is no longer used: take it off the list")

    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
