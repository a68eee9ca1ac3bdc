#!/bin/sh
# Builds the C host program against the installed tree with pkg-config alone
# and runs it on the installed library.
#   pkg_config_host.sh PREFIX LIBDIR CC PKG_CONFIG C_HOST_SOURCE WORK
set -eu
prefix=$1 libdir=$2 cc=$3 pkg_config=$4 source=$5 work=$6
rm -rf "$work"
mkdir -p "$work"
# Only the installed tree's .pc files: nothing from the machine or the build.
PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
got=$("$pkg_config" --variable=prefix tarnwick-teleop)
if [ "$got" != "$prefix" ]; then
  echo "tarnwick-teleop.pc names prefix $got, installed in $prefix" >&2
  exit 1
fi
flags=$("$pkg_config" --cflags --libs tarnwick-teleop)
set -x
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/teleop_c_host" "$source" $flags -lm -pthread
set +x
# The program carries no path to any library: it runs on the installed one.
LD_LIBRARY_PATH="$prefix/$libdir" ldd "$work/teleop_c_host" | grep -q "libtarnwick_teleop.* => $prefix/$libdir/" || {
  echo "teleop_c_host does not load the installed library:" >&2
  LD_LIBRARY_PATH="$prefix/$libdir" ldd "$work/teleop_c_host" >&2
  exit 1
}
LD_LIBRARY_PATH="$prefix/$libdir" "$work/teleop_c_host"
