#!/bin/sh
# Installs the Debian packages that building and testing Ondrel need, if any
# is missing. Extra package names may follow (CI adds its compilers and tools).
set -e
missing=""
for p in cmake make g++ libgtest-dev libbenchmark-dev libedit-dev "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo
$as_root apt-get update -qq
$as_root apt-get install -y -qq $missing
