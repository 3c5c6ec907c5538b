"""Local accounts as a visitor uses them: sign up with the captcha, a failed sign-in, sign in,
the profile, a password change, sign out, and sign in with the new password."""

import secrets

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

from harness import BrowserTestCase

USER = "alice_" + secrets.token_hex(3)
EMAIL = USER + "@example.com"
PASSWORD = "first-Pass-1"
NEW_PASSWORD = "second-Pass-2"


class AccountFlow(BrowserTestCase):

    def sign_in(self, login, password, target="/user/profile"):
        self.open("/login?redirect=" + target.replace("/", "%2F"))
        self.type_into("#login-username", login)
        self.type_into("#login-password", password)
        used = self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        return used

    def test_01_register(self):
        self.open("/register")
        self.type_into("#reg-username", USER)
        self.type_into("#reg-email", EMAIL.upper())
        self.type_into("#reg-password", PASSWORD)
        self.type_into("#reg-password2", PASSWORD)
        img = self.find("img[data-captcha]")
        self.wait(lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", img) == 220)
        self.fill_captcha()
        self.find("form.account-form button[type=submit]").click()
        self.wait_path("/login?ok=1")
        self.assertIn("Your account is ready", self.visible(".alert-success").text)

    def test_02_failed_sign_in_shows_its_message(self):
        used = self.sign_in(USER, "not-the-password")
        box = self.visible("[data-form-msg]")
        self.wait(lambda d: box.text.strip() != "")
        self.assertEqual(box.text.strip(), "Wrong user name or password.")
        # The script's answer left us on the page, with the next challenge in place of the
        # one that try used up.
        self.assertTrue(self.driver.current_url.startswith(self.server.base + "/login"))
        field = self.find("input[data-captcha-id]")
        self.wait(lambda d: field.get_attribute("value") not in ("", used))
        img = self.find("img[data-captcha]").get_attribute("src")
        self.assertIn(field.get_attribute("value"), img)

    def test_03_failed_sign_in_in_chinese(self):
        self.open("/login?qk_locale=zh-cn")
        self.type_into("#login-username", USER)
        self.type_into("#login-password", "not-the-password")
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        box = self.visible("[data-form-msg]")
        self.wait(lambda d: box.text.strip() != "")
        self.assertEqual(box.text.strip(), "用户名或密码错误。")
        self.open("/login?qk_locale=en")

    def test_04_sign_in_and_see_the_profile(self):
        self.sign_in(EMAIL, PASSWORD)
        self.wait_path("/user/profile")
        self.assertEqual(self.find('[data-profile="username"]').text, USER)
        self.assertRegex(self.find('[data-profile="reg_time"]').text, r"\d{4}-\d{2}-\d{2}")

    def test_05_change_the_password(self):
        self.open("/user/password")
        self.type_into("#pw-old", PASSWORD)
        self.type_into("#pw-new", NEW_PASSWORD)
        self.type_into("#pw-new2", NEW_PASSWORD)
        self.find("form.account-form button[type=submit]").click()
        self.wait_path("/user/password?pwd=ok")
        self.assertIn("Your password has been changed", self.visible(".alert-success").text)

    def test_06_sign_out(self):
        self.find(".navbar [data-dropdown-toggle] .avatar").click()
        self.visible("[data-logout]").click()
        confirm = self.visible('#vk-logout-modal a[href="/logout"]')
        confirm.click()
        self.wait_path("/")
        self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, '.navbar a[href="/login"]')))
        self.open("/user/profile")
        self.wait_path("/login?redirect=%2Fuser%2Fprofile")

    def test_07_old_password_no_longer_works(self):
        self.sign_in(USER, PASSWORD)
        box = self.visible("[data-form-msg]")
        self.wait(lambda d: box.text.strip() != "")
        self.assertEqual(box.text.strip(), "Wrong user name or password.")

    def test_08_sign_in_with_the_new_password(self):
        self.sign_in(USER, NEW_PASSWORD)
        self.wait_path("/user/profile")
        self.assertEqual(self.find('[data-profile="username"]').text, USER)


class FormWithoutScript(BrowserTestCase):
    """The sign-in form still works as a plain post when its script does not run."""

    def test_plain_post_fallback(self):
        self.open("/login")
        # Take the form off the script's hands, as a browser without script would post it.
        self.driver.execute_script(
            "var f = document.querySelector('form[data-login-form]');"
            "var c = f.cloneNode(true); f.parentNode.replaceChild(c, f);")
        self.type_into("#login-username", "nobody_here")
        self.type_into("#login-password", "whatever-1")
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/login?err=1")
        self.assertEqual(self.visible("[data-form-msg]").text.strip(),
                         "Wrong user name or password.")


class CaptchaInBrowser(BrowserTestCase):
    """The picture loads, a new code replaces it, and the spoken code plays."""

    def test_picture_reload_and_sound(self):
        self.open("/login")
        img = self.find("img[data-captcha]")
        loaded = "return arguments[0].complete && arguments[0].naturalWidth"
        self.wait(lambda d: d.execute_script(loaded, img) == 220, what="the captcha picture")
        captcha_id = self.find("input[data-captcha-id]").get_attribute("value")
        before = self.server.captcha_digits(captcha_id)
        # New digits for the same challenge; ten draws all equal would mean no reload.
        seen = {before}
        for _ in range(10):
            old_src = img.get_attribute("src")
            self.find("[data-captcha-reload]").click()
            self.wait(lambda d: img.get_attribute("src") != old_src, what="a new picture")
            self.wait(lambda d: d.execute_script(loaded, img) == 220, what="the new picture")
            seen.add(self.server.captcha_digits(captcha_id))
            if len(seen) > 1:
                break
        self.assertGreater(len(seen), 1)
        duration = self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "var a = new Audio(document.querySelector('[data-captcha-audio]').href);"
            "a.addEventListener('loadedmetadata', function () { done(a.duration); });"
            "a.addEventListener('error', function () { done(-1); });"
            "a.load();")
        # Five spoken digits with pauses between them.
        self.assertGreater(duration, 2.5)
        self.assertLess(duration, 10)
