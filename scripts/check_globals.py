#!/usr/bin/env python3
"""check_globals.py BUILD [SRC]: fails when a library built in BUILD holds a
mutable global that SRC/README.md (default: src/ of this tree) does not list.

A mutable global is an object in writable data (.data, .bss) of an object
file of a libquorv_<dir>.a, found with objdump.  Constants are in read-only
sections and are not seen; what the compiler adds for itself (guards of
static locals, the personality reference, sanitizer records) is skipped.
Thread-local objects are not shared between threads and are not counted.

The list in the section "Mutable globals" of the README names a file and
one of its globals per line (a `*` for every global of the file); a single
listed global that is no longer found is an error too, so the list stays
true.  A constant made by running something (a registration at start-up)
is kept as writable data only by an unoptimised build: listed with
"(unoptimised)" after its name, it may be found or not."""
import pathlib
import re
import subprocess
import sys

SYMBOL = re.compile(r"^[0-9a-f]+ (.{7}) (\S+)\t[0-9a-f]+ (.*)$")
MEMBER = re.compile(r"^(\S+)\.o:\s+file format")
WRITABLE = re.compile(r"^\.(bss|data)(\.|$)")
READ_ONLY = re.compile(r"^\.data\.rel\.ro(\.|$)")
COMPILER = re.compile(r"^(\.hidden )?(DW\.ref\.|guard variable|__asan|___asan|__ubsan|__sancov|"
                      r"__gcov|__llvm|__profc|__profd|__odr_asan|__tls_guard|\.L)")
# A constant that only runs something when it is made (a registration) is
# left out by an optimising build but kept, writable, by an unoptimised one.
UNOPTIMISED = " (unoptimised)"


def short_name(name):
    """The name as the list writes it: no anonymous namespace, and the
    parameters of a function holding a static local left out."""
    name = re.sub(r"\[abi:[^\]]*\]", "", name.replace("(anonymous namespace)::", ""))
    out, depth = [], 0
    for ch in name:
        if ch == "(":
            if depth == 0:
                out.append("(")
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                out.append(")")
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def globals_of(archive):
    text = subprocess.run(["objdump", "-t", "-C", str(archive)], capture_output=True, text=True,
                          check=True).stdout
    member, found = None, set()
    for line in text.splitlines():
        m = MEMBER.match(line)
        if m:
            member = m.group(1)
            continue
        m = SYMBOL.match(line)
        if not m or member is None:
            continue
        flags, section, name = m.groups()
        if "O" not in flags or not WRITABLE.match(section) or READ_ONLY.match(section):
            continue
        if COMPILER.match(name):
            continue
        found.add((member, short_name(name)))
    return found


def read_list(readme):
    allowed, maybe, section = set(), set(), None
    for line in readme.read_text().splitlines():
        if line.startswith("## "):
            section = line[3:].strip().lower()
            continue
        if section == "mutable globals":
            m = re.match(r"^    ([a-z0-9_]+/[A-Za-z0-9_.]+)\s+(\S.*?)\s*$", line)
            if m:
                name = m.group(2)
                if name.endswith(UNOPTIMISED):
                    maybe.add((m.group(1), name[:-len(UNOPTIMISED)].strip()))
                else:
                    allowed.add((m.group(1), name))
    return allowed, maybe


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1])
    src = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else
                       pathlib.Path(__file__).resolve().parent.parent / "src")
    allowed, maybe = read_list(src / "README.md")
    archives = sorted(build.glob("src/*/libquorv_*.a"))
    errors = []
    if not archives:
        errors.append(f"{build}: no libraries built")
    seen = set()
    for archive in archives:
        d = archive.parent.name
        for member, name in sorted(globals_of(archive)):
            where = f"{d}/{member}"
            if (where, "*") in allowed:
                seen.add((where, "*"))
            elif (where, name) in allowed:
                seen.add((where, name))
            elif (where, name) in maybe:
                pass
            else:
                errors.append(f"{where}: mutable global {name} (hand it in, or see src/README.md)")
    # The one file may hold nothing; a single global listed may not be gone.
    for where, name in sorted(allowed - seen - {a for a in allowed if a[1] == "*"}):
        errors.append(f"{src / 'README.md'}: {where} {name} is no longer found: take it off the list")
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
