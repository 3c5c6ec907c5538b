#!/usr/bin/env bash
# Runs Vorkel from this checkout: installs what is missing, builds the release binary and
# serves on http://127.0.0.1:8282. Without a config.json in the project root it starts a
# local MariaDB under var/mariadb and writes a config.json that names it, so the installer
# finds a working database.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/release vorkel

if [ ! -f config.json ] || [ -d var/mariadb/data ]; then
  settings=$(scripts/mariadb.sh start var/mariadb | tail -n 1)
  if [ ! -f config.json ]; then
    for kv in $settings; do
      key=${kv%%=*}
      value=${kv#*=}
      case "$key" in
        MYSQL_HOST) db_host="$value" ;;
        MYSQL_PORT) db_port="$value" ;;
        MYSQL_USER) db_user="$value" ;;
        MYSQL_PASSWORD) db_pass="$value" ;;
        MYSQL_DATABASE) db_name="$value" ;;
      esac
    done
    (umask 077; cat > config.json <<JSON
{
  "server": {
    "host": "127.0.0.1",
    "port": 8282
  },
  "database": {
    "host": "$db_host",
    "port": "$db_port",
    "user": "$db_user",
    "password": "$db_pass",
    "database": "$db_name",
    "charset": "utf8mb4",
    "collation": "utf8mb4_unicode_ci",
    "max_open_conns": 0,
    "max_idle_conns": 0
  }
}
JSON
    )
    echo "run: wrote config.json for the local MariaDB in var/mariadb" >&2
  fi
fi

exec build/release/vorkel config.json
