"""Sign-in through an identity provider as a visitor uses it: the provider button beside the
local form, a new account made on first sign-in, the link status on the profile, unlinking
and linking again, and, with local sign-in switched off, the login page handing over to the
provider. The provider is a small stub on 127.0.0.1 started here."""

import http.server
import json
import os
import secrets
import threading
import time
import urllib.parse

from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from harness import BrowserTestCase, free_port

SUBJECT = "sso-" + secrets.token_hex(4)
NAME = "sso_" + secrets.token_hex(3)


class StubProvider(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), StubHandler)
        self.base = "http://127.0.0.1:%d" % port


class StubHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        raw = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/authorize":
            back = query["redirect_uri"][0] + "?" + urllib.parse.urlencode(
                {"code": "browser-code", "state": query["state"][0]})
            return self.answer(302, None, [("Location", back)])
        if url.path == "/userinfo":
            if self.headers.get("Authorization") != "Bearer browser-token":
                return self.answer(401, {"error": "invalid_token"})
            return self.answer(200, {"sub": SUBJECT, "preferred_username": NAME,
                                     "email": NAME + "@sso.example"})
        self.answer(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        if self.path == "/token" and form.get("code") == ["browser-code"]:
            return self.answer(200, {"access_token": "browser-token", "token_type": "Bearer",
                                     "expires_in": 60})
        self.answer(400, {"error": "invalid_grant"})


class OAuthFlow(BrowserTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.provider = StubProvider(free_port())
        threading.Thread(target=cls.provider.serve_forever, daemon=True).start()
        cls.config_path = os.path.join(cls.server.root, "config.json")
        with open(cls.config_path) as f:
            cls.original_config = f.read()
        cls.use_provider(local=True)

    @classmethod
    def tearDownClass(cls):
        try:
            with open(cls.config_path, "w") as f:
                f.write(cls.original_config)
            cls.server.halt()
            cls.server.launch()
            cls.provider.shutdown()
            cls.provider.server_close()
        finally:
            super().tearDownClass()

    @classmethod
    def use_provider(cls, local, embed=""):
        """Writes the provider section (the configuration is read at start) and restarts."""
        config = json.loads(cls.original_config)
        base = cls.provider.base
        section = {
            "enabled": True, "client_id": "browser-client", "client_secret": "browser-secret",
            "authorize_url": base + "/authorize", "token_url": base + "/token",
            "userinfo_url": base + "/userinfo",
            "redirect_uri": cls.server.base + "/oauth/callback",
            "session_embed_url": embed,
        }
        if local:
            section["enable_local_login"] = True
            section["enable_local_register"] = True
        config["oauth2"] = section
        with open(cls.config_path, "w") as f:
            json.dump(config, f, indent=2)
        cls.server.halt()
        cls.server.launch()

    def send_probe_answer(self, origin):
        """Posts a signed-in answer to the login page as if it came from the probe's frame."""
        self.driver.execute_script(
            "var f = document.querySelector('iframe');"
            "window.dispatchEvent(new MessageEvent('message', {data: {authenticated: true},"
            " origin: arguments[0], source: f.contentWindow}));", origin)

    def card(self):
        return self.visible(".account-panel-gap")

    def test_01_sign_in_through_the_provider_makes_an_account(self):
        self.open("/login")
        button = self.visible(".account-alt a")
        self.assertEqual(button.get_attribute("href"), self.server.base + "/oauth/start")
        self.find("form[data-login-form]")  # the local form stays beside it
        button.click()
        self.wait_path("/user/monitors")
        self.open("/user/profile")
        self.assertEqual(self.find("[data-profile=username]").text.strip(), NAME)

    def test_02_profile_shows_the_link_and_unlinks(self):
        self.open("/user/profile")
        card = self.card()
        self.assertIn("Linked with", card.text)
        self.assertIn("dorlent", card.find_element("css selector", ".badge").text)
        card.find_element("css selector", "[data-api-action]").click()
        WebDriverWait(self.driver, 10).until(EC.alert_is_present()).accept()
        self.wait(lambda d: "not linked" in self.card().text, what="the unlinked card")

    def test_03_link_again_from_the_profile(self):
        self.open("/user/profile")
        self.card().find_element("css selector", "a.btn-primary").click()
        self.wait_path("/user/profile?oauth_link=1")
        card = self.card()
        self.assertIn("Your account is now linked.", card.text)
        self.assertIn("Linked with", card.text)

    def test_04_link_start_signed_out_asks_for_sign_in_first(self):
        self.open("/logout?from_main=1")
        self.wait_path("/")
        self.open("/oauth/start?intent=link")
        self.wait_path("/login?err=oauth_login_required&redirect=%2Foauth%2Fstart%3Fintent%3Dlink")
        self.assertIn("sign in first", self.visible("[data-form-msg]").text)
        self.assertEqual(self.find("input[name=redirect]").get_attribute("value"),
                         "/oauth/start?intent=link")

    def test_05_local_sign_in_off_hands_the_pages_to_the_provider(self):
        self.use_provider(local=False)
        self.open("/login?redirect=%2Fuser%2Fprofile")
        # The login page itself starts the flow; the stub signs the same identity in.
        self.wait_path("/user/profile")
        self.assertEqual(self.find("[data-profile=username]").text.strip(), NAME)
        self.open("/logout?from_main=1")
        self.wait_path("/")
        self.open("/register")
        self.wait_path("/user/monitors")
        # A provider answer that is an error keeps the visitor on the login page with it.
        self.open("/logout?from_main=1")
        self.open("/login?err=oauth_denied")
        self.assertIn("cancelled", self.visible(".alert-danger").text)
        self.find(".account-card a.btn-primary")

    def test_06_session_probe_trusts_only_the_provider_origin(self):
        self.open("/logout?from_main=1")
        self.wait_path("/")
        # The page's frame rules refuse a plain-HTTP frame, so the provider's answer is posted
        # by hand below; the point is which answers the page acts on.
        self.use_provider(local=True, embed=self.provider.base + "/embed/session")
        self.open("/login")
        frame = self.find("iframe[hidden]")
        self.assertTrue(frame.get_attribute("src").startswith(
            self.provider.base + "/embed/session?origin="))
        self.send_probe_answer("http://evil.example")
        self.send_probe_answer(self.server.base)
        time.sleep(1)  # a page that acted on them would be leaving by now
        self.assertTrue(self.driver.current_url.startswith(self.server.base + "/login"))
        self.send_probe_answer(self.provider.base)
        self.wait_path("/user/monitors")
