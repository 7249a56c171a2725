#!/bin/sh
# build.sh DIR [cmake options...]: configures (once) and builds one tree.
set -e
dir="$1"; shift
src="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$src" -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir" -j "$(nproc)"
