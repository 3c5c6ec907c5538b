"""Starts the real server for the hostile tests and talks to it over raw sockets.

Everything here talks to 127.0.0.1 only. A Server owns a temporary project root (links to
the checkout's templates, language packs and schema, a static/ folder of its own and a
config.json naming the MariaDB it is given) and the server process running from it.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mysql(db, sql, database=None):
    args = ["mariadb", "--no-defaults", "-h", db["MYSQL_HOST"], "-P", db["MYSQL_PORT"],
            "-u", db["MYSQL_USER"], "-p" + db["MYSQL_PASSWORD"], "--batch", "--skip-column-names"]
    if database:
        args.append(database)
    return subprocess.run(args, input=sql, capture_output=True, text=True, check=True,
                          timeout=60).stdout


class Server:
    """The server binary on a free port, installed (normal mode) or not (install mode)."""

    def __init__(self, binary, db, installed=True, io_timeout=5, runtime=None, setup_sql=""):
        self.dir = tempfile.mkdtemp(prefix="vorkel-hostile-")
        self.port = free_port()
        self.database = "vk_hostile_%d_%d" % (os.getpid(), self.port)
        for name in ("template", "language", "install", "migrations", "data"):
            if os.path.exists(os.path.join(ROOT, name)):
                os.symlink(os.path.join(ROOT, name), os.path.join(self.dir, name))
        os.makedirs(os.path.join(self.dir, "static"))
        os.makedirs(os.path.join(self.dir, "cache"))
        with open(os.path.join(self.dir, "static", "site.css"), "w") as f:
            f.write("body{}\n")
        with open(os.path.join(self.dir, "static", "big.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        mysql(db, "CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
              % self.database)
        self.db = db
        if installed:
            with open(os.path.join(ROOT, "install", "database.sql")) as f:
                mysql(db, f.read(), self.database)
            with open(os.path.join(self.dir, "cache", "install.lock"), "w") as f:
                f.write("installed\n")
            if setup_sql:
                mysql(db, setup_sql, self.database)
        if runtime:
            fd = os.open(os.path.join(self.dir, "cache", "runtime_config.json"),
                         os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(runtime)
        config = ('{"server":{"host":"127.0.0.1","port":%d},"database":{"host":"%s","port":"%s",'
                  '"user":"%s","password":"%s","database":"%s","io_timeout_seconds":%d}}'
                  % (self.port, db["MYSQL_HOST"], db["MYSQL_PORT"], db["MYSQL_USER"],
                     db["MYSQL_PASSWORD"], self.database, io_timeout))
        fd = os.open(os.path.join(self.dir, "config.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(config)
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ)
        # The sanitizer keeps freed memory in quarantine (256 MB by default), which would
        # count as the server's own; a small one keeps the memory figure meaningful.
        env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16"
        self.proc = subprocess.Popen([binary, os.path.join(self.dir, "config.json")],
                                     cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited at start:\n" + self.log_tail())
            try:
                if self.status("/robots.txt", timeout=1) == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("server did not answer within 60 s:\n" + self.log_tail())

    def log_tail(self, lines=30):
        with open(self.log_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def rss_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def connect(self, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def request(self, target, method="GET", headers="", timeout=5):
        """One request on a new connection; returns (status, body) of the answer."""
        s = self.connect(timeout)
        try:
            s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                       % (method, target, headers)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1."):
            raise OSError("no answer")
        return int(head.split()[1]), body

    def status(self, target, timeout=5):
        return self.request(target, timeout=timeout)[0]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        try:
            mysql(self.db, "DROP DATABASE IF EXISTS %s;" % self.database)
        except Exception:  # The database may be the one that is stopped.
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


def expect_alive(server, step, max_rss_mb):
    """The process lives, answers /robots.txt within a second and stays under the memory cap."""
    if server.proc.poll() is not None:
        raise AssertionError("%s: server died (status %s):\n%s"
                             % (step, server.proc.returncode, server.log_tail()))
    start = time.time()
    try:
        status = server.status("/robots.txt", timeout=1)
    except OSError as e:
        raise AssertionError("%s: /robots.txt did not answer within 1 s: %s" % (step, e))
    took = time.time() - start
    if status != 200 or took > 1.0:
        raise AssertionError("%s: /robots.txt gave %d in %.2f s" % (step, status, took))
    rss = server.rss_mb()
    if rss > max_rss_mb:
        raise AssertionError("%s: RSS %.0f MB is over %d MB" % (step, rss, max_rss_mb))
    print("hostile: %-28s ok (robots %.0f ms, RSS %.0f MB)" % (step, took * 1000, rss),
          flush=True)
