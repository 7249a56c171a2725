#!/bin/bash
# `cmake --install` into a temporary DESTDIR, for two prefixes, puts
# exactly the expected files under the prefix and nothing elsewhere; the
# service files name the binary of that prefix, and the installed binary
# runs.
set -u
fail() { echo "FAIL: $*"; exit 1; }

build=$(dirname "$QUORV_BIN")
src=$QUORV_SOURCE_DIR
[ -f "$build/cmake_install.cmake" ] || fail "no install script in $build"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

for prefix in /usr /opt/quorv; do
  dest="$work/dest${prefix//\//_}"
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 \
    || fail "install to $prefix: $(cat "$work/log")"

  # Nothing outside the prefix.
  outside=$(cd "$dest" && find . -mindepth 1 \( -type f -o -type l \) | grep -v "^\.$prefix/")
  [ -z "$outside" ] || fail "$prefix: installed outside the prefix: $outside"

  expected=$(
    {
      echo "sbin/quorv"
      echo "share/man/man8/quorv.8"
      echo "share/man/man5/quorv.conf.5"
      for f in "$src"/examples/*.conf "$src"/examples/*.passwords; do
        echo "share/doc/quorv/examples/$(basename "$f")"
      done
      echo "share/doc/quorv/quorv.service"
      echo "share/doc/quorv/quorv.inetd"
      echo "share/doc/quorv/quorv.logrotate"
    } | sort)
  got=$(cd "$dest$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  [ "$got" = "$expected" ] || fail "$prefix: installed files differ:
$(diff <(echo "$expected") <(echo "$got"))"

  [ -x "$dest$prefix/sbin/quorv" ] || fail "$prefix: binary not executable"
  grep -qx "ExecStart=$prefix/sbin/quorv -C /etc/ftn/quorv.conf" "$dest$prefix/share/doc/quorv/quorv.service" \
    || fail "$prefix: unit: $(grep ExecStart "$dest$prefix/share/doc/quorv/quorv.service")"
  grep -q "[[:space:]]$prefix/sbin/quorv[[:space:]]quorv -i " "$dest$prefix/share/doc/quorv/quorv.inetd" \
    || fail "$prefix: inetd line: $(grep -v '^#' "$dest$prefix/share/doc/quorv/quorv.inetd")"
  grep -q '@' "$dest$prefix/share/doc/quorv/quorv.service" && fail "$prefix: unfilled placeholder in the unit"
  cmp -s "$src/examples/quorv.conf" "$dest$prefix/share/doc/quorv/examples/quorv.conf" \
    || fail "$prefix: example changed on the way"
  # Where systemd's checker is at hand, the unit must pass it (pointed at
  # the staged binary; the manual pages are not installed system-wide).
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
  if command -v systemd-analyze >/dev/null 2>&1 &&
     [ -z "$(systemd-analyze verify "$work/probe.service" 2>&1)" ]; then
    sed "s|^\(ExecStart[A-Za-z]*\)=$prefix/sbin/quorv |\1=$dest$prefix/sbin/quorv |" \
      "$dest$prefix/share/doc/quorv/quorv.service" >"$work/quorv.service"
    out=$(systemd-analyze verify "$work/quorv.service" 2>&1 | grep -v "Command 'man quorv")
    [ -z "$out" ] || fail "$prefix: systemd-analyze: $out"
  fi
  # Likewise the logrotate snippet, for a log in the work directory and
  # the current user (the shipped user may not exist here).
  if command -v logrotate >/dev/null 2>&1; then
    : >"$work/quorv.log"
    sed "s|/var/log/ftn/quorv.log|$work/quorv.log|; s|create 0640 ftn ftn|create 0640 $(id -un) $(id -gn)|" \
      "$dest$prefix/share/doc/quorv/quorv.logrotate" >"$work/logrotate.conf"
    out=$(logrotate -d -s "$work/logrotate.state" "$work/logrotate.conf" 2>&1)
    grep -q "considering log $work/quorv.log" <<<"$out" || fail "$prefix: logrotate did not see the log: $out"
    grep -q "^error:" <<<"$out" && fail "$prefix: logrotate: $out"
  fi
  out=$("$dest$prefix/sbin/quorv" -v 2>&1) || fail "$prefix: installed binary: $out"
  case $out in Quorv\ 1.1a-109*) ;; *) fail "$prefix: version text: $out" ;; esac
done
echo PASS
