#!/usr/bin/env python3
# The layer check on this tree, and on small trees that show it fails on
# what it is there to catch.
import os
import pathlib
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(os.environ.get("QUORV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
CHECK = SOURCE / "scripts" / "check_layers.py"

README = """# Layers

## Who may use whom

    top  : low
    low  :

## Upward uses still left

{upward}
"""


def run(src):
    p = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True,
                       timeout=120)
    return p.returncode, p.stderr


def tree(root, files, upward=""):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "README.md").write_text(README.format(upward=upward))
    return root


failures = []


def expect(name, ok, detail):
    if not ok:
        failures.append(f"{name}: {detail}")


rc, err = run(SOURCE / "src")
expect("this tree", rc == 0, err)

cases = [
    # (name, files, upward list, fails, text the report must hold)
    ("downward include", {"top/a.cpp": '#include "low/b.h"\n', "low/b.h": ""}, "", False, ""),
    ("upward include", {"top/a.h": "", "low/b.cpp": '\n#include "top/a.h"\n'}, "", True,
     "low/b.cpp:2: low may not include top/"),
    ("upward include in a subdirectory",
     {"top/a.h": "", "low/sub/b.cpp": '#include "top/a.h"\n'}, "", True, "low may not include top/"),
    ("upward link", {"top/a.h": "", "low/CMakeLists.txt": "quorv_library(low USES top)\n"}, "",
     True, "low may not link with top"),
    ("upward use on the list", {"top/a.h": "", "low/b.cpp": '#include "top/a.h"\n'},
     "    low -> top", False, ""),
    ("list entry no longer used", {"top/a.h": "", "low/b.cpp": ""}, "    low -> top", True,
     "low -> top is no longer used"),
    ("directory missing from the table", {"top/a.h": "", "low/b.h": "", "extra/c.h": ""}, "",
     True, "extra is missing from the table"),
]
for name, files, upward, fails, text in cases:
    with tempfile.TemporaryDirectory() as d:
        rc, err = run(tree(pathlib.Path(d), files, upward))
        expect(name, (rc != 0) == fails, f"exit {rc}: {err}")
        expect(name, text in err, f"no '{text}' in: {err}")

with tempfile.TemporaryDirectory() as d:
    root = pathlib.Path(d)
    (root / "top").mkdir()
    (root / "low").mkdir()
    (root / "README.md").write_text("## Who may use whom\n\n    top  : low\n    low  : top\n")
    rc, err = run(root)
    expect("table with a cycle", rc != 0 and "goes round" in err, f"exit {rc}: {err}")

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
