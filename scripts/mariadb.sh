#!/usr/bin/env bash
# Starts or stops a private MariaDB server on 127.0.0.1, without systemd.
#
#   scripts/mariadb.sh start DIR [PORT]   data, socket and pid under DIR; prints the settings
#   scripts/mariadb.sh stop DIR           stops the server whose pid file is in DIR
#
# `start` creates the database "vorkel" and the user "vorkel" (for localhost and
# 127.0.0.1) with a generated password kept in DIR/password (0600), and prints
#   MYSQL_HOST=127.0.0.1 MYSQL_PORT=... MYSQL_USER=vorkel MYSQL_PASSWORD=... MYSQL_DATABASE=vorkel
# A server already running from DIR is reused.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR [PORT]" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pidfile="$dir/mariadb.pid"
sock="$dir/mariadb.sock"

running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + RANDOM % 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo 33306
}

case "$cmd" in
  start)
    if ! running; then
      # Reuse the port of an earlier start: a config.json written then still names it.
      if [ -n "${3:-}" ]; then port=$3
      elif [ -s "$dir/port" ]; then port=$(cat "$dir/port")
      else port=$(free_port); fi
      echo "$port" > "$dir/port"
      if [ ! -d "$dir/data/mysql" ]; then
        mkdir -p "$dir/data"
        chown -R mysql:mysql "$dir/data" 2>/dev/null || true
        mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" \
          --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
      fi
      chown -R mysql:mysql "$dir" 2>/dev/null || true
      mariadbd --no-defaults --user=mysql --datadir="$dir/data" --socket="$sock" \
        --pid-file="$pidfile" --bind-address=127.0.0.1 --port="$port" \
        --log-error="$dir/error.log" --skip-name-resolve \
        --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
        --max-connections=500 >/dev/null 2>&1 &
      for _ in $(seq 1 120); do
        if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then break; fi
        sleep 0.5
      done
      if ! mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
        echo "mariadb did not start; see $dir/error.log" >&2
        tail -n 20 "$dir/error.log" >&2 || true
        exit 1
      fi
    fi
    port=$(cat "$dir/port")
    if [ ! -s "$dir/password" ]; then
      (umask 077; head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' > "$dir/password")
    fi
    pw=$(cat "$dir/password")
    mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS vorkel CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS 'vorkel'@'localhost' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'vorkel'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'vorkel'@'localhost' IDENTIFIED BY '$pw';
ALTER USER 'vorkel'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'vorkel'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'vorkel'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    echo "MYSQL_HOST=127.0.0.1 MYSQL_PORT=$port MYSQL_USER=vorkel MYSQL_PASSWORD=$pw MYSQL_DATABASE=vorkel"
    ;;
  stop)
    if running; then
      pid=$(cat "$pidfile")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    ;;
  *)
    echo "usage: $0 start|stop DIR [PORT]" >&2
    exit 2
    ;;
esac
