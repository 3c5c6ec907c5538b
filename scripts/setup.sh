#!/usr/bin/env bash
# Installs the Debian packages Vorkel builds, tests and runs with; with --test also those of
# the browser tests. Idempotent: only missing packages are installed, and the package lists
# are refreshed at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev libmariadb-dev mariadb-server mariadb-client
  nlohmann-json3-dev libre2-dev libssl-dev libcrypt-dev libzip-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev wrk openssl
)
# The browser tests' Chromium is large: only the test command asks for it.
if [ "${1:-}" = "--test" ]; then
  packages+=(chromium chromium-driver python3-selenium)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# libboost1.74-dev conflicts with 1.81; drop it first when present.
if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q 'install ok installed'; then
  $sudo apt-get remove -y -q libboost1.74-dev >&2 || true
fi
$sudo apt-get update -q >&2
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
