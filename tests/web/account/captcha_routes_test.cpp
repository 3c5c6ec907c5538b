// The /captcha/ subtree through the router.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/captcha/captcha.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/account/account.h"
#include "web/router.h"
#include "web/web_test_util.h"

namespace vorkel::web::account {
namespace {

namespace http = platform::http;
namespace captcha = platform::captcha;

// Each test gets a project root holding the captcha clips. The digits variable is cleared before
// and after each test, so the digits route stays off unless a test sets it.
class CaptchaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("data/.keep", "");
    root_.CopyFromSource("data/captcha");
    ::unsetenv("VORKEL_TEST_CAPTCHA_DIGITS");
  }
  void TearDown() override { ::unsetenv("VORKEL_TEST_CAPTCHA_DIGITS"); }

  // Builds a new mux with only the captcha routes on every call.
  static http::Handler Router() {
    auto mux = std::make_shared<http::ServeMux>();
    RegisterCaptchaRoutes(*mux);
    return RouterHandler(mux);
  }

  web::testing::TempRoot root_;
};

TEST_F(CaptchaRoutesTest, ImageAndSoundOfAChallenge) {
  http::Handler router = Router();
  auto id = captcha::DefaultStore().New();
  ASSERT_TRUE(id.ok());

  http::Recorder png = web::testing::Serve(router, "GET", "/captcha/" + *id + ".png");
  ASSERT_EQ(png.status(), 200);
  EXPECT_EQ(png.result_header().Get("Content-Type"), "image/png");
  EXPECT_EQ(png.result_header().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  // The simplified libpng reader needs a zeroed png_image with its version set before it reads the
  // header from memory.
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.body().data(), png.body().size()));
  EXPECT_EQ(image.width, 220u);
  EXPECT_EQ(image.height, 72u);
  png_image_free(&image);

  http::Recorder wav = web::testing::Serve(router, "GET", "/captcha/" + *id + ".wav");
  ASSERT_EQ(wav.status(), 200);
  EXPECT_EQ(wav.result_header().Get("Content-Type"), "audio/x-wav");
  EXPECT_EQ(wav.result_header().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  // RIFF at byte 0 and WAVE at byte 8 are the fixed markers of a WAV header. The size check
  // requires audio well beyond the 44-byte header.
  EXPECT_EQ(wav.body().substr(0, 4), "RIFF");
  EXPECT_EQ(wav.body().substr(8, 4), "WAVE");
  EXPECT_GT(wav.body().size(), 44u + 5 * 2000);

  // Serving does not use the challenge up.
  EXPECT_TRUE(captcha::DefaultStore().Digits(*id));
}

TEST_F(CaptchaRoutesTest, ReloadDrawsNewDigitsForKnownIDsOnly) {
  http::Handler router = Router();
  auto id = captcha::DefaultStore().New();
  ASSERT_TRUE(id.ok());
  bool changed = false;
  // Digits are drawn at random, and a redraw may repeat the old ones. So up to ten reloads are
  // tried, stopping at the first change.
  for (int i = 0; i < 10 && !changed; ++i) {
    std::string before = *captcha::DefaultStore().Digits(*id);
    http::Recorder rec = web::testing::Serve(router, "GET", "/captcha/" + *id + ".png?reload=1");
    EXPECT_EQ(rec.status(), 200);
    changed = *captcha::DefaultStore().Digits(*id) != before;
  }
  EXPECT_TRUE(changed);
  // Reload on an unknown id answers 404 and does not create a challenge.
  EXPECT_EQ(web::testing::Serve(router, "GET", "/captcha/unknown.png?reload=1").status(), 404);
}

TEST_F(CaptchaRoutesTest, OtherPathsAreNotFound) {
  http::Handler router = Router();
  auto id = captcha::DefaultStore().New();
  ASSERT_TRUE(id.ok());
  // Each path breaks the /captcha/<id>.png or .wav form: no id, an unknown id, no extension or a
  // wrong one, an extra directory, or an empty id.
  const std::vector<std::string> paths = {"/captcha/", "/captcha/unknown.png", "/captcha/" + *id,
                           "/captcha/" + *id + ".gif", "/captcha/" + *id + ".digits",
                           "/captcha/x/" + *id + ".png", "/captcha/.png"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    http::Recorder rec = web::testing::Serve(router, "GET", path);
    EXPECT_EQ(rec.status(), 404);
    // All of them get the router's plain not-found body.
    EXPECT_EQ(rec.body(), "404 page not found\n");
  }
}

TEST_F(CaptchaRoutesTest, DigitsRouteOnlyWithTheTestSetting) {
  ::setenv("VORKEL_TEST_CAPTCHA_DIGITS", "1", 1);
  http::Handler router = Router();
  auto id = captcha::DefaultStore().New();
  ASSERT_TRUE(id.ok());
  http::Recorder rec = web::testing::Serve(router, "GET", "/captcha/" + *id + ".digits");
  EXPECT_EQ(rec.status(), 200);
  // The route answers with the challenge's current digits as the whole body.
  EXPECT_EQ(rec.body(), *captcha::DefaultStore().Digits(*id));
  ::setenv("VORKEL_TEST_CAPTCHA_DIGITS", "true", 1);
  EXPECT_EQ(web::testing::Serve(Router(), "GET", "/captcha/" + *id + ".digits").status(), 404);
}

}  // namespace
}  // namespace vorkel::web::account
