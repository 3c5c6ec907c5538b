"""Alert settings and the share page as a user and a visitor meet them: save the alert
address, switches and detail password, then open the monitor's share link in a fresh browser
without a session, see a wrong password refused, and unlock the page with the right one."""

import json
import os
import shutil
import tempfile

from harness import ADMIN_NAME, ADMIN_PASSWORD, BrowserTestCase, new_driver

NAME = "Share shop"
URL = "http://203.0.113.9/status"
DETAIL_PASSWORD = "Share-pw-41"


class ShareFlow(BrowserTestCase):

    monitor_path = None

    def test_01_sign_in_and_add_a_monitor(self):
        self.open("/login?qk_locale=en&redirect=%2Fuser%2Fsettings%2Falerts")
        self.type_into("#login-username", ADMIN_NAME)
        self.type_into("#login-password", ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/user/settings/alerts")
        result = self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "fetch('/api/user/monitors', {method: 'POST', credentials: 'same-origin',"
            " headers: {'Content-Type': 'application/json', 'Accept': 'application/json'},"
            " body: JSON.stringify({name: arguments[0], url: arguments[1]})})"
            ".then(function (r) { return r.json(); }).then(done, function (e) { done(String(e)); });",
            NAME, URL)
        self.assertTrue(result.get("success"), result)
        ShareFlow.monitor_path = "/user/monitors/" + result["data"]["ref"]

    def press(self, css):
        # The cookie notice may lie over the button; a person would scroll past it.
        self.driver.execute_script("arguments[0].click();", self.find(css))

    def set_dingtalk(self, on):
        """The share-page password is offered only with DingTalk on; the server re-reads its
        runtime settings file on every use."""
        path = os.path.join(self.server.root, "cache", "runtime_config.json")
        with open(path) as f:
            settings = json.load(f)
        settings.setdefault("dingtalk", {})["enabled"] = on
        with open(path, "w") as f:
            json.dump(settings, f, indent=2)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.set_dingtalk(cls, False)
        finally:
            super().tearDownClass()

    def test_02_save_alert_settings(self):
        self.set_dingtalk(True)
        self.open("/user/settings/alerts")
        self.type_into("#as-email", "ops@example.com")
        for name in ("alert_enabled", "notify_on_recovery"):
            box = self.find("input[name=%s]" % name)
            if not box.is_selected():
                box.click()
        self.type_into("#as-dpw", DETAIL_PASSWORD)
        self.press(".alert-settings button[type=submit]")
        self.wait_path("/user/settings/alerts?ok=1")
        self.visible(".alert-success")
        self.assertEqual(self.find("#as-email").get_attribute("value"), "ops@example.com")
        self.assertTrue(self.find("input[name=alert_enabled]").is_selected())
        self.assertTrue(self.find("input[name=notify_on_recovery]").is_selected())
        self.assertEqual(self.find("#as-dpw").get_attribute("value"), "")
        self.assertIn("A password guards your share pages.", self.driver.page_source)
        self.assertNotIn(DETAIL_PASSWORD, self.driver.page_source)
        self.screenshot("alert_settings_1280")

    def test_03_visitor_unlocks_the_share_page(self):
        profile = tempfile.mkdtemp(prefix="vorkel-chrome-visitor-")
        visitor = new_driver(profile)
        try:
            saved, self.driver = self.driver, visitor
            try:
                self.open("/?qk_locale=en")
                self.open(self.monitor_path)
                self.wait(lambda d: "/share/monitor?t=" in d.current_url, what="the share link")
                self.visible("#unlock-password")
                self.assertNotIn(NAME, self.driver.page_source)

                self.type_into("#unlock-password", "not-the-password")
                self.press(".share-unlock button[type=submit]")
                self.assertIn("The password is wrong.", self.visible(".alert-danger").text)
                self.screenshot("share_unlock_refused")

                self.type_into("#unlock-password", DETAIL_PASSWORD)
                self.press(".share-unlock button[type=submit]")
                self.wait(lambda d: d.find_elements("css selector", ".share-name h1"),
                          what="the share page")
                self.assertEqual(self.find(".share-name h1").text, NAME)
                self.assertEqual(self.find(".share-host").text, "203.0.113.9")
                self.assertNotIn("/status", self.find(".share-head").text)
                self.assertIn("Generated at", self.find(".share-generated").text)
                self.screenshot("share_page_1280")
                self.driver.set_window_size(360, 900)
                self.driver.refresh()  # the cookie keeps it open
                self.visible(".share-name h1")
                self.screenshot("share_page_360")
                self.open(self.driver.current_url[len(self.server.base):] + "&qk_locale=zh-cn")
                self.visible(".share-name h1")
                self.screenshot("share_page_zh_360")
            finally:
                self.driver = saved
        finally:
            visitor.quit()
            shutil.rmtree(profile, ignore_errors=True)
