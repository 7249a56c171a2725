#!/usr/bin/env python3
# The check for mutable globals on the libraries of this build, and on small
# libraries built here that show what it counts and what it lets pass.
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(os.environ.get("QUORV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("QUORV_BUILD_DIR", SOURCE / "build"))
CHECK = SOURCE / "scripts" / "check_globals.py"
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")

README = """# Layers

## Mutable globals

    low/state.cpp *
{listed}
"""


def run(build, src=None):
    args = [sys.executable, str(CHECK), str(build)] + ([str(src)] if src else [])
    p = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stderr


def library(root, files, listed=""):
    """A tree with one library, low, made of FILES (name -> C++ text)."""
    (root / "src").mkdir()
    (root / "src" / "README.md").write_text(README.format(listed=listed))
    lib = root / "build" / "src" / "low"
    lib.mkdir(parents=True)
    objects = []
    for name, text in files.items():
        cpp = root / name
        cpp.write_text(text)
        obj = lib / (name + ".o")
        subprocess.run([CXX, "-std=c++17", "-O2", "-c", str(cpp), "-o", str(obj)], check=True)
        objects.append(str(obj))
    subprocess.run(["ar", "rcs", str(lib / "libquorv_low.a")] + objects, check=True)
    return root / "build", root / "src"


failures = []


def expect(name, ok, detail):
    if not ok:
        failures.append(f"{name}: {detail}")


rc, err = run(BUILD)
expect("this build", rc == 0, err)

cases = [
    # (name, files, listed, fails, text the report must hold)
    ("constants and thread-locals",
     {"a.cpp": "extern const int k[] = {1, 2};\nextern const char *const n[] = {\"x\"};\n"
               "thread_local int t;\nint use() { static const int s[] = {3}; return s[0] + t++; }\n"},
     "", False, ""),
    ("a global", {"a.cpp": "int counter;\n"}, "", True, "low/a.cpp: mutable global counter"),
    ("a file-static in an anonymous namespace",
     {"a.cpp": "namespace { int depth = 1; }\nint bump() { return ++depth; }\n"}, "", True,
     "low/a.cpp: mutable global depth"),
    ("a static local",
     {"a.cpp": "#include <string>\nstd::string &cache(int) { static std::string s; return s; }\n"},
     "", True, "mutable global cache()::s"),
    ("a global in the one file", {"state.cpp": "int counter;\n"}, "", False, ""),
    ("a listed global", {"a.cpp": "int counter;\n"}, "    low/a.cpp counter", False, ""),
    ("a global only an unoptimised build keeps, absent", {"a.cpp": "extern const int k = 1;\n"},
     "    low/a.cpp made (unoptimised)", False, ""),
    ("a global only an unoptimised build keeps, present", {"a.cpp": "int made;\n"},
     "    low/a.cpp made (unoptimised)", False, ""),
    ("a listed global that is gone", {"a.cpp": "extern const int k = 1;\n"},
     "    low/a.cpp counter", True, "low/a.cpp counter is no longer found"),
]
if not CXX:
    failures.append("no C++ compiler for the small libraries")
else:
    for name, files, listed, fails, text in cases:
        with tempfile.TemporaryDirectory() as d:
            rc, err = run(*library(pathlib.Path(d), files, listed))
            expect(name, (rc != 0) == fails, f"exit {rc}: {err}")
            expect(name, text in err, f"no '{text}' in: {err}")

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
