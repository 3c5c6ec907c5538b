#!/usr/bin/env bash
# The monitor API's 30-day stats and list requests (see bench/README.md).
#
#   bench/monitors/run.sh [rounds, default 20]
# Builds vorkel_monitors_bench in build/release and runs it on the test MariaDB named by
# VORKEL_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=stringop-overread" \
  >/dev/null
ninja -C build/release -j "${JOBS:-4}" vorkel_monitors_bench >/dev/null
exec build/release/bench/monitors/vorkel_monitors_bench "${1:-20}"
