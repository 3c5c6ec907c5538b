"""The IP-database upgrade page against a fake hub on 127.0.0.1: both databases shown, the
hub check, a download of a generated xdb in a ZIP that the running server answers lookups
from at once, and a broken download that leaves the old database in service and on disk.

The suite restarts the shared server with the hub pointed at its fake and a project root
whose data/ip2region is a folder of its own (the harness links data/ from the source tree),
and restarts it plainly again when done."""

import hashlib
import http.server
import io
import json
import os
import shutil
import socketserver
import struct
import threading
import time
import zipfile

from selenium.webdriver.common.by import By

import harness
from harness import BrowserTestCase

PROBE_USER = "geo_probe"
PROBE_IP = "203.0.113.7"


def xdb_v4(region, first=(203, 0, 113, 0), last=(203, 0, 113, 255)):
    """An IPv4 xdb file with one range inside one vector-index cell."""
    header = 256
    vector = 256 * 256 * 8
    out = bytearray(header + vector)
    region_at = len(out)
    data = region.encode()
    out += data
    entry = len(out)
    le = lambda ip: struct.pack("<I", (ip[0] << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3])
    out += le(first) + le(last) + struct.pack("<H", len(data)) + struct.pack("<I", region_at)
    cell = header + 8 * (first[0] * 256 + first[1])
    out[cell:cell + 8] = struct.pack("<II", entry, entry)
    out[0:20] = struct.pack("<HHIIIHH", 3, 1, 1700000000, entry, entry, 4, 4)
    return bytes(out)


def zipped(name, data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)
    return buf.getvalue()


