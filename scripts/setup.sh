#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. The
# Python host's tests run on Debian's /usr/bin/python3 with its pytest.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config nlohmann-json3-dev libfmt-dev libssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev libjpeg62-turbo-dev
          libcurl4-openssl-dev libboost1.81-dev libvpx-dev
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
          gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          gstreamer1.0-nice libnice-dev python3-aiortc
          python3 python3-pytest)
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The stand-in room (tools/standin) runs on Node.js 18 or later with the npm
# packages of its lockfile, from the npm registry only.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
node_major=0
if command -v node >/dev/null 2>&1; then
  node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
fi
if [ "$node_major" -lt 18 ] || ! command -v npm >/dev/null 2>&1; then
  echo "installing: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq nodejs npm
fi
standin="$root/tools/standin"
if [ ! -d "$standin/node_modules" ] || [ "$standin/package-lock.json" -nt "$standin/node_modules" ]; then
  (cd "$standin" && npm ci --no-audit --no-fund)
  touch "$standin/node_modules"
fi
