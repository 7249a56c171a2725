#!/bin/sh
# build.sh DIR [cmake options...]: configures (once) and builds one tree.
set -e
dir="$1"; shift
src="$(cd "$(dirname "$0")/.." && pwd)"
# Configuring every time is cheap and keeps the options given here in force
# when the same tree was configured differently before.
cmake -S "$src" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
