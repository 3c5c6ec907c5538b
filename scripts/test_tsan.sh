#!/usr/bin/env bash
# The ThreadSanitizer run (scripts/test.sh --tsan): builds the tests with ThreadSanitizer in
# build/tsan, starts a throwaway MariaDB on 127.0.0.1, and runs the tests of the threaded
# parts: engine, notifier and its pools, configuration, the HTTP server, the MySQL and
# IP-database pools. Any report fails the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

build=${VORKEL_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORKEL_TSAN=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
jobs=$(nproc)
ninja -C "$build" -j "$jobs" vorkel_tests

# The suites of these test files; a new suite in them is picked up without an edit here.
files=(tests/engine/*_test.cpp tests/notify/*_test.cpp tests/config/*_test.cpp
  tests/platform/http/server_test.cpp tests/platform/mysql/pool_test.cpp
  tests/ipgeo/searcher_pool_test.cpp tests/db/group_commit_test.cpp)
suites=$(grep -ho '^TEST\(_F\)\?([A-Za-z0-9_]*' "${files[@]}" | sed 's/.*(//' | sort -u |
  paste -sd '|')

dbdir=$(mktemp -d /tmp/vorkel-tsan-db.XXXXXX)
chmod 0755 "$dbdir"
cleanup() {
  "$root/scripts/mariadb.sh" stop "$dbdir" || true
  rm -rf "$dbdir"
}
trap cleanup EXIT

settings=$(scripts/mariadb.sh start "$dbdir" | tail -n 1)
for kv in $settings; do
  key=${kv%%=*}
  value=${kv#*=}
  case "$key" in
    MYSQL_HOST) export VORKEL_TEST_MYSQL_HOST="$value" ;;
    MYSQL_PORT) export VORKEL_TEST_MYSQL_PORT="$value" ;;
    MYSQL_USER) export VORKEL_TEST_MYSQL_USER="$value" ;;
    MYSQL_PASSWORD) export VORKEL_TEST_MYSQL_PASSWORD="$value" ;;
  esac
done

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 -R "^($suites)\\."
