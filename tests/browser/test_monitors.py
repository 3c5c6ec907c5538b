"""Monitors as a signed-in user works with them: sign in, add a monitor through the dialog (a
refused address shows its message beside the field first), find it in the list, open its
detail page, pause and resume it, and delete it."""

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

from harness import ADMIN_NAME, ADMIN_PASSWORD, BrowserTestCase

NAME = "Example shop"
# An address literal outside every private range, so no name lookup is needed.
URL = "http://203.0.113.7/health"


class MonitorFlow(BrowserTestCase):

    def test_01_sign_in(self):
        self.open("/login?qk_locale=en&redirect=%2Fuser%2Fmonitors")
        self.type_into("#login-username", ADMIN_NAME)
        self.type_into("#login-password", ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/user/monitors")
        self.assertIn("No monitors yet", self.find("#vk-mon-table tbody").text)

    def test_02_add_through_the_dialog(self):
        self.open("/user/monitors")
        self.find("[data-monitor-add]").click()
        self.visible("#vk-monitor-modal")
        self.type_into("#mf-name", NAME)
        self.type_into("#mf-url", "http://127.0.0.1:8080/")
        self.find("#vk-monitor-form button[type=submit]").click()
        error = self.visible('[data-field="url"] .field-error')
        self.assertEqual(error.text, "Private, local and internal addresses cannot be monitored.")
        self.assertTrue(self.find("#vk-monitor-modal").is_displayed())

        self.type_into("#mf-url", URL)
        self.find("#vk-monitor-form button[type=submit]").click()
        self.wait(lambda d: "/user/monitors/" in d.current_url, what="the new monitor's page")
        self.assertEqual(self.find(".mon-detail-title h1").text, NAME)
        self.assertEqual(self.find(".mon-url-full").text, URL)

    def test_03_listed(self):
        self.open("/user/monitors")
        link = self.find("#vk-mon-table tbody tr[data-ref] .mon-name a")
        self.assertEqual(link.text, NAME)
        self.assertEqual(self.find('.mon-sum-value [data-sum="total"]').text, "1")
        link.click()
        self.wait(lambda d: "/user/monitors/" in d.current_url, what="the detail page")
        self.visible("#vk-mon-chart")

    def test_04_pause_and_resume(self):
        badge = self.find("[data-paused-badge]")
        button = self.find(".mon-detail-actions [data-monitor-pause]")
        self.assertFalse(badge.is_displayed())
        button.click()
        self.wait(lambda d: badge.is_displayed(), what="the paused badge")
        self.assertEqual(button.text, "Resume")
        self.driver.refresh()
        self.visible("[data-paused-badge]")  # the server kept it
        self.find(".mon-detail-actions [data-monitor-pause]").click()
        self.wait(EC.invisibility_of_element_located((By.CSS_SELECTOR, "[data-paused-badge]")),
                  what="the paused badge to go")
        self.assertEqual(self.find(".mon-detail-actions [data-monitor-pause]").text, "Pause")

    def test_05_delete(self):
        self.driver.execute_script("window.confirm = function () { return true; };")
        self.find(".mon-detail-actions [data-monitor-delete]").click()
        self.wait_path("/user/monitors")
        self.assertIn("No monitors yet", self.find("#vk-mon-table tbody").text)
        self.assertEqual(self.find('.mon-sum-value [data-sum="total"]').text, "0")
