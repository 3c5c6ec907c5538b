"""The console's hub views: the update banner with its upgrade link and dismissal, and the
hub's notices on the dashboard. The hub's answers are stubbed in the browser, so the page's
script meets each answer the relayed endpoints can give; the dismissal reaches the server."""

import json
import time

from selenium.webdriver.common.by import By

import harness
from harness import BrowserTestCase

# Answers the two hub relays from sessionStorage (set per test, so it outlives page loads);
# every other request goes to the server, and a dismissal's address is kept for the test.
STUB = """
(function () {
  var real = window.fetch.bind(window);
  window.fetch = function (url, opts) {
    var u = String(url), answers = JSON.parse(sessionStorage.getItem('vkStub') || '{}');
    for (var path in answers) {
      if (u.indexOf(path) === 0) {
        var a = answers[path];
        return Promise.resolve(new Response(JSON.stringify(a.body),
          { status: a.status, headers: { 'Content-Type': 'application/json' } }));
      }
    }
    if (u.indexOf('/admin/version-dismiss') === 0) sessionStorage.setItem('vkDismissed', u);
    return real(url, opts);
  };
})();
"""

UPDATE = {"success": True, "message": "", "data": {"latest": "3.99.0", "has_update": True}}
NOTICES = {"success": True, "data": [
    {"title": "Maintenance on Sunday", "content": "The hub is read-only <b>02:00-03:00</b>.",
     "url": "https://hub.example/n/1", "date": "2026-12-01"},
    {"title": "Bad link", "url": "javascript:alert(1)"},
]}
UNREACHABLE = {"success": False, "code": 502, "message": "Failed to fetch notices."}
FALLBACK = {"success": True, "message": "",
            "data": {"has_update": False, "current": "3.41.9", "latest": ""}}


class AdminHub(BrowserTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": STUB})

    def stub(self, version, notices):
        answers = {"/admin/version-check": {"status": 200, "body": version},
                   "/admin/notices-proxy": {"status": 502 if notices is UNREACHABLE else 200,
                                            "body": notices}}
        self.driver.execute_script(
            "sessionStorage.setItem('vkStub', arguments[0]);"
            "sessionStorage.removeItem('vkDismissed');", json.dumps(answers))

    def test_01_sign_in(self):
        self.open("/login?redirect=%2Fadmin")
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin")
        self.visible('#vk-cookie-consent [data-cookie-choice="necessary"]').click()

    def test_02_update_banner_and_notices(self):
        self.stub(UPDATE, NOTICES)
        self.open("/admin")
        banner = self.visible("#vk-update-banner")
        self.assertEqual(banner.find_element(By.CSS_SELECTOR, "[data-update-latest]").text,
                         "3.99.0")
        self.assertEqual(banner.find_element(By.CSS_SELECTOR, "a.btn").get_attribute("href"),
                         self.server.base + "/admin/software-upgrade")
        notices = self.visible("#vk-hub-notices")
        items = notices.find_elements(By.CSS_SELECTOR, "li")
        self.assertEqual(len(items), 2)
        first = items[0].find_element(By.CSS_SELECTOR, "a")
        self.assertEqual(first.text, "Maintenance on Sunday")
        self.assertEqual(first.get_attribute("href"), "https://hub.example/n/1")
        # Hub text is shown as text, never as markup.
        self.assertIn("<b>02:00-03:00</b>", items[0].text)
        self.assertEqual(items[1].find_elements(By.CSS_SELECTOR, "a"), [])
        # The banner is on every console page, the notices only on the dashboard.
        self.open("/admin/users")
        self.visible("#vk-update-banner")
        self.assertEqual(self.driver.find_elements(By.ID, "vk-hub-notices"), [])

    def test_03_skip_this_version(self):
        self.stub(UPDATE, NOTICES)
        self.open("/admin")
        banner = self.visible("#vk-update-banner")
        banner.find_element(By.CSS_SELECTOR, '[data-dismiss="version"]').click()
        self.assertFalse(banner.is_displayed())
        sent = self.wait(lambda d: d.execute_script(
            "return sessionStorage.getItem('vkDismissed')"), what="the dismissal")
        self.assertEqual(sent, "/admin/version-dismiss?type=version&v=3.99.0")

    def test_04_no_banner_or_notices_without_the_hub(self):
        cases = [
            ("fallback, hub unreachable", FALLBACK, UNREACHABLE),
            ("dismissed version", dict(UPDATE, data=dict(UPDATE["data"], suppress_prompt=True)),
             {"success": True, "data": []}),
            ("older version without a verdict", {"success": True, "data": {"latest": "3.9.99"}},
             "not a notices document"),
        ]
        for name, version, notices in cases:
            with self.subTest(name):
                self.stub(version, notices)
                self.open("/admin")
                self.find(".admin-stats")
                # The stubbed answers come back at once; give the script a moment.
                time.sleep(0.3)
                self.assertFalse(self.find("#vk-update-banner").is_displayed())
                self.assertFalse(self.find("#vk-hub-notices").is_displayed())

    def test_05_phone_width(self):
        self.stub(UPDATE, NOTICES)
        self.driver.set_window_size(360, 800)
        try:
            self.open("/admin")
            self.visible("#vk-update-banner")
            self.visible("#vk-hub-notices")
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 360)
        finally:
            self.driver.set_window_size(1280, 900)
