#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing; with
# --tests also what only the tests need, and the stand-in room's npm packages.
set -euo pipefail

usage="usage: scripts/setup.sh [--tests]

Installs the Debian 12 packages the build needs, when any is missing.
  --tests   also what only the tests need: pytest and aiortc for Debian's
            /usr/bin/python3, ccache (the test builds share one compiler
            cache), Node.js 18 or later with npm, and the stand-in room's
            npm packages (npm ci in tools/standin, from the npm registry)
  --help    this text

As root it runs apt-get itself; as another user through sudo when there is
one. Without root and without sudo it prints the apt-get line to run as root
and exits 1. Exits 2 on bad arguments."

tests=0
for a in "$@"; do
  case "$a" in
    --help|-h) echo "$usage"; exit 0 ;;
    --tests) tests=1 ;;
    *) echo "setup.sh: unknown argument $a" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done

packages=(g++ cmake ninja-build pkg-config nlohmann-json3-dev libfmt-dev libssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev libjpeg62-turbo-dev
          libcurl4-openssl-dev libboost1.81-dev libvpx-dev
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
          gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          gstreamer1.0-nice libnice-dev python3)
# The Python host's tests run on Debian's /usr/bin/python3 with its pytest;
# the WebRTC adapter's interop test talks to Debian's aiortc. The tests build
# the tree three times (plain and under two sanitizers): a compiler cache keeps
# a rerun on the same machine from compiling it all again, and LLVM's linker
# links the sixty-odd programs of each in a fraction of GNU ld's time.
if [ "$tests" = 1 ]; then
  packages+=(python3-pytest python3-aiortc ccache lld)
fi
# One query for them all. A package counts as present only when fully
# installed: one dpkg does not know (the query then fails, and says so on
# stderr), or knows only half-configured or by its configuration files, is
# missing.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [ "$status" = "installed" ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package}\t${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# The stand-in room (tools/standin) runs on Node.js 18 or later; only the
# tests start it.
if [ "$tests" = 1 ]; then
  node_major=0
  if command -v node >/dev/null 2>&1; then
    node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  fi
  if [ "$node_major" -lt 18 ] || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: missing Debian packages: ${missing[*]}"
  # Another install holding dpkg's lock (unattended upgrades, a second
  # terminal) is waited for rather than failing at once.
  apt=(apt-get -o DPkg::Lock::Timeout=300)
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup.sh: this user is not root and there is no sudo; run this as root, then run the command again:" >&2
      echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  echo "installing: ${missing[*]}"
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" update -qq ||
     ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "${missing[@]}"; then
    echo "setup.sh: installing failed; as root, this is the line to run:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

if [ "$tests" = 1 ]; then
  # The stand-in's npm packages, from its lockfile, from the npm registry only.
  root="$(cd "${BASH_SOURCE[0]%/*}/.." && pwd)"
  standin="$root/tools/standin"
  if [ ! -d "$standin/node_modules" ] || [ "$standin/package-lock.json" -nt "$standin/node_modules" ]; then
    (cd "$standin" && npm ci --no-audit --no-fund)
    touch "$standin/node_modules"
  fi
fi
