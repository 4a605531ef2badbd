#!/bin/sh
# Builds that would change the program's results are refused: configuring
# with each unsafe maths flag fails with a message that names it, and the
# compiler stops at the model's headers where it defines the macros for it.
# Arguments: the source folder, the C++ compiler.
set -u
source_dir=$1 compiler=$2
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
status=0
for flag in -ffast-math -Ofast -funsafe-math-optimizations -ffinite-math-only; do
    if cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_CXX_COMPILER="$compiler" \
             "-DCMAKE_CXX_FLAGS=-O2 $flag" -DBUILD_TESTING=OFF >"$scratch/log" 2>&1; then
        echo "configured with $flag"; status=1
    elif ! grep -q -- "$flag in CMAKE_CXX_FLAGS changes Ondrel's results" "$scratch/log"; then
        echo "no message naming $flag:"; cat "$scratch/log"; status=1
    fi
    rm -rf "$scratch/build"
done
for flag in -ffast-math -Ofast -ffinite-math-only; do
    if "$compiler" $flag -fsyntax-only -x c++ -I "$source_dir" "$source_dir/Ondrel/typedef.h" 2>"$scratch/log"; then
        echo "compiled with $flag"; status=1
    elif ! grep -q "without -ffast-math" "$scratch/log"; then
        echo "no message for $flag:"; cat "$scratch/log"; status=1
    fi
done
exit $status
