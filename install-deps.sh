#!/bin/sh
# Installs the Debian packages that building and testing Ondrel need, if any
# is missing. Options first, any of them:
#   --package  also what making its Debian package needs (debhelper and
#              dpkg-dev: the Build-Depends of debian/control, beside
#              build-essential);
#   --arm64    what making the arm64 package on an amd64 machine needs, and
#              running its tests under qemu (the arm64 architecture is added
#              to dpkg for the libraries);
#   --s390x    a cross compiler for s390x (big-endian) and the test library
#              for it, and qemu: the tests cross-built and run under it
#              (without libedit, which the program does without);
#   --i386     the i686 cross compiler and the i386 libraries, for the
#              32-bit x86 build, which runs on an amd64 kernel as it is.
# Extra package names may follow (CI adds its compilers and tools).
set -e
wanted="cmake make g++ libgtest-dev libbenchmark-dev libedit-dev tmux"
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo
foreign() {  # architecture
    dpkg --print-foreign-architectures | grep -qx "$1" || $as_root dpkg --add-architecture "$1"
}
while [ $# -gt 0 ]; do
    case "$1" in
        --package) wanted="$wanted debhelper dpkg-dev" ;;
        --arm64)
            foreign arm64
            wanted="$wanted debhelper dpkg-dev crossbuild-essential-arm64 libedit-dev:arm64 libstdc++-12-dev:arm64
                    libgtest-dev:arm64 qemu-user" ;;
        --s390x) foreign s390x; wanted="$wanted crossbuild-essential-s390x libgtest-dev:s390x qemu-user" ;;
        --i386) foreign i386; wanted="$wanted crossbuild-essential-i386 libgtest-dev:i386 libedit-dev:i386" ;;
        *) break ;;
    esac
    shift
done
missing=""
for p in $wanted "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
$as_root apt-get update -qq
$as_root apt-get install -y -qq $missing
