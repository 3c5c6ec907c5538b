#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer configuration, starts a
# throwaway MariaDB on 127.0.0.1, runs every test, and stops MariaDB whatever happened.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# `--tsan` runs the ThreadSanitizer build of the threaded parts instead.
if [ "${1:-}" = "--tsan" ]; then exec scripts/test_tsan.sh; fi

scripts/setup.sh --test
scripts/check_layers.sh

build=${VORKEL_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORKEL_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" >/dev/null
jobs=$(nproc)
ninja -C "$build" -j "$jobs" vorkel vorkel_tests

dbdir=$(mktemp -d /tmp/vorkel-test-db.XXXXXX)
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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300

# The browser suite: the real server in headless Chromium, against the same MariaDB.
cd "$root"
timeout --kill-after=15 300 /usr/bin/python3 tests/browser/run.py \
  --binary "$build/vorkel" --out "$build/browser"

# The real server under attack and with its database frozen, on a MariaDB of its own.
cd "$root"
tests/hostile/run.sh "$build/vorkel"
