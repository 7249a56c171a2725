#!/bin/sh
# Builds quorv twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds, then
# builds the fuzz targets with clang and replays their seed corpora.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
sh scripts/build.sh build -DQUORV_TESTS=ON
sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORV_SANITIZE=ON -DQUORV_TESTS=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
(cd build-asan && ctest --output-on-failure -j "$(nproc)") || status=1
sh scripts/fuzz.sh replay build-fuzz || status=1
exit $status
