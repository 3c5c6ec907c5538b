"""The browser suite's harness: a real vorkel server on a free port with its own project root
and a fresh database on the test MariaDB, installed through the installer's API, and a
headless Chromium driven through Selenium.

Later page suites import `BrowserTestCase` and use `self.server`, `self.driver` and the
helpers below; every suite shares the one server of the run.
"""

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Project-root folders the server reads; the run links them from the source tree.
ROOT_FOLDERS = ("template", "static", "language", "install", "migrations", "data")
WAIT_SECONDS = 10
START_SECONDS = 60

ADMIN_NAME = "admin"
ADMIN_PASSWORD = "Adm1n-" + secrets.token_hex(6)
ADMIN_EMAIL = "admin@example.com"
# The server talks to a hub on this port; a suite that needs a hub starts one there.
HUB_PORT = None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mysql_settings():
    env = os.environ
    names = ["VORKEL_TEST_MYSQL_" + k for k in ("HOST", "PORT", "USER", "PASSWORD")]
    missing = [n for n in names if not env.get(n)]
    if missing:
        raise RuntimeError("browser tests need the test MariaDB: set " + ", ".join(missing))
    return {k.lower(): env["VORKEL_TEST_MYSQL_" + k] for k in ("HOST", "PORT", "USER", "PASSWORD")}


def run_sql(db, statement):
    # The password goes through the environment, not the command line.
    subprocess.run(
        ["mariadb", "--no-defaults", "-h", db["host"], "-P", str(db["port"]), "-u", db["user"],
         "-e", statement],
        env=dict(os.environ, MYSQL_PWD=db["password"]), check=True, timeout=30,
        stdout=subprocess.DEVNULL)


class Server:
    """One vorkel process. start() installs the site on first use; stop() always ends the
    process it started, by its id."""

    def __init__(self, binary, out_dir):
        self.binary = os.path.abspath(binary)
        self.out_dir = out_dir
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.db = mysql_settings()
        self.db_name = "vk_browser_%d_%s" % (os.getpid(), secrets.token_hex(4))
        self.root = tempfile.mkdtemp(prefix="vorkel-browser-")
        self.proc = None
        self.log_path = os.path.join(out_dir, "server.log")
        self._log = None
        self._db_created = False

    # Project root and database -------------------------------------------------------------

    def prepare(self):
        for name in ROOT_FOLDERS:
            src = os.path.join(SOURCE_DIR, name)
            if os.path.exists(src):
                os.symlink(src, os.path.join(self.root, name))
        os.makedirs(os.path.join(self.root, "cache"), exist_ok=True)
        run_sql(self.db, "CREATE DATABASE `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
                % self.db_name)
        self._db_created = True
        config = {
            "server": {"host": "127.0.0.1", "port": self.port},
            "database": {
                "host": self.db["host"], "port": str(self.db["port"]), "user": self.db["user"],
                "password": self.db["password"], "database": self.db_name,
                "charset": "utf8mb4", "collation": "utf8mb4_unicode_ci",
                "max_open_conns": 0, "max_idle_conns": 0,
            },
            "app": {"name": "Vorkel Browser Test", "debug": False},
            "admin": {"username": "", "site_url": self.base},
        }
        path = os.path.join(self.root, "config.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f, indent=2)

    # Process ------------------------------------------------------------------------------

    def launch(self):
        if self._log is None:
            self._log = open(self.log_path, "wb")
        env = dict(os.environ)
        # Only the browser suite reads captcha digits; the server serves them only with this.
        env["VORKEL_TEST_CAPTCHA_DIGITS"] = "1"
        global HUB_PORT
        HUB_PORT = HUB_PORT or free_port()
        env.setdefault("VORKEL_TEST_HUB_URL", "http://127.0.0.1:%d" % HUB_PORT)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.proc = subprocess.Popen([self.binary, os.path.join(self.root, "config.json")],
                                     cwd=self.root, stdout=self._log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("vorkel exited with %s; see %s" % (self.proc.returncode,
                                                                     self.log_path))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("vorkel did not listen on port %d within %d s" % (self.port,
                                                                            START_SECONDS))

    def halt(self):
        proc, self.proc = self.proc, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)

    def start(self):
        """Prepares the root, installs through the installer API, restarts in normal mode."""
        self.prepare()
        self.launch()
        status, body = self.request("POST", "/api/install/import-database", {})
        if status != 200 or not body.get("success"):
            raise RuntimeError("schema import failed: %s" % body)
        status, body = self.request("POST", "/api/install", {
            "admin_username": ADMIN_NAME, "admin_password": ADMIN_PASSWORD,
            "admin_email": ADMIN_EMAIL})
        if status != 200 or not body.get("success"):
            raise RuntimeError("install failed: %s" % body)
        # An installed site serves its pages after a restart.
        self.halt()
        self.launch()

    def stop(self):
        try:
            self.halt()
        finally:
            if self._log is not None:
                self._log.close()
                self._log = None
            if self._db_created:
                try:
                    run_sql(self.db, "DROP DATABASE IF EXISTS `%s`" % self.db_name)
                except Exception as e:  # the run's result matters more than the clean-up
                    print("browser: dropping %s failed: %s" % (self.db_name, e))
                self._db_created = False
            shutil.rmtree(self.root, ignore_errors=True)

    # HTTP ---------------------------------------------------------------------------------

    def request(self, method, path, payload=None):
        data = None
        headers = {}
        if payload is not None:
            data = json.dumps(payload).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                raw = resp.read()
                status = resp.status
        except urllib.error.HTTPError as e:
            raw = e.read()
            status = e.code
        try:
            return status, json.loads(raw.decode() or "null")
        except ValueError:
            return status, raw

    def captcha_digits(self, captcha_id):
        with urllib.request.urlopen("%s/captcha/%s.digits" % (self.base, captcha_id),
                                    timeout=10) as resp:
            return resp.read().decode()


def new_driver(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                "--user-data-dir=" + profile_dir):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    return driver


class BrowserTestCase(unittest.TestCase):
    """A suite's tests share one browser; the runner sets `server` before they run. Tests
    of a class run in name order and may build on each other's state."""

    server = None
    out_dir = None

    @classmethod
    def setUpClass(cls):
        cls.profile_dir = tempfile.mkdtemp(prefix="vorkel-chrome-")
        cls.driver = new_driver(cls.profile_dir)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            shutil.rmtree(cls.profile_dir, ignore_errors=True)

    # Navigation and waits -------------------------------------------------------------------

    def open(self, path):
        self.driver.get(self.server.base + path)

    def wait(self, condition, timeout=WAIT_SECONDS, what="the page to be ready"):
        return WebDriverWait(self.driver, timeout).until(
            condition, "waited %d s for %s at %s" % (timeout, what, self.driver.current_url))

    def find(self, css):
        return self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, css)), what=css)

    def visible(self, css):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)),
                         what="visible " + css)

    def wait_path(self, path):
        """Waits until the page's path (and query, when `path` has one) is `path`."""
        def at(driver):
            url = driver.current_url[len(self.server.base):]
            return url == path or ("?" not in path and url.split("?")[0] == path)
        self.wait(at, what="the address " + path)

    def type_into(self, css, text):
        el = self.find(css)
        el.clear()
        el.send_keys(text)
        return el

    def fill_captcha(self):
        captcha_id = self.find("input[data-captcha-id]").get_attribute("value")
        self.type_into("input[name=captcha]", self.server.captcha_digits(captcha_id))
        return captcha_id

    def screenshot(self, name):
        path = os.path.join(self.out_dir, name + ".png")
        self.driver.save_screenshot(path)
        return path
