#!/bin/sh
# fuzz.sh build [DIR]             builds the libFuzzer targets (clang) in DIR
# fuzz.sh replay [DIR]            runs every seed in tests/fuzz/corpus through
#                                 its target once: the regression run
# fuzz.sh run TARGET [SECS] [DIR] fuzzes one target (addr, config, session...)
#                                 for SECS seconds (default 3600)
# DIR defaults to build-fuzz.  New inputs of a run go to a scratch corpus
# whose path is printed, never into the tree; a crashing input is written
# next to it as crash-*.
set -e
src="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${QUORV_FUZZ_CXX:-clang++-14}"
cc="${QUORV_FUZZ_CC:-clang-14}"
cmd="$1"
[ $# -gt 0 ] && shift

have_clang() {
  command -v "$cxx" >/dev/null 2>&1 && command -v "$cc" >/dev/null 2>&1
}

build() {
  dir="$1"
  CC="$cc" CXX="$cxx" cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORV_FUZZ=ON -DQUORV_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target fuzz
}

# Leaks count as findings, as in a run; a failed check aborts.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

case "$cmd" in
build)
  build "${1:-build-fuzz}"
  ;;
replay)
  dir="${1:-build-fuzz}"
  if ! have_clang; then
    echo "fuzz: $cxx not found, corpus replay skipped"
    exit 0
  fi
  build "$dir"
  status=0
  log="$(mktemp)"
  for corpus in "$src"/tests/fuzz/corpus/*/; do
    name="$(basename "$corpus")"
    bin="$dir/tests/fuzz/fuzz_$name"
    if [ ! -x "$bin" ]; then
      echo "fuzz: no target for corpus $name"
      status=1
      continue
    fi
    count=$(find "$corpus" -type f | wc -l)
    # Named one by one, the files are only run, never added to.
    if find "$corpus" -type f -print0 | sort -z | xargs -0 "$bin" -runs=1 >"$log" 2>&1; then
      echo "fuzz: $name: $count inputs passed"
    else
      echo "fuzz: $name: FAILED"
      tail -n 60 "$log"
      status=1
    fi
  done
  rm -f "$log"
  exit $status
  ;;
run)
  name="$1"
  secs="${2:-3600}"
  dir="${3:-build-fuzz}"
  [ -n "$name" ] || { echo "usage: fuzz.sh run TARGET [SECONDS] [DIR]" >&2; exit 2; }
  seeds="$src/tests/fuzz/corpus/$name"
  [ -d "$seeds" ] || { echo "fuzz: no target $name" >&2; exit 2; }
  [ -x "$dir/tests/fuzz/fuzz_$name" ] || build "$dir"
  work="$(mktemp -d "${TMPDIR:-/tmp}/quorv-fuzz-$name-XXXXXX")"
  mkdir "$work/corpus"
  echo "fuzz: $name for $secs s, corpus and findings in $work"
  exec "$dir/tests/fuzz/fuzz_$name" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds"
  ;;
*)
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
  ;;
esac
