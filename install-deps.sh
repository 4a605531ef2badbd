#!/bin/sh
# Installs the Debian packages that building and testing Ondrel need, if any
# is missing. With --package first, also what making the Debian package needs
# (dpkg-dev for its dependencies, file and binutils for its debug symbols).
# Extra package names may follow (CI adds its compilers and tools).
set -e
wanted="cmake make g++ libgtest-dev libbenchmark-dev libedit-dev"
if [ "${1:-}" = "--package" ]; then
    wanted="$wanted dpkg-dev file binutils"
    shift
fi
missing=""
for p in $wanted "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo
$as_root apt-get update -qq
$as_root apt-get install -y -qq $missing
