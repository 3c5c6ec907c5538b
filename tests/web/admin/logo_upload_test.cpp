/*
 * Drives the admin logo upload endpoint and the system settings form through the fixture's mux,
 * and checks both the JSON replies and the files under cache/logo. Upload wraps bytes in a
 * one-part multipart body built by Multipart. SaveLogo posts the settings form that picks the logo
 * in use, and Has looks for a stored file by name. The tests show a split: an upload only writes
 * site_logo.<ext> and returns its URL, while saving the form changes the configured logo and
 * removes older site_logo files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config_file.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "web/admin/admin_test_util.h"
#include "web/admin/system_settings.h"
#include "web/admin/system_settings_internal.h"

namespace vorkel::web::admin {
namespace {

namespace fs = std::filesystem;

// Leading bytes used as file contents. The cases show that the stored name follows the filename's
// extension, not these bytes, while plain text is refused even under an allowed extension.
const std::string kPNG = "\x89PNG\r\n\x1a\n";
const std::string kJPEG = "\xFF\xD8\xFF\xE0";
constexpr char kBoundary[] = "vkBoundary7MA4YWxk";

// Builds a body with one file part named field, closed by the final boundary. The part's
// Content-Type is always application/octet-stream, so the accepted cases show the handler does not
// need an image type there.
std::string Multipart(const std::string& field, const std::string& filename,
                      const std::string& content) {
  std::string b = std::string("--") + kBoundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  b += std::string("--") + kBoundary + "--\r\n";
  return b;
}

// Returns magic followed by 'x' up to exactly size bytes. For example, Padded(kPNG, 2097152) gives
// the 8 bytes of kPNG then 2097144 x's. A size below the magic's length would cut the magic short.
std::string Padded(const std::string& magic, size_t size) {
  std::string s = magic;
  s.resize(size, 'x');
  return s;
}

class LogoUploadTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    testing::AdminTest::SetUp();
    // Runs after the base SetUp so the routes land on the mux it prepared; every request below
    // relies on them.
    RegisterSystemSettingsRoutes(mux_);
  }

  // Posts content under the given filename with the admin cookie. field defaults to logo, the part
  // name the handler looks for, as the no file part case shows.
  platform::http::Recorder Upload(const std::string& filename, const std::string& content,
                                  const std::string& field = "logo") {
    return Serve("POST", "/api/admin/logo-upload", AdminCookie(),
                 Multipart(field, filename, content),
                 std::string("multipart/form-data; boundary=") + kBoundary);
  }

  // Fixes the app name and site URL so only logo_type and logo vary between calls; this save, not
  // Upload, decides which logo is in use.
  platform::http::Recorder SaveLogo(const std::string& type, const std::string& logo) {
    platform::url::Values v;
    v.Set("app_name", "Site");
    v.Set("admin_site_url", "http://127.0.0.1:8282");
    v.Set("logo_type", type);
    v.Set("logo", logo);
    return Serve("POST", "/admin/settings/system", AdminCookie(), v.Encode(),
                 "application/x-www-form-urlencoded", true);
  }

  // Checks a path relative to the working directory, where the handler's cache/logo files land.
  static bool Has(const std::string& name) { return fs::exists("cache/logo/" + name); }
};

TEST_F(LogoUploadTest, UploadTable) {
  struct Case {
    const char* name;
    std::string filename, content;
    std::string field = "logo";
    int want_status;
    std::string want;  // the stored file's URL, or the refusal's key
  };
  // The two size cases bracket the limit: 2097152 = 2 × 1024 × 1024 bytes is accepted and 2097153
  // is refused. An upper-case extension is stored under a lower-case one.
  const Case cases[] = {
      {"exactly 2 MiB", "a.png", Padded(kPNG, 2097152), "logo", 200, "/cache/logo/site_logo.png"},
      {"one byte more", "a.png", Padded(kPNG, 2097153), "logo", 400, "admin.logo.err_too_large"},
      {"upper-case extension", "My Logo.PNG", kPNG + "data", "logo", 200,
       "/cache/logo/site_logo.png"},
      {"JPEG bytes named .png", "photo.png", kJPEG + "data", "logo", 200,
       "/cache/logo/site_logo.png"},
      {"webp", "x.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "logo", 200, "/cache/logo/site_logo.webp"},
      {"text named .gif", "fake.gif", "just some text", "logo", 400, "admin.logo.err_ext"},
      {"other extension", "logo.bmp", kPNG, "logo", 400, "admin.logo.err_ext"},
      {"no extension", "logo", kPNG, "logo", 400, "admin.logo.err_ext"},
      {"empty file", "logo.png", "", "logo", 400, "admin.logo.err_empty"},
      {"no file part", "logo.png", kPNG, "image", 400, "admin.logo.err_select"},
  };
  // Snapshot taken so the end of the test can show that no upload in the table changed the
  // configured logo.
  const std::string logo_before = config::GetConfig()->App.Logo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one directory, so a later success overwrites the same site_logo.<ext>. The
    // stored-bytes check still holds because it reads right after each upload.
    auto rec = Upload(c.filename, c.content, c.field);
    EXPECT_EQ(rec.status(), c.want_status) << rec.body();
    auto body = platform::json::Parse(rec.body());
    ASSERT_TRUE(body.ok()) << rec.body();
    if (c.want_status == 200) {
      ASSERT_NE(body->Find("data"), nullptr);
      EXPECT_EQ(body->Find("data")->Find("url")->AsString(), c.want);
      EXPECT_EQ(body->Find("data")->Find("logo")->AsString(), c.want);
      EXPECT_EQ(body->Find("message")->AsString(), i18n::T("admin.logo.uploaded"));
      // The returned URL is root-relative, so prefixing a dot turns /cache/logo/site_logo.png into
      // the file ./cache/logo/site_logo.png.
      auto stored = platform::fs::ReadFile("." + c.want);
      ASSERT_TRUE(stored.ok());
      // The file must hold the uploaded bytes unchanged, padding included.
      EXPECT_EQ(*stored, c.content);
    } else {
      EXPECT_EQ(body->Find("message")->AsString(), i18n::T(c.want));
      // Refusals repeat the HTTP status as error_code next to the translated message.
      EXPECT_EQ(body->Find("error_code")->AsInt(), c.want_status);
    }
  }
  // The upload alone never changes the configured logo.
  EXPECT_EQ(config::GetConfig()->App.Logo, logo_before);
  // No upload here touches the logo type, so it must still read text.
  EXPECT_EQ(config::GetConfig()->App.LogoType, "text");
}

TEST_F(LogoUploadTest, BodiesThatAreNoMultipartFormAreRefused) {
  // A form-encoded body with no multipart boundary is refused with the too-large message rather
  // than a format error.
  auto urlencoded = Serve("POST", "/api/admin/logo-upload", AdminCookie(), "logo=x");
  EXPECT_EQ(urlencoded.status(), 400);
  EXPECT_NE(urlencoded.body().find(i18n::T("admin.logo.err_too_large")), std::string::npos);

  // Content of kLogoMaxBodyBytes bytes plus the multipart framing is refused, and no file is left
  // behind.
  auto huge = Serve("POST", "/api/admin/logo-upload", AdminCookie(),
                    Multipart("logo", "a.png", Padded(kPNG, kLogoMaxBodyBytes)),
                    std::string("multipart/form-data; boundary=") + kBoundary);
  EXPECT_EQ(huge.status(), 400);
  EXPECT_FALSE(Has("site_logo.png"));
}

TEST_F(LogoUploadTest, OldLogoStaysUntilTheFormStopsUsingIt) {
  // Puts a JPEG in place and makes it the configured logo, so later steps can check that it
  // survives.
  ASSERT_EQ(Upload("old.jpg", kJPEG + "old").status(), 200);
  ASSERT_EQ(SaveLogo("image", "/cache/logo/site_logo.jpg").status(), 200);

  // A refused upload and a failed write both leave the logo in use untouched.
  EXPECT_EQ(Upload("bad.gif", "plain text").status(), 400);
  // Forces the write-error path: the reply must be 500 with err_save, and the JPEG in use must be
  // intact.
  fs::create_directories("cache/logo/site_logo.png");  // the rename cannot replace it
  auto failed = Upload("new.png", kPNG + "new");
  EXPECT_EQ(failed.status(), 500);
  EXPECT_NE(failed.body().find(i18n::T("admin.logo.err_save")), std::string::npos);
  EXPECT_EQ(*platform::fs::ReadFile("cache/logo/site_logo.jpg"), kJPEG + "old");
  // The directory is removed first so the loop below sees only real leftovers. A temporary file
  // from the failed write would show up as a second name.
  fs::remove("cache/logo/site_logo.png");
  for (const auto& e : fs::directory_iterator("cache/logo")) {
    EXPECT_EQ(e.path().filename(), "site_logo.jpg");  // no temporary file left behind
  }

  // A good upload of another type still keeps the old file: the saved logo names it.
  ASSERT_EQ(Upload("new.png", kPNG + "new").status(), 200);
  EXPECT_TRUE(Has("site_logo.jpg"));
  EXPECT_TRUE(Has("site_logo.png"));

  // A refused save removes nothing either.
  platform::url::Values bad;
  // An empty app name makes the settings save fail, and a failed save must not clean up logo
  // files.
  bad.Set("app_name", "");
  Serve("POST", "/admin/settings/system", AdminCookie(), bad.Encode());
  EXPECT_TRUE(Has("site_logo.jpg"));

  // Saving the new file removes the old one; a directory of that prefix stays.
  fs::create_directories("cache/logo/site_logo.dir");
  ASSERT_EQ(SaveLogo("image", "/cache/logo/site_logo.png").status(), 200);
  EXPECT_FALSE(Has("site_logo.jpg"));
  EXPECT_TRUE(Has("site_logo.png"));
  EXPECT_TRUE(Has("site_logo.dir"));

  // Switching to a text logo or an outside image leaves no uploaded file.
  ASSERT_EQ(SaveLogo("text", "Site").status(), 200);
  EXPECT_FALSE(Has("site_logo.png"));
  ASSERT_EQ(Upload("again.gif", "GIF89a....").status(), 200);
  // An image from an outside URL also names no cached file, so the GIF uploaded just before is
  // removed too.
  ASSERT_EQ(SaveLogo("image", "https://cdn.example.test/x.png").status(), 200);
  EXPECT_FALSE(Has("site_logo.gif"));
  EXPECT_TRUE(Has("site_logo.dir"));
}

TEST_F(LogoUploadTest, NeedsAnAdministrator) {
  // With no cookie this JSON endpoint answers 401 instead of redirecting to a login page.
  auto anonymous = Serve("POST", "/api/admin/logo-upload", "", Multipart("logo", "a.png", kPNG),
                         std::string("multipart/form-data; boundary=") + kBoundary);
  EXPECT_EQ(anonymous.status(), 401);
  // This AddUser account is not an administrator, so the upload gets 403 and nothing is stored.
  int64_t uid = AddUser("bob", 2);
  auto user = Serve("POST", "/api/admin/logo-upload", Login(uid, "bob"),
                    Multipart("logo", "a.png", kPNG),
                    std::string("multipart/form-data; boundary=") + kBoundary);
  EXPECT_EQ(user.status(), 403);
  EXPECT_FALSE(Has("site_logo.png"));
}

}  // namespace
}  // namespace vorkel::web::admin