class FakeHub:
    """The hub's IP-database endpoint and the package downloads, served slowly enough that
    the page shows its progress."""

    def __init__(self):
        self.packages = {}  # kind -> zip bytes
        self.published = {"v4": 1765000000}
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/api/v1/ipgeo":
                    kind = "v6" if "kind=v6" in query else "v4"
                    return self.json(hub.entry(kind))
                if path.startswith("/pkg/"):
                    kind = path[len("/pkg/"):].split(".")[0]
                    return self.package(hub.packages.get(kind, b""))
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def json(self, data):
                body = json.dumps({"success": True, "message": "", "data": data}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def package(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = max(1, len(body) // 6)
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.3)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def entry(self, kind):
        body = self.packages.get(kind)
        if body is None:
            return None
        return {"kind": kind, "release_date": "2026-12-01", "published_at": self.published[kind],
                "filename": "ip2region_%s.zip" % kind,
                "package_url": "%s/pkg/%s.zip" % (self.url, kind),
                "sha256": hashlib.sha256(body).hexdigest(), "size_bytes": len(body),
                "title": "IP database %s" % kind}

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class IpgeoUpgrade(BrowserTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hub = FakeHub()
        server = cls.server
        server.halt()
        data = os.path.join(server.root, "data")
        os.unlink(data)
        os.makedirs(os.path.join(data, "ip2region"))
        for name in os.listdir(os.path.join(harness.SOURCE_DIR, "data")):
            if name != "ip2region":
                os.symlink(os.path.join(harness.SOURCE_DIR, "data", name), os.path.join(data, name))
        cls.v4_path = os.path.join(data, "ip2region", "ip2region_v4.xdb")
        with open(cls.v4_path, "wb") as f:
            f.write(xdb_v4("Oldland|North|Alpha|ISP|OL"))
        harness.run_sql(server.db,
                        "INSERT INTO `%s`.vk_users (username, email, password, role, status, "
                        "last_ip, last_time) VALUES ('%s', '%s@example.com', 'x', 2, 1, '%s', %d)"
                        % (server.db_name, PROBE_USER, PROBE_USER, PROBE_IP, int(time.time())))
        os.environ["VORKEL_TEST_HUB_URL"] = cls.hub.url
        try:
            server.launch()
        finally:
            del os.environ["VORKEL_TEST_HUB_URL"]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.halt()
            cls.server.launch()
            cls.hub.stop()
        finally:
            super().tearDownClass()

    def card(self, kind):
        return self.find('.ipgeo-db[data-kind="%s"]' % kind)

    def field(self, kind, name):
        return self.card(kind).find_element(By.CSS_SELECTOR, '[data-field="%s"]' % name)

    def wait_text(self, kind, name, text, timeout=harness.WAIT_SECONDS):
        self.wait(lambda d: text in self.field(kind, name).text, timeout=timeout,
                  what="%s %s to show %r" % (kind, name, text))

    def probe_label(self):
        self.open("/admin/users")
        row = self.find('//tr[td[2][starts-with(normalize-space(.), "%s")]]' % PROBE_USER,
                        xpath=True)
        return row.text

    def find(self, selector, xpath=False):
        if not xpath:
            return super().find(selector)
        from selenium.webdriver.support import expected_conditions as EC
        return self.wait(EC.presence_of_element_located((By.XPATH, selector)), what=selector)

    def outcome(self, state):
        return self.wait(lambda d: d.find_element(By.ID, "vk-ipgeo-outcome").get_attribute(
            "data-state") == state and d.find_element(By.ID, "vk-ipgeo-outcome"),
            timeout=30, what="the outcome " + state)

    def test_01_sign_in(self):
        self.open("/login?redirect=%2Fadmin%2Fipgeo-upgrade")
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin/ipgeo-upgrade")
        consent = self.driver.find_elements(By.CSS_SELECTOR,
                                            '#vk-cookie-consent [data-cookie-choice="necessary"]')
        if consent and consent[0].is_displayed():
            consent[0].click()
        self.driver.add_cookie({"name": "qk_locale", "value": "en", "path": "/"})

    def test_02_both_databases_and_the_hub_check(self):
        self.hub.packages["v4"] = zipped("ip2region_v4.xdb", xdb_v4("Newland|South|Beta|ISP|NL"))
        self.open("/admin/ipgeo-upgrade")
        self.wait_text("v4", "path", "data/ip2region/ip2region_v4.xdb")
        self.wait_text("v4", "status", "Installed")
        self.assertIn("KiB", self.field("v4", "size").text)
        self.wait_text("v6", "status", "Missing")
        self.assertEqual(self.field("v6", "size").text, "Not installed")
        self.find("#vk-ipgeo-check").click()
        self.wait_text("v4", "status", "Update available")
        self.wait_text("v4", "hub", "2026-12-01")
        self.wait_text("v6", "hub", "offers no database")

    def test_03_download_is_served_at_once(self):
        self.assertIn("· Alpha", self.probe_label())
        self.open("/admin/ipgeo-upgrade")
        self.wait_text("v4", "status", "Installed")
        self.card("v4").find_element(By.CSS_SELECTOR, "[data-download]").click()
        self.wait(lambda d: self.field("v4", "progress").is_displayed(), what="the progress bar")
        self.wait_text("v4", "progress-text", "%")
        self.screenshot("ipgeo_progress")
        box = self.outcome("done")
        self.screenshot("ipgeo_done")
        self.assertIn("IPv4", box.text)
        self.wait_text("v4", "version", "2025-12-")
        self.assertIn("· Beta", self.probe_label())
        # The outcome stays until it is dismissed.
        self.open("/admin/ipgeo-upgrade")
        self.outcome("done")
        self.find("#vk-ipgeo-dismiss").click()
        self.wait(lambda d: not d.find_element(By.ID, "vk-ipgeo-outcome").is_displayed(),
                  what="the outcome to go")
        self.open("/admin/ipgeo-upgrade")
        self.wait_text("v4", "status", "Installed")
        self.assertFalse(self.driver.find_element(By.ID, "vk-ipgeo-outcome").is_displayed())

    def test_04_a_broken_download_keeps_the_old_database(self):
        with open(self.v4_path, "rb") as f:
            installed = f.read()
        self.hub.packages["v4"] = zipped("ip2region_v4.xdb", b"not an xdb" * 70000)
        self.hub.published["v4"] = 1766000000
        self.open("/admin/ipgeo-upgrade")
        self.wait_text("v4", "status", "Installed")
        self.card("v4").find_element(By.CSS_SELECTOR, "[data-download]").click()
        box = self.outcome("error")
        self.screenshot("ipgeo_error")
        self.assertIn("IP 库文件无效", box.text)
        with open(self.v4_path, "rb") as f:
            self.assertEqual(f.read(), installed)
        self.assertIn("· Beta", self.probe_label())
        self.open("/admin/ipgeo-upgrade")
        self.find("#vk-ipgeo-dismiss").click()

    def test_05_phone_width_and_both_locales(self):
        try:
            for locale in ("en", "zh-cn"):
                self.driver.add_cookie({"name": "qk_locale", "value": locale, "path": "/"})
                for width in (1280, 360):
                    with self.subTest(locale=locale, width=width):
                        self.driver.set_window_size(width, 900)
                        self.open("/admin/ipgeo-upgrade")
                        self.wait(lambda d: self.field("v4", "status").text not in ("", "…"),
                                  what="the status to load")
                        self.screenshot("ipgeo_%d_%s" % (width, locale))
                        scroll = self.driver.execute_script(
                            "return document.documentElement.scrollWidth")
                        self.assertLessEqual(scroll, width)
                        title = self.driver.find_element(By.CSS_SELECTOR, ".page-head h1").text
                        self.assertEqual(title, "IP database upgrade" if locale == "en"
                                         else "IP 库升级")
        finally:
            self.driver.set_window_size(1280, 900)
            self.driver.add_cookie({"name": "qk_locale", "value": "en", "path": "/"})
