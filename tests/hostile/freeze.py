#!/usr/bin/env python3
"""Freezes the MariaDB under a running server with SIGSTOP for 20 s while requests flow,
then resumes it: files keep answering at once, a page that needs the database answers with
an error within the database time-out and normally again after the resume, and the engine's
checks resume without writing any check twice.

    freeze.py BINARY MARIADB_PID    (MYSQL_HOST, _PORT, _USER, _PASSWORD name that MariaDB)

The database is always resumed, whatever happens here.
"""
import json
import os
import signal
import sys
import threading
import time

from harness import Server, mysql

IO_TIMEOUT = 5       # io_timeout_seconds given to the servers
FREEZE_SECONDS = 20

# One user and a monitor checked every 2 s. Its address is refused by the monitor rules
# (loopback), so every check is recorded as a failure without reaching anything.
SETUP_SQL = """
INSERT INTO vk_users (username, email, status) VALUES ('hostile', 'hostile@example.test', 1);
INSERT INTO vk_monitors (user_id, name, url, interval_sec, status, next_check_at)
  VALUES (LAST_INSERT_ID(), 'frozen', 'http://127.0.0.1:9/', 2, 1, 0);
"""
RUNTIME = ('{"monitor":{"worker_enabled":true,"scheduler_tick_sec":1,"min_interval_sec":1,'
           '"default_interval_sec":2},"updated_at":1}')


def check_rows(server):
    """(rows, duplicated checks) over the check-log tables of the server's database."""
    tables = mysql(server.db, "SELECT table_name FROM information_schema.tables WHERE "
                   "table_schema='%s' AND table_name LIKE 'vk\\_check\\_logs%%';"
                   % server.database).split()
    rows = dups = 0
    for t in tables:
        out = mysql(server.db, "SELECT COUNT(*), COUNT(*) - COUNT(DISTINCT monitor_id, "
                    "probe_node_id, checked_at) FROM %s;" % t, server.database).split()
        rows += int(out[0])
        dups += int(out[1])
    return rows, dups


def wait_rows(server, more_than, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        rows, dups = check_rows(server)
        if rows > more_than:
            return rows, dups
        time.sleep(1)
    return check_rows(server)


def check_config(server, timeout):
    start = time.time()
    status, body = server.request("/api/install/check-config", timeout=timeout)
    return status, json.loads(body or b"{}"), time.time() - start


def main():
    binary, mariadb_pid = sys.argv[1], int(sys.argv[2])
    db = {k: os.environ[k] for k in ("MYSQL_HOST", "MYSQL_PORT", "MYSQL_USER", "MYSQL_PASSWORD")}
    site = Server(binary, db, installed=True, io_timeout=IO_TIMEOUT, runtime=RUNTIME,
                  setup_sql=SETUP_SQL)
    installer = Server(binary, db, installed=False, io_timeout=IO_TIMEOUT)
    failures = []
    try:
        status, reply, _ = check_config(installer, timeout=10)
        assert reply.get("success") is True, "check-config before the freeze: %s" % reply
        before, _ = wait_rows(site, 0, 30)
        assert before > 0, "no check was recorded before the freeze:\n" + site.log_tail()

        stop = threading.Event()
        slowest = [0.0, 0]

        def files():
            while not stop.is_set():
                for target in ("/robots.txt", "/static/site.css", "/favicon.ico"):
                    start = time.time()
                    try:
                        status = site.status(target, timeout=1)
                    except OSError as e:
                        failures.append("%s during the freeze: %s" % (target, e))
                        continue
                    took = time.time() - start
                    slowest[0] = max(slowest[0], took)
                    slowest[1] += 1
                    if status != 200 or took > 1.0:
                        failures.append("%s during the freeze: %d in %.2f s" % (target, status, took))
                stop.wait(0.2)

        os.kill(mariadb_pid, signal.SIGSTOP)
        try:
            flow = threading.Thread(target=files)
            flow.start()
            frozen_at = time.time()
            # A page that needs the database: an error, and within the time-outs.
            limit = 3 * IO_TIMEOUT + 2
            try:
                status, reply, took = check_config(installer, timeout=limit)
                if reply.get("success") is not False or took > limit:
                    failures.append("check-config while frozen: %s after %.1f s" % (reply, took))
                else:
                    print("hostile: check-config while frozen answered %d %r in %.1f s"
                          % (status, reply.get("message"), took), flush=True)
            except OSError as e:
                failures.append("check-config while frozen: no answer within %d s: %s" % (limit, e))
            time.sleep(max(0.0, FREEZE_SECONDS - (time.time() - frozen_at)))
            stop.set()
            flow.join()
        finally:
            os.kill(mariadb_pid, signal.SIGCONT)
        print("hostile: %d file requests while frozen, slowest %.0f ms"
              % (slowest[1], slowest[0] * 1000), flush=True)

        deadline = time.time() + 30
        while True:
            status, reply, _ = check_config(installer, timeout=20)
            if reply.get("success") is True:
                break
            if time.time() > deadline:
                failures.append("check-config after the resume: %s" % reply)
                break
            time.sleep(1)
        resumed_at, _ = check_rows(site)
        rows, dups = wait_rows(site, resumed_at + 1, 30)
        if rows <= resumed_at + 1:
            failures.append("checks did not resume: %d rows at the resume, %d after" % (resumed_at, rows))
        if dups:
            failures.append("%d checks were recorded twice" % dups)
        print("hostile: checks %d before the freeze, %d at the resume, %d after, %d twice"
              % (before, resumed_at, rows, dups), flush=True)
        for server in (site, installer):
            if server.proc.poll() is not None:
                failures.append("server died:\n" + server.log_tail())
    finally:
        for server in (site, installer):
            if failures:
                print(server.log_tail(), file=sys.stderr)
            server.close()
    if failures:
        for f in failures[:20]:
            print("hostile: FAIL " + f, file=sys.stderr)
        sys.exit(1)
    print("hostile: freeze passed")


if __name__ == "__main__":
    main()
