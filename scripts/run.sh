#!/bin/sh
# Builds quorv and runs it in the foreground on the bundled example
# configuration, with spool, inbound and log under ./run/.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
sh scripts/build.sh build-run -DQUORV_TESTS=OFF
mkdir -p run/outbound run/inbound run/inbound/insecure run/temp run/log
exec build-run/quorv examples/quorv.conf
