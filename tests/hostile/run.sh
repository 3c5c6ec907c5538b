#!/usr/bin/env bash
# Runs the hostile tests against the server binary given, on a MariaDB of their own, so
# that freezing it never disturbs other tests. Bounded: a couple of minutes in all.
#
#   tests/hostile/run.sh BUILD/vorkel
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

dbdir=$(mktemp -d /tmp/vorkel-hostile-db.XXXXXX)
chmod 0755 "$dbdir"
cleanup() {
  # A frozen server cannot stop: resume it first, whatever happened.
  if [ -s "$dbdir/mariadb.pid" ]; then kill -CONT "$(cat "$dbdir/mariadb.pid")" 2>/dev/null || true; fi
  "$root/scripts/mariadb.sh" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$dbdir"
}
trap cleanup EXIT

settings=$("$root/scripts/mariadb.sh" start "$dbdir" | tail -n 1)
for kv in $settings; do export "${kv?}"; done

cd "$here"
timeout 180 python3 attack.py "$binary"
timeout 120 python3 freeze.py "$binary" "$(cat "$dbdir/mariadb.pid")"
