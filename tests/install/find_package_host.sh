#!/bin/sh
# Configures and builds a host project that finds the installed package with
# find_package(tarnwick_teleop), then runs its program.
#   find_package_host.sh PREFIX CMAKE CC PROJECT_DIR C_HOST_SOURCE WORK VERSION
set -eu
prefix=$1 cmake=$2 cc=$3 project=$4 source=$5 work=$6 version=$7
rm -rf "$work"
"$cmake" -S "$project" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DTELEOP_C_HOST="$source" -DTELEOP_VERSION="$version"
"$cmake" --build "$work"
"$work/teleop_c_host"
