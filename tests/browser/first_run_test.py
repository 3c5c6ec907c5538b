#!/usr/bin/env python3
"""First run as a newcomer sees it, in Chromium: the installer to its last step, a restart,
then the home page at desktop and phone width in both locales (tab title, cookie notice and
its remembered choice, the phone menu, footer texts, the site icon).

    first_run_test.py PATH_TO_VORKEL

Needs the test MariaDB variables (VORKEL_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD), Debian's
chromium, chromium-driver and python3-selenium. On failure it saves a screenshot beside the
temporary project root and names it.
"""
import contextlib
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mysql(sql):
    env = dict(os.environ, MYSQL_PWD=os.environ["VORKEL_TEST_MYSQL_PASSWORD"])
    subprocess.run(["mariadb", "-h", os.environ["VORKEL_TEST_MYSQL_HOST"],
                    "-P", os.environ["VORKEL_TEST_MYSQL_PORT"],
                    "-u", os.environ["VORKEL_TEST_MYSQL_USER"], "-e", sql],
                   env=env, check=True)


class Browser(webdriver.Chrome):
    """Chromium with a profile of its own, removed again on quit."""

    def quit(self):
        try:
            super().quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def browser(width):
    profile = tempfile.mkdtemp(prefix="vk-chrome-")
    opts = Options()
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile,
                "--window-size=%d,900" % max(width, 500)):
        opts.add_argument(arg)
    opts.binary_location = "/usr/bin/chromium"
    d = Browser(service=Service("/usr/bin/chromedriver"), options=opts)
    d.profile = profile
    if width < 500:  # headless windows are at least 500 px wide; emulate the phone
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": True})
    d.set_page_load_timeout(30)
    return d


class FirstRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.failed = False
        cls.root = tempfile.mkdtemp(prefix="vk-browser-")
        for name in ("template", "static", "language", "install", "migrations"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(cls.root, name))
        os.makedirs(os.path.join(cls.root, "data", "ip2region"))
        cls.db = "vk_browser_" + secrets.token_hex(6)
        mysql("CREATE DATABASE `%s` CHARACTER SET utf8mb4" % cls.db)
        cls.port = free_port()
        cls.base = "http://127.0.0.1:%d" % cls.port
        config = {
            "server": {"host": "127.0.0.1", "port": cls.port},
            "database": {"host": os.environ["VORKEL_TEST_MYSQL_HOST"],
                         "port": os.environ["VORKEL_TEST_MYSQL_PORT"],
                         "user": os.environ["VORKEL_TEST_MYSQL_USER"],
                         "password": os.environ["VORKEL_TEST_MYSQL_PASSWORD"],
                         "database": cls.db, "charset": "utf8mb4",
                         "collation": "utf8mb4_unicode_ci"},
        }
        path = os.path.join(cls.root, "config.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(config, f)
        cls.server = None
        cls.start_server()
        cls.install()
        cls.stop_server()
        cls.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.stop_server()
        mysql("DROP DATABASE IF EXISTS `%s`" % cls.db)
        if not cls.failed:
            shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def start_server(cls):
        cls.log = open(os.path.join(cls.root, "server.log"), "ab")
        cls.server = subprocess.Popen([BINARY, os.path.join(cls.root, "config.json")],
                                      stdout=cls.log, stderr=cls.log)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", cls.port), timeout=1):
                    return
            except OSError:
                if cls.server.poll() is not None:
                    break
                time.sleep(0.2)
        raise RuntimeError("server did not start; see " + cls.log.name)

    @classmethod
    def stop_server(cls):
        if cls.server and cls.server.poll() is None:
            cls.server.send_signal(signal.SIGTERM)
            try:
                cls.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
        cls.server = None
        cls.log.close()

    @classmethod
    def install(cls):
        d = browser(1280)
        try:
            wait = WebDriverWait(d, 30)
            d.get(cls.base + "/install?lang=en")
            wait.until(EC.visibility_of_element_located((By.ID, "accept"))).click()
            d.find_element(By.ID, "agreement-next").click()
            wait.until(EC.element_to_be_clickable((By.ID, "check-next"))).click()
            wait.until(EC.element_to_be_clickable((By.ID, "database-run"))).click()
            wait.until(EC.element_to_be_clickable((By.ID, "database-next"))).click()
            wait.until(EC.visibility_of_element_located((By.ID, "admin-username"))).send_keys("admin")
            d.find_element(By.ID, "admin-email").send_keys("admin@example.com")
            d.find_element(By.ID, "admin-password").send_keys("first-run-9")
            d.find_element(By.ID, "admin-password2").send_keys("first-run-9")
            d.find_element(By.ID, "admin-submit").click()
            done = wait.until(EC.visibility_of_element_located((By.ID, "step-done")))
            # The last step names what to run to leave install mode.
            codes = [c.text for c in done.find_elements(By.TAG_NAME, "code")]
            if "scripts/run.sh" not in codes or "sudo systemctl restart vorkel" not in codes:
                raise AssertionError("restart commands missing from the last step: %r" % codes)
        except Exception:
            cls.save(d, "install")
            raise
        finally:
            d.quit()

    @classmethod
    def save(cls, d, name):
        cls.failed = True
        path = os.path.join(cls.root, "failure-%s.png" % name)
        d.save_screenshot(path)
        print("screenshot: " + path, file=sys.stderr)

    def page(self, width, locale):
        d = browser(width)
        self.addCleanup(d.quit)
        d.get("%s/?qk_locale=%s" % (self.base, locale))
        return d

    @contextlib.contextmanager
    def watch(self, d, name):
        try:
            yield
        except BaseException:
            self.save(d, name)
            raise

    def test_title_cookie_choice_and_footer(self):
        for locale, labels in (("en", ["Help", "Terms", "Privacy", "Contact", "About"]),
                               ("zh-cn", ["帮助", "服务条款", "隐私政策", "联系我们", "关于我们"])):
            with self.subTest(locale=locale):
                d = self.page(1280, locale)
                with self.watch(d, "home-" + locale):
                    site = d.find_element(By.CSS_SELECTOR, ".hero h1").text
                    self.assertEqual(d.title, site)
                    notice = d.find_element(By.ID, "vk-cookie-consent")
                    self.assertTrue(notice.is_displayed())
                    notice.find_element(By.CSS_SELECTOR, "[data-cookie-choice=necessary]").click()
                    self.assertFalse(notice.is_displayed())
                    d.refresh()
                    self.assertFalse(d.find_element(By.ID, "vk-cookie-consent").is_displayed())
                    self.assertEqual(d.execute_script(
                        "return document.documentElement.getAttribute('data-cookie-consent')"),
                        "necessary")
                    links = [a.get_attribute("textContent").strip()
                             for a in d.find_elements(By.CSS_SELECTOR, ".footer-links a")]
                    for label in labels:
                        self.assertIn(label, links)

    def test_accept_all_is_remembered(self):
        d = self.page(1280, "en")
        with self.watch(d, "accept-all"):
            d.find_element(By.CSS_SELECTOR, "[data-cookie-choice=all]").click()
            d.refresh()
            self.assertFalse(d.find_element(By.ID, "vk-cookie-consent").is_displayed())
            self.assertEqual(d.execute_script("return localStorage.getItem('vk_cookie_consent')"),
                             "all")

    def test_phone_menu_opens_in_rows_below_the_logo(self):
        for locale in ("en", "zh-cn"):
            with self.subTest(locale=locale):
                d = self.page(360, locale)
                with self.watch(d, "menu-" + locale):
                    self.check_phone_menu(d)

    def check_phone_menu(self, d):
        links = d.find_element(By.CSS_SELECTOR, ".navbar-links")
        self.assertFalse(links.is_displayed())
        toggle = d.find_element(By.CSS_SELECTOR, "[data-nav-toggle]")
        logo = d.find_element(By.CSS_SELECTOR, ".navbar .site-logo")
        toggle.click()
        self.assertTrue(links.is_displayed())
        self.assertEqual(toggle.get_attribute("aria-expanded"), "true")
        # The toggle stays on the logo's row, at its right; the links fill rows of their own
        # below it.
        self.assertLess(abs(toggle.rect["y"] - logo.rect["y"]), logo.rect["height"])
        self.assertGreater(toggle.rect["x"], 360 / 2)
        bar = d.find_element(By.CSS_SELECTOR, ".navbar .container").rect
        items = links.find_elements(By.TAG_NAME, "a")
        self.assertGreaterEqual(items[0].rect["y"], logo.rect["y"] + logo.rect["height"])
        for a in items:
            self.assertGreater(a.rect["width"], bar["width"] * 0.8)
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"), 360)

    def test_site_icon_is_shipped(self):
        with urllib.request.urlopen(self.base + "/favicon.ico", timeout=10) as r:
            self.assertEqual(r.read()[:4], b"\x00\x00\x01\x00")  # an ICO, not the 1-pixel PNG
        d = self.page(1280, "en")
        for link in d.find_elements(By.CSS_SELECTOR, "link[rel~=icon], link[rel=apple-touch-icon]"):
            href = link.get_attribute("href")
            with urllib.request.urlopen(href, timeout=10) as r:
                self.assertEqual(r.status, 200, href)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
