"""The site-pages editor as the administrator uses it: edit the about page with the live
preview, create a custom page, see a refused footer link keep what was typed, and read the
results as a visitor; the editor also fits a phone-wide screen."""

from selenium.webdriver.common.by import By

import harness
from harness import BrowserTestCase

ABOUT_TITLE = "About our status site"
ABOUT_BODY = '<p class="lead">We watch <b>every</b> site.</p><p onclick="boom()">Call us.</p>' \
             '<script>document.title="hacked"</script>'


class SitePages(BrowserTestCase):

    def preview_text(self):
        frame = self.find("iframe[data-sp-preview]")
        self.driver.switch_to.frame(frame)
        try:
            return self.driver.find_element(By.ID, "sp-article").get_attribute("innerHTML")
        finally:
            self.driver.switch_to.default_content()

    def test_01_sign_in(self):
        self.open("/login?redirect=%2Fadmin%2Fsite-pages")
        self.type_into("#login-username", harness.ADMIN_NAME)
        self.type_into("#login-password", harness.ADMIN_PASSWORD)
        self.fill_captcha()
        self.find("form[data-login-form] button[type=submit]").click()
        self.wait_path("/admin/site-pages")
        self.visible('#vk-cookie-consent [data-cookie-choice="necessary"]').click()
        # Without a page in the address the editor opens the about page.
        self.assertIn("active", self.find('.sp-tabs a[href*="page=about"]').get_attribute("class"))

    def test_02_edit_the_about_page_with_the_live_preview(self):
        self.open("/admin/site-pages?page=about&content_lang=en")
        self.type_into("#sp-title", ABOUT_TITLE)
        body = self.find("#sp-body")
        body.clear()
        body.send_keys(ABOUT_BODY)
        self.wait(lambda d: "every" in self.preview_text(), what="the preview to follow the body")
        preview = self.preview_text()
        self.assertIn(ABOUT_TITLE, preview)
        self.assertNotIn("<script", preview)
        self.assertNotIn("onclick", preview)
        self.find('button[name=action][value=save]').click()
        self.wait_path("/admin/site-pages?page=about&content_lang=en&saved=1")
        self.visible(".alert-success")
        self.assertEqual(self.find("#sp-title").get_attribute("value"), ABOUT_TITLE)
        # The stored body is the cleaned one, and the shipped text can come back from here.
        self.assertNotIn("<script", self.find("#sp-body").get_attribute("value"))
        self.find('button[name=action][value=reset]')

    def test_03_create_a_custom_page(self):
        self.open("/admin/site-pages?page=about&content_lang=en")
        self.type_into("#sp-cstem", "FAQ")
        self.type_into("#sp-clabel", "Questions")
        self.find('button[name=action][value=create_custom]').click()
        self.wait_path("/admin/site-pages?page=faq&content_lang=en&custom_created=1"
                       "#sd-sitepages-public")
        self.visible(".alert-success")
        self.assertIn("active", self.find('.sp-tabs a[href*="page=faq"]').get_attribute("class"))
        self.type_into("#sp-body", "<p>Ask us anything.</p>")
        self.find('button[name=action][value=save]').click()
        self.wait_path("/admin/site-pages?page=faq&content_lang=en&saved=1")

    def test_04_refused_footer_link_keeps_what_was_typed(self):
        self.open("/admin/site-pages?page=about&content_lang=en")
        self.type_into("input[name=nav_label_about]", "Who we are")
        self.type_into("input[name=nav_url_help]", "javascript:alert(1)")
        self.find('button[name=action][value=save_nav]').click()
        self.assertIn("unsafe url scheme", self.visible(".alert-danger").text)
        self.assertEqual(self.find("input[name=nav_label_about]").get_attribute("value"),
                         "Who we are")
        self.type_into("input[name=nav_url_help]", "")
        self.find('button[name=action][value=save_nav]').click()
        self.wait_path("/admin/site-pages?page=about&content_lang=en&nav_saved=1")

    def test_05_phone_width_keeps_the_editor_inside_the_screen(self):
        self.driver.set_window_size(360, 800)
        try:
            self.open("/admin/site-pages?page=faq&content_lang=en")
            self.find("#sp-body")
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 360)
        finally:
            self.driver.set_window_size(1280, 900)

    def test_06_a_visitor_reads_the_pages(self):
        self.driver.delete_all_cookies()
        self.open("/about")
        self.assertEqual(self.find(".site-page h1").text, ABOUT_TITLE)
        self.assertIn("We watch every site.", self.find(".site-page").text)
        self.assertNotEqual(self.driver.title, "hacked")
        # The footer carries the renamed about link and the new page's link.
        self.assertEqual(self.find('.footer-links a[href="/about"]').text, "Who we are")
        self.find('.footer-links a[href="/faq"]').click()
        self.wait_path("/faq")
        self.assertEqual(self.find(".site-page h1").text, "Questions")
        self.assertIn("Ask us anything.", self.find(".site-page").text)
