#!/bin/sh
# Installs the libkx component of a build tree into a scratch prefix, then
# compiles, links and runs a program against it through pkg-config only.
# usage: install_check.sh CMAKE BUILD_DIR CC "C_FLAGS" PROBE_SOURCE SCRATCH_DIR
set -eu
cmake=$1 build_dir=$2 cc=$3 cflags=$4 probe=$5 scratch=$6

rm -rf "$scratch"
mkdir -p "$scratch"
"$cmake" --install "$build_dir" --component libkx --prefix "$scratch/prefix"

for f in lib/libkx.a lib/pkgconfig/libkx.pc \
	include/libkx/libkx.h include/libkx/kx_printf.h include/libkx/nextline.h; do
	[ -f "$scratch/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

PKG_CONFIG_PATH=$scratch/prefix/lib/pkgconfig
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs libkx)
# shellcheck disable=SC2086 # the flag lists are meant to split into words
"$cc" $cflags -std=c11 -Wall -Wextra -Werror -o "$scratch/probe" "$probe" $flags
"$scratch/probe"
