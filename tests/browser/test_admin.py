"""The admin console as the administrator uses it: sign in, change a user's quota, change a
monitoring setting and find it kept after a reload, preview the alert mail, and look at the
console on a phone-wide screen."""

import secrets

from selenium.webdriver.common.by import By

import harness
from harness import BrowserTestCase

QUOTA_USER = "quota_" + secrets.token_hex(3)


class AdminConsole(BrowserTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.run_sql(cls.server.db,
                        "INSERT INTO `%s`.vk_users (username, email, password, role, status, "
                        "max_monitors) VALUES ('%s', '%s@example.com', 'x', 2, 1, 0)"
                        % (cls.server.db_name, QUOTA_USER, QUOTA_USER))

    def user_row(self):
        return self.find('//tr[td[2][starts-with(normalize-space(.), "%s")]]' % QUOTA_USER,
                         xpath=True)

    def find(self, selector, xpath=False):
        if not xpath:
            return super().find(selector)
        from selenium.webdriver.support import expected_conditions as EC
        return self.wait(EC.presence_of_element_located((By.XPATH, selector)), what=selector)

    def test_01_sign_in_reaches_the_dashboard(self):
        self.open("/login?redirect=%2Fadmin")
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin")
        # The cookie notice covers the lower screen until a choice is made.
        self.visible('#vk-cookie-consent [data-cookie-choice="necessary"]').click()
        self.assertEqual(self.find(".page-head h1").text, "Dashboard")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, ".admin-stats .card")), 5)
        self.assertIn("active", self.find('.sidebar a[href="/admin"]').get_attribute("class"))

    def test_02_change_a_users_quota(self):
        self.open("/admin/users")
        quota = self.user_row().find_element(By.NAME, "max_monitors")
        quota.clear()
        quota.send_keys("17")
        self.user_row().find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.wait_path("/admin/users?ok=1")
        self.visible(".alert-success")
        self.assertEqual(
            self.user_row().find_element(By.NAME, "max_monitors").get_attribute("value"), "17")

    def test_03_monitoring_setting_is_kept_after_reload(self):
        self.open("/admin/settings/monitor")
        self.type_into("input[name=monitor_batch_size]", "37")
        self.type_into("input[name=monitor_alert_reminder_intervals]", "120, soon, 240")
        self.find("form[data-admin-settings] button[type=submit]").click()
        box = self.visible("form[data-admin-settings] [data-form-msg]")
        self.wait(lambda d: "saved" in box.text, what="the saved message")
        self.assertIn("alert-success", box.get_attribute("class"))
        self.driver.refresh()
        self.assertEqual(self.find("input[name=monitor_batch_size]").get_attribute("value"), "37")
        self.assertEqual(
            self.find("input[name=monitor_alert_reminder_intervals]").get_attribute("value"),
            "120,240")

    def test_04_preview_the_alert_mail(self):
        self.open("/admin/settings/mail")
        self.find("#mt-tpl option[value=monitor_recovery]").click()
        self.find("[data-admin-preview]").click()
        subject = self.visible("#vk-mail-preview-box [data-preview-subject]")
        self.wait(lambda d: subject.text.strip() != "", what="the preview subject")
        frame = self.find("#vk-mail-preview")
        self.wait(lambda d: len(frame.get_attribute("srcdoc") or "") > 200, what="the preview")
        self.assertIn("Vorkel Browser Test", frame.get_attribute("srcdoc"))

    def test_05_phone_width_keeps_the_console_inside_the_screen(self):
        self.driver.set_window_size(360, 800)
        try:
            for path in ("/admin", "/admin/users", "/admin/settings/monitor"):
                self.open(path)
                self.find(".page-head h1")
                width = self.driver.execute_script(
                    "return document.documentElement.scrollWidth")
                self.assertLessEqual(width, 360, path)
        finally:
            self.driver.set_window_size(1280, 900)
