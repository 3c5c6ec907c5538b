#!/usr/bin/env bash
# CPU per check of the engine and its MariaDB server against a bare libcurl loop (see
# bench/README.md).
#
#   bench/engine/run.sh [rounds, default 3]   or   bench/engine/run.sh rss
# Builds vorkel_engine_bench in build/release and runs it on the MariaDB named by
# VORKEL_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD; without them it starts a private one
# (scripts/mariadb.sh) for the run and stops it afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=stringop-overread" \
  >/dev/null
ninja -C build/release -j "${JOBS:-4}" vorkel_engine_bench >/dev/null
if [ -z "${VORKEL_TEST_MYSQL_HOST:-}" ]; then
  dbdir=$(mktemp -d /tmp/vorkel-bench-db.XXXXXX)
  chmod 755 "$dbdir"
  trap 'scripts/mariadb.sh stop "$dbdir" >/dev/null 2>&1 || true; rm -rf "$dbdir"' EXIT
  settings=$(scripts/mariadb.sh start "$dbdir" | tail -1)
  for kv in $settings; do
    case $kv in
      MYSQL_HOST=*) export VORKEL_TEST_MYSQL_HOST=${kv#*=} ;;
      MYSQL_PORT=*) export VORKEL_TEST_MYSQL_PORT=${kv#*=} ;;
      MYSQL_USER=*) export VORKEL_TEST_MYSQL_USER=${kv#*=} ;;
      MYSQL_PASSWORD=*) export VORKEL_TEST_MYSQL_PASSWORD=${kv#*=} ;;
    esac
  done
fi
ulimit -n 65536 2>/dev/null || true
build/release/bench/engine/vorkel_engine_bench "${1:-3}"
