"""System settings as the administrator uses them: rename the site, pick a logo image, see it
previewed, upload it, save, and find it in the header of the console and of the public
pages; then put the text logo back; add a footer snippet and read it on the public pages."""

import os
import struct
import tempfile
import time
import zlib

from selenium.webdriver.support.ui import Select

import harness
from harness import BrowserTestCase

NEW_NAME = "Uptime Board 监控"


def png_file(path, width=96, height=32):
    """A small opaque PNG with a coloured band, so the header shows something visible."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = b""
    for y in range(height):
        colour = b"\x00\x2f\xa7" if 8 <= y < 24 else b"\xff\xff\xff"
        rows += b"\x00" + colour * width
    data = (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


class SystemSettings(BrowserTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="vorkel-logo-")
        cls.logo_path = os.path.join(cls.tmp, "Brand.PNG")
        png_file(cls.logo_path)

    def sign_in(self):
        self.open("/login?redirect=%2Fadmin%2Fsettings%2Fsystem")
        if "/login" not in self.driver.current_url:
            return
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin/settings/system")
        # The cookie notice covers the lower screen until a choice is made.
        self.visible('#vk-cookie-consent [data-cookie-choice="necessary"]').click()

    def save(self):
        self.find("#vk-system-form button[type=submit]").click()
        box = self.visible("#vk-system-form [data-form-msg]")
        self.wait(lambda d: "alert-success" in box.get_attribute("class"), what="the saved message")

    def header_logo(self):
        img = self.find("header.navbar .site-logo img")
        self.wait(lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", img) == 96,
            what="the header logo to load")
        return img

    def wait_snippets_loaded(self):
        """The editor fills itself from the API after load: typing before that is lost."""
        self.wait(lambda d: d.execute_script(
            "return performance.getEntriesByName(location.origin + '/api/admin/site-embed')"
            ".length > 0"), what="the stored snippets")
        time.sleep(0.3)

    def test_01_upload_a_logo_and_see_it_in_the_header(self):
        self.sign_in()
        self.open("/admin/settings/system")
        self.type_into("#ss-name", NEW_NAME)
        self.find("#ss-logo-file").send_keys(self.logo_path)
        preview = self.visible("#vk-logo-preview")
        self.assertTrue(preview.get_attribute("src").startswith("blob:"))
        self.find("#vk-logo-upload-btn").click()
        msg = self.visible("#vk-logo-upload [data-upload-msg]")
        self.wait(lambda d: "alert-success" in msg.get_attribute("class"), what="the upload")
        self.assertEqual(self.find("#ss-logo").get_attribute("value"),
                         "/cache/logo/site_logo.png")
        self.assertEqual(Select(self.find("#ss-logo-type")).first_selected_option
                         .get_attribute("value"), "image")
        self.save()
        self.wait(lambda d: d.find_elements("css selector", "header.navbar .site-logo img"),
                  what="the page to reload with the image logo")
        img = self.header_logo()
        self.assertTrue(img.get_attribute("src").endswith("/cache/logo/site_logo.png"))
        self.assertEqual(self.find("#ss-name").get_attribute("value"), NEW_NAME)
        self.assertEqual(self.find("header.navbar .site-logo").get_attribute("title"), NEW_NAME)

        self.open("/")
        self.assertTrue(self.header_logo().get_attribute("src").endswith(
            "/cache/logo/site_logo.png"))
        self.assertIn(NEW_NAME, self.driver.title)

    def test_02_refused_address_keeps_the_settings(self):
        self.open("/admin/settings/system")
        self.driver.execute_script("document.getElementById('ss-url').type = 'text'")
        self.type_into("#ss-url", "status.example.com")
        self.type_into("#ss-name", "Not Saved")
        self.find("#vk-system-form button[type=submit]").click()
        box = self.visible("#vk-system-form [data-form-msg]")
        self.wait(lambda d: "alert-danger" in box.get_attribute("class"), what="the refusal")
        self.assertIn("http", box.text)
        self.driver.refresh()
        self.assertEqual(self.find("#ss-name").get_attribute("value"), NEW_NAME)

    def test_03_phone_width_and_back_to_the_text_logo(self):
        self.driver.set_window_size(360, 800)
        try:
            self.open("/admin/settings/system")
            self.find("#vk-logo-upload")
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 360)
        finally:
            self.driver.set_window_size(1280, 900)
        # Leave the site as the other suites expect it.
        Select(self.find("#ss-logo-type")).select_by_value("text")
        self.type_into("#ss-logo", "")
        self.type_into("#ss-name", "Vorkel Browser Test")
        self.save()
        self.wait(lambda d: d.find_elements("css selector", "header.navbar .site-logo .logo-text"),
                  what="the text logo")
        status, _ = self.server.request("GET", "/cache/logo/site_logo.png")
        self.assertEqual(status, 404)

    def test_04_footer_snippet_reaches_the_public_pages(self):
        self.open("/admin/site-embed")
        footer = self.find("#se-footer")
        self.wait_snippets_loaded()
        footer.clear()
        footer.send_keys('<p id="vk-test-snippet">Hosted by us</p>')
        self.find("#vk-site-embed-form button[type=submit]").click()
        box = self.visible("#vk-site-embed-form [data-form-msg]")
        self.wait(lambda d: "alert-success" in box.get_attribute("class"), what="the saved message")
        self.open("/")
        self.assertEqual(self.find("#vk-test-snippet").text, "Hosted by us")
        self.open("/admin/site-embed")
        footer = self.find("#se-footer")
        self.wait(lambda d: footer.get_attribute("value") != "", what="the stored snippet")
        footer.clear()
        self.find("#vk-site-embed-form button[type=submit]").click()
        box = self.visible("#vk-site-embed-form [data-form-msg]")
        self.wait(lambda d: "alert-success" in box.get_attribute("class"), what="the cleared snippet")
