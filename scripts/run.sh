#!/bin/sh
# Builds quorv and runs it in the foreground on the bundled example
# configuration, with spool, inbound and log under ./run/.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
sh scripts/build.sh build
mkdir -p run/outbound run/inbound run/inbound/insecure run/temp run/log
# Until the daemon runs its managers, only check the configuration.
echo "run.sh: the daemon does not run yet; checking examples/quorv.conf with -n"
exec build/quorv -n examples/quorv.conf
