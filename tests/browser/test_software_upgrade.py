"""The software-upgrade page against a fake hub and download server on 127.0.0.1: the package
download with its progress bar, surviving a connection dropped mid-body, the overwrite
question, verifying, listing and deleting the package, and applying a pending migration."""

import hashlib
import http.server
import os
import re
import shutil
import threading
import time
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

import harness
from harness import BrowserTestCase

PACKAGE = bytes((i * 7 + i // 97) % 251 for i in range(1 << 20))
SHA256 = hashlib.sha256(PACKAGE).hexdigest()
VERSION = "9.8.7"
MIGRATION = "9001_browser_probe.mysql.sql"


class FakeHub(http.server.ThreadingHTTPServer):
    """The hub's version endpoint offering PACKAGE, and the package itself: the first
    download drops the connection after a third of the body, later ones honour Range and
    trickle, so the page has progress to show."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), HubHandler)
        self.downloads = []  # the Range header of every download request
        self.stopping = threading.Event()


class HubHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/api/v1/version":
            product = urllib.parse.parse_qs(url.query).get("product", ["vorkel"])[0]
            base = "http://127.0.0.1:%d" % self.server.server_address[1]
            body = ('{"success":true,"message":"","data":{"latest":"%s","has_update":true,'
                    '"package_url":"%s/dl/pkg.zip","package_filename":"%s-%s.zip",'
                    '"package_sha256":"%s","package_size":%d}}'
                    % (VERSION, base, product, VERSION, SHA256, len(PACKAGE))).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if url.path == "/dl/pkg.zip":
            self.download()
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def download(self):
        rng = self.headers.get("Range", "")
        first = len(self.server.downloads) == 0
        self.server.downloads.append(rng)
        start = 0
        m = re.match(r"bytes=(\d+)-$", rng)
        if m:
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(PACKAGE) - 1,
                                                                  len(PACKAGE)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(PACKAGE) - start))
        self.send_header("Connection", "close")
        self.end_headers()
        body = PACKAGE[start:]
        if first:
            self.wfile.write(body[:len(body) // 3])
            self.wfile.flush()
            self.close_connection = True
            return
        step = 64 << 10
        for i in range(0, len(body), step):
            if self.server.stopping.is_set():
                return
            self.wfile.write(body[i:i + step])
            self.wfile.flush()
            time.sleep(0.15)


class SoftwareUpgrade(BrowserTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hub = FakeHub(harness.HUB_PORT)
        cls.hub_thread = threading.Thread(target=cls.hub.serve_forever, daemon=True)
        cls.hub_thread.start()
        # A pending migration in the server's own project root (not in the source tree).
        migrations = os.path.join(cls.server.root, "migrations")
        source = os.path.realpath(migrations)
        os.unlink(migrations)
        shutil.copytree(source, migrations)
        with open(os.path.join(migrations, MIGRATION), "w") as f:
            f.write("CREATE TABLE vk_browser_probe (id INT);\n")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.hub.stopping.set()
            cls.hub.shutdown()
            cls.hub.server_close()
        finally:
            super().tearDownClass()

    def alert(self, what):
        # harness.wait reads the page address for its message, which an open alert forbids.
        return WebDriverWait(self.driver, harness.WAIT_SECONDS).until(EC.alert_is_present(),
                                                                     "waited for " + what)

    def state(self):
        return self.find("[data-ota-state]").get_attribute("data-state")

    def test_01_sign_in(self):
        self.open("/login?redirect=%2Fadmin%2Fsoftware-upgrade")
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin/software-upgrade")
        consent = self.driver.find_elements(
            By.CSS_SELECTOR, '#vk-cookie-consent [data-cookie-choice="necessary"]')
        if consent and consent[0].is_displayed():
            consent[0].click()

    def test_02_download_with_progress_after_a_drop(self):
        self.open("/admin/software-upgrade")
        self.wait(lambda d: self.state() == "idle", what="the idle state")
        self.find("[data-ota-check]").click()
        self.wait(lambda d: self.find("[data-ota-latest]").text == VERSION, what="the latest")
        self.find("[data-ota-start]").click()
        # The first transfer breaks off; the retry resumes and trickles, so the bar moves.
        def moving(d):
            width = self.find("[data-ota-bar-wrap]").get_attribute("aria-valuenow")
            return self.state() == "running" and 0 < int(width) < 100
        self.wait(moving, timeout=20, what="a moving progress bar")
        self.screenshot("software_upgrade_running")
        self.assertRegex(self.find("[data-ota-bytes]").text, r"/ 1\.0 MB$")
        self.wait(lambda d: self.state() == "done", timeout=30, what="the finished download")
        self.assertEqual(self.hub.downloads[0], "")
        self.assertRegex(self.hub.downloads[1], r"^bytes=\d+-$")
        self.assertEqual(self.find("[data-ota-percent]").text, "100%")
        name = "vorkel-%s.zip" % VERSION
        with open(os.path.join(self.server.root, name), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), SHA256)
        # The list follows the finished download.
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, 'tr[data-file="%s"]' % name),
                  what="the package in the list")

    def test_03_second_download_asks_before_overwriting(self):
        self.open("/admin/software-upgrade")
        self.wait(lambda d: self.state() == "done", what="the saved state")
        self.find("[data-ota-start]").click()
        alert = self.alert("the overwrite question")
        self.assertIn("%s 版本已存在" % VERSION, alert.text)
        alert.dismiss()
        msg = self.visible("#vk-ota-msg")
        self.assertIn("版本已存在", msg.text)
        self.assertEqual(len(self.hub.downloads), 2)

    def test_04_verify_and_delete(self):
        self.open("/admin/software-upgrade")
        name = "vorkel-%s.zip" % VERSION
        row = self.find('tr[data-file="%s"]' % name)
        self.type_into("#vk-ota-sha", SHA256.upper())
        row.find_element(By.CSS_SELECTOR, "[data-file-verify]").click()
        box = self.visible("#vk-ota-files-msg")
        self.assertIn("alert-success", box.get_attribute("class"))
        self.wait(lambda d: SHA256 in row.find_element(By.CSS_SELECTOR, "[data-file-digest]").text,
                  what="the digest")
        self.type_into("#vk-ota-sha", "0" * 64)
        row.find_element(By.CSS_SELECTOR, "[data-file-verify]").click()
        self.wait(lambda d: "alert-danger" in box.get_attribute("class"), what="a failed check")
        self.screenshot("software_upgrade_files")

        row.find_element(By.CSS_SELECTOR, "[data-file-delete]").click()
        self.alert("the delete question").accept()
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, 'tr[data-file="%s"]' % name),
                  what="the package gone from the list")
        self.assertFalse(os.path.exists(os.path.join(self.server.root, name)))
        self.visible("[data-ota-no-files]")

    def test_05_apply_pending_migration(self):
        self.open("/admin/software-upgrade")
        self.wait(lambda d: "9001" in self.find("[data-schema-pending]").text,
                  what="the pending migration")
        self.find("[data-schema-migrate]").click()
        self.alert("the migrate question").accept()
        box = self.visible("#vk-schema-msg")
        self.wait(lambda d: "9001" in box.text, what="the applied version")
        self.assertIn("alert-success", box.get_attribute("class"))
        self.wait(lambda d: self.find("[data-schema-current]").text == "9001",
                  what="the new schema version")
        self.assertTrue(self.find("[data-schema-migrate]").get_attribute("disabled"))

    def test_06_both_widths_in_both_languages(self):
        # A package and an unfinished older download, so the list has rows to lay out.
        with open(os.path.join(self.server.root, "vorkel-%s.zip" % VERSION), "wb") as f:
            f.write(PACKAGE)
        with open(os.path.join(self.server.root, "vorkel-9.8.6.zip.part"), "wb") as f:
            f.write(PACKAGE[:1000])
        for locale, title in (("en", "Software upgrade"), ("zh-cn", "软件升级")):
            self.driver.add_cookie({"name": "qk_locale", "value": locale, "path": "/"})
            for width in (1280, 360):
                with self.subTest(locale=locale, width=width):
                    self.driver.set_window_size(width, 2000)
                    self.open("/admin/software-upgrade")
                    self.assertEqual(self.find(".page-head h1").text, title)
                    self.wait(lambda d: self.find("[data-schema-current]").text != "…",
                              what="the schema status")
                    self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "tr[data-file]")) == 2,
                              what="the two files")
                    scroll = self.driver.execute_script(
                        "return document.documentElement.scrollWidth")
                    self.assertLessEqual(scroll, width)
                    self.screenshot("software_upgrade_%s_%d" % (locale, width))
        self.driver.add_cookie({"name": "qk_locale", "value": "en", "path": "/"})
        self.driver.set_window_size(1280, 900)
