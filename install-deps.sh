#!/bin/sh
# Installs the Debian packages that building and testing Ondrel need, if any
# is missing. With --package first, also what making its Debian package needs
# (debhelper and dpkg-dev: the Build-Depends of debian/control, beside
# build-essential); with --arm64 first, what making the arm64 package on an
# amd64 machine needs and running its tests under qemu (the arm64
# architecture is added to dpkg for the libraries). Extra package names may
# follow (CI adds its compilers and tools).
set -e
wanted="cmake make g++ libgtest-dev libbenchmark-dev libedit-dev"
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo
if [ "${1:-}" = "--package" ]; then
    wanted="$wanted debhelper dpkg-dev"
    shift
elif [ "${1:-}" = "--arm64" ]; then
    dpkg --print-foreign-architectures | grep -qx arm64 || $as_root dpkg --add-architecture arm64
    wanted="$wanted debhelper dpkg-dev crossbuild-essential-arm64 libedit-dev:arm64 libstdc++-12-dev:arm64
            libgtest-dev:arm64 qemu-user"
    shift
fi
missing=""
for p in $wanted "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
$as_root apt-get update -qq
$as_root apt-get install -y -qq $missing
