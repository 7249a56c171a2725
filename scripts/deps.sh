#!/bin/sh
# deps.sh [test]: installs the Debian packages quorv needs to build (and,
# with "test", to run its tests), only when some are missing, so repeated
# runs stay quiet and work offline.
set -e
pkgs="g++ cmake ninja-build pkg-config zlib1g-dev libbz2-dev libssl-dev"
# The proxy and SOCKS servers are only started by the tunnel tests, on
# loopback; they are installed without being started as system services.
servers="squid dante-server"
# The fuzz targets need clang and its libFuzzer runtime.
fuzz="clang-14 libclang-rt-14-dev"
if [ "$1" = "test" ]; then
  pkgs="$pkgs libgtest-dev libgmock-dev python3 bzip2 groff-base mandoc openssl $servers $fuzz"
fi
pkgs="$pkgs $QUORV_EXTRA_PKGS"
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
# policy-rc.d answering 101 keeps the package scripts from starting the
# proxy servers as daemons; an existing policy is left alone.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
status=0
$SUDO apt-get install -y -q --no-install-recommends $missing || status=$?
[ -n "$own_policy" ] && $SUDO rm -f "$policy"
exit $status
