#!/bin/sh
# Installs the Debian packages quorv needs to build and test, only when some
# are missing, so repeated runs stay quiet and work offline.
set -e
pkgs="g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev zlib1g-dev libbz2-dev libssl-dev python3 bzip2 groff-base squid dante-server $QUORV_EXTRA_PKGS"
missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $missing
