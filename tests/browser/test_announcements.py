"""Announcements as the administrator writes them and a visitor reads them: a refused save
keeps what was typed, a published announcement with a navigation colour appears in the
navigation bar of the public pages, and a visitor follows that link to read it."""

import secrets
import shutil
import tempfile

from selenium.webdriver.common.by import By

import harness
from harness import BrowserTestCase, new_driver

TITLE = "Planned maintenance " + secrets.token_hex(2)
BODY = "<p>The check engine restarts at <strong>02:00 UTC</strong>.</p>"


class AnnouncementFlow(BrowserTestCase):

    def press(self, css):
        # The cookie notice may lie over the button; a person would scroll past it.
        self.driver.execute_script("arguments[0].click();", self.find(css))

    def test_01_refused_save_keeps_the_typed_form(self):
        self.open("/login?qk_locale=en&redirect=%2Fadmin%2Fannouncements")
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin/announcements")
        self.type_into("#an-body", BODY)
        self.type_into("#an-sort", "3")
        self.press("#ann-form button[value=save]")
        self.visible(".alert-danger")
        self.assertIn("标题不能为空", self.find(".alert-danger").text)
        self.assertEqual(self.find("#an-body").get_attribute("value"), BODY)
        self.assertEqual(self.find("#an-sort").get_attribute("value"), "3")

    def test_02_publish_with_a_colour(self):
        self.type_into("#an-title", TITLE)
        # A person picks the colour in the picker; the text field follows it.
        self.driver.execute_script(
            "var p = document.getElementById('an-color-picker'); p.value = '#b91c1c';"
            "p.dispatchEvent(new Event('input', {bubbles: true}));")
        self.assertEqual(self.find("#an-color").get_attribute("value"), "#b91c1c")
        self.assertEqual(self.find("#an-color-preview").text, TITLE)
        switch = self.find("#an-status")
        self.assertFalse(switch.is_selected())
        self.press(".ann-switch .track")
        self.assertTrue(switch.is_selected())
        self.visible(".ann-switch .state-on")
        nav = self.find("input[name=show_in_nav]")
        if not nav.is_selected():
            self.press("input[name=show_in_nav]")
        self.press("#ann-form button[value=save]")
        self.wait_path("/admin/announcements?ok=created")
        self.assertIn("Announcement created.", self.visible(".alert-success").text)
        row = self.find(".ann-table tbody tr")
        self.assertIn(TITLE, row.text)
        self.assertIn("Published", row.text)
        self.screenshot("announcements_admin_1280")

    def test_03_visitor_reads_it_from_the_navigation(self):
        profile = tempfile.mkdtemp(prefix="vorkel-chrome-visitor-")
        visitor = new_driver(profile)
        try:
            visitor.get(self.server.base + "/?qk_locale=en")
            link = visitor.find_element(By.CSS_SELECTOR, ".nav-announce")
            self.assertEqual(link.text.strip(), TITLE)
            self.assertEqual(link.value_of_css_property("color"), "rgba(185, 28, 28, 1)")
            link.click()
            harness.WebDriverWait(visitor, harness.WAIT_SECONDS).until(
                lambda d: "?id=" in d.current_url)
            self.assertEqual(visitor.find_element(By.CSS_SELECTOR, "article h1").text, TITLE)
            strong = visitor.find_element(By.CSS_SELECTOR, ".ann-body-html strong")
            self.assertEqual(strong.text, "02:00 UTC")
            self.assertTrue(visitor.title.startswith(TITLE))
            visitor.get(self.server.base + "/announcements")
            listed = visitor.find_element(By.CSS_SELECTOR, ".ann-list li a")
            self.assertEqual(listed.text, TITLE)
            visitor.get(self.server.base + "/announcements/extra")
            self.assertTrue(visitor.find_elements(By.CSS_SELECTOR, ".error-code"))
        finally:
            visitor.quit()
            shutil.rmtree(profile, ignore_errors=True)
