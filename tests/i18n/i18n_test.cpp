/*
 * Tests the translation layer. InitLocales loads every JSON catalog under language/<code>/ into
 * per-locale catalogs. T, Tf, Tp and Tpf look keys up through the locale bound to the current
 * thread and fall back to the fallback locale, then to the key itself. NormalizeLocale,
 * ResolveLocale and SupportedLocales map codes, query values, cookies and folder names onto loaded
 * locales. Each test runs in its own temporary directory whose relative "language" folder the
 * fixture fills with Write, and InitLocales must run again after any change on disk. Build
 * settings choose the fallback locale; TearDown restores them, unbinds the thread and deletes the
 * directory.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "config/product.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::i18n {
namespace {

namespace fs = std::filesystem;

// A request whose context carries `code`, as the locale middleware leaves it.
platform::http::Request RequestIn(const std::string& code) {
  // The code is stored as given; normalising and checking it against loaded locales happens later.
  // An unknown code like "fr" binds to the fallback locale.
  auto request = platform::http::NewRequest("GET", "/");
  EXPECT_TRUE(request.ok());
  ContextWithLocale(*request, code);
  return std::move(*request);
}

// Runs each test in a fresh temporary directory holding its own language/ tree.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change the working directory, so the old one is saved and TearDown returns to it
    // before deleting the temporary tree.
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/vorkel-i18n-XXXXXX";
    // mkdtemp fills in the XXXXXX part of tmpl in place, so tmpl then names the new directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    SetLanguageBaseDir("language");
    UseDefaultLocale("");  // the international build: "en"
  }
  void TearDown() override {
    // Drops any locale binding left on this thread so the next test starts unbound.
    UnbindRequest();
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static void Write(const std::string& relative, const std::string& content) {
    fs::path path = fs::path("language") / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any load reads it.
    std::ofstream(path) << content;
  }

  static void UseDefaultLocale(const std::string& code) {
    config::BuildSettings settings = config::CompiledBuildSettings();
    settings.BuildProductCode = "";
    settings.BuildDefaultLocale = code;
    config::SetBuildSettingsForTest(settings);
  }

  // Writes the usual two locales and loads them.
  static void LoadBothLocales() {
    Write("en/common.json", R"({"hello": "Hello", "count": "%d monitors", "only_en": "EN"})");
    // only_en is empty in zh-cn, so lookups there fall through to the en value "EN".
    Write("zh-cn/common.json", R"({"hello": "你好", "count": "%d 个监控", "only_en": ""})");
    auto loaded = InitLocales();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  }

  fs::path old_cwd_;
  fs::path dir_;
};

// common.json loads first, then the other .json files (any case of ending) in byte order of their
// relative paths, later files overriding earlier keys. The order is common, BIG.JSON ('B' sorts
// before 'a'), admin.json, sub/common.json, zz.json. So k3 ends at "sub" and k5 at "big".
// notes.txt is ignored.
TEST_F(I18nTest, CommonLoadsFirstThenFilesInByteOrder) {
  Write("en/zz.json", R"({"k1": "zz", "k2": "zz"})");
  Write("en/admin.json", R"({"k1": "admin", "k2": "admin", "k3": "admin", "k4": "admin"})");
  Write("en/common.json", R"({"k1": "common", "k2": "common", "k3": "common", "k4": "common",
                              "k5": "common"})");
  Write("en/sub/common.json", R"({"k2": "sub", "k3": "sub"})");  // an ordinary file here
  Write("en/BIG.JSON", R"({"k4": "big", "k5": "big"})");         // sorts before admin.json
  Write("en/notes.txt", "not a catalog");
  ASSERT_TRUE(InitLocales().ok());
  EXPECT_EQ(T("k1"), "zz");
  EXPECT_EQ(T("k2"), "zz");
  EXPECT_EQ(T("k3"), "sub");
  EXPECT_EQ(T("k4"), "admin");
  EXPECT_EQ(T("k5"), "big");
}

TEST_F(I18nTest, PageCatalogsComeBeforeTheMergedCatalog) {
  Write("en/common.json", R"({"hero": "common hero", "tagline": "common tagline"})");
  Write("en/public/home.json", R"({"hero": "home hero"})");
  Write("en/zz.json", R"({"hero": "zz hero"})");
  Write("zh-cn/common.json", R"({"hero": "通用", "tagline": "标语"})");
  Write("zh-cn/public/home.json", R"({"other": "其他"})");
  ASSERT_TRUE(InitLocales().ok());

  // The merged catalog answers T, and zz.json loaded last, so its hero wins.
  EXPECT_EQ(T("hero"), "zz hero");
  // Tp looks in the named page catalog first, then in the merged one. The name is trimmed, a
  // lower-case ".json" ending is cut, and "_" reaches the same page as "/". Matching is
  // case-sensitive. An empty name skips the page catalogs, and "common" names common.json itself.
  struct Case {
    std::string file, key, want;
  } cases[] = {
      {"public/home", "hero", "home hero"},
      {"public_home", "hero", "home hero"},
      {" public/home.json ", "hero", "home hero"},
      {"public/home.JSON", "hero", "zz hero"},  // only a lower-case ending is cut
      {"public/HOME", "hero", "zz hero"},
      {"", "hero", "zz hero"},
      {"common", "hero", "common hero"},
      {"public/home", "tagline", "common tagline"},
      {"public/home", "missing", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.key);
    EXPECT_EQ(Tp(c.file, c.key), c.want);
  }

  // In zh-cn the page misses "hero", so the fallback locale's page answers before zh-cn's
  // merged catalog; a key missing from both pages comes from zh-cn's merged catalog.
  auto request = RequestIn("zh-cn");
  auto binding = BindRequest(request);
  EXPECT_EQ(Tp("public/home", "hero"), "home hero");
  EXPECT_EQ(Tp("public/home", "other"), "其他");
  EXPECT_EQ(Tp("public/home", "tagline"), "标语");
}

TEST_F(I18nTest, FallbackChain) {
  LoadBothLocales();
  auto request = RequestIn("zh-cn");
  auto binding = BindRequest(request);
  EXPECT_EQ(T("hello"), "你好");
  EXPECT_EQ(T("only_en"), "EN");  // empty in zh-cn
  // A key missing from every catalog comes back as the key.
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  {
    auto unknown = RequestIn("fr");  // names no locale
    auto inner = BindRequest(unknown);
    EXPECT_EQ(CurrentLocale(), "en");
    EXPECT_EQ(T("hello"), "Hello");
  }
  EXPECT_EQ(CurrentLocale(), "zh-cn");  // the guard restored the outer binding
  Write("en/empty.json", R"({"blank": ""})");
  Write("zh-cn/empty.json", R"({"blank": null})");
  ASSERT_TRUE(InitLocales().ok());
  // An empty string in en and a JSON null in zh-cn both count as missing, so the key itself comes
  // back. The null does not stop the load.
  EXPECT_EQ(T("blank"), "blank");
}

TEST_F(I18nTest, FallbackLocaleFollowsTheDefaultLocale) {
  // The default locale is trimmed and normalised, so " zh-Hans " makes zh-cn the fallback locale.
  // It is also what an unbound thread and a null request resolve to.
  UseDefaultLocale(" zh-Hans ");
  LoadBothLocales();
  EXPECT_EQ(CurrentLocale(), "zh-cn");
  EXPECT_EQ(T("hello"), "你好");
  EXPECT_EQ(ResolveLocale(nullptr), "zh-cn");
  {
    auto request = RequestIn("en");
    auto binding = BindRequest(request);
    EXPECT_EQ(T("hello"), "Hello");
  }

  UseDefaultLocale("de");  // names no locale: the fallback locale stays
  ASSERT_TRUE(InitLocales().ok());
  EXPECT_EQ(CurrentLocale(), "zh-cn");

  UseDefaultLocale("en");
  fs::remove_all("language/en");
  auto missing = InitLocales();
  ASSERT_FALSE(missing.ok());
  // When the fallback locale's folder is gone the load fails as a whole, with this exact message.
  EXPECT_EQ(missing.error().message(), "i18n: fallback locale \"en\" not loaded");
}

TEST_F(I18nTest, FormatsWithVerbs) {
  LoadBothLocales();
  EXPECT_EQ(Tf("count", 3), "3 monitors");
  // Formatting follows Go-style verbs: a missing argument prints %!d(MISSING) and a surplus one is
  // appended as %!(EXTRA type=value).
  EXPECT_EQ(Tf("count"), "%!d(MISSING) monitors");
  EXPECT_EQ(Tf("%s of %d", "x", 2), "x of 2");  // a missing key is itself the format
  // "common.json" names the same page as "common" because the lower-case ending is cut.
  EXPECT_EQ(Tpf("common.json", "count", 5, "extra"), "5 monitors%!(EXTRA string=extra)");
  const platform::FmtArg args[] = {7};
  EXPECT_EQ(TfList("count", args), "7 monitors");
  auto request = RequestIn("zh-cn");
  auto binding = BindRequest(request);
  EXPECT_EQ(Tpf("common", "count", 2), "2 个监控");
}

TEST_F(I18nTest, NormalizeLocale) {
  Write("ja/common.json", "{}");
  Write("fr/readme.txt", "no catalog");
  Write("deep/a/b/c.Json", "{}");
  Write("a..b/x.json", "{}");
  Write("stray.json", "{}");
  struct Case {
    std::string code, want;
  } cases[] = {
      {"zh-Hans", "zh-cn"},
      {" ZH-hAnS ", "zh-cn"},
      {"CN", "zh-cn"},
      {"zh", "zh-cn"},
      {"zh-CN", "zh-cn"},
      {"EN-GB", "en"},
      {"en-us", "en"},
      {"En", "en"},
      {"zh_hans", ""},
      {"ja", "ja"},
      {" JA\t", "ja"},
      {"deep", "deep"},
      {"a..b", "a..b"},
      {"fr", ""},
      {"de", ""},
      {"", ""},
      {"..", ""},
      {".", ""},
      {"../language/ja", ""},
      {"ja/..", ""},
      {"ja\\x", ""},
      {"stray.json", ""},
      {std::string("ja\0x", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(NormalizeLocale(c.code), c.want);
  }
}

TEST_F(I18nTest, ResolveLocale) {
  LoadBothLocales();
  // ja fails to load, yet InitLocales succeeds because ja is not the fallback; ja just stays
  // unavailable.
  Write("ja/common.json", R"({"hello": 5})");  // a number: ja fails to load
  Write("fr/common.json", R"({"hello": "Bonjour"})");
  ASSERT_TRUE(InitLocales().ok());
  EXPECT_FALSE(LocaleAvailable("ja"));
  EXPECT_TRUE(LocaleAvailable("fr"));
  EXPECT_FALSE(LocaleAvailable("FR"));
  struct Case {
    std::string target, cookie, want;
  } cases[] = {
      {"/?qk_locale=zh-Hans", "qk_locale=fr", "zh-cn"},
      {"/?qk_locale=zh_hans", "qk_locale=fr", "fr"},  // no alias, no directory: the cookie
      {"/?qk_locale=%20zh-CN%20", "", "zh-cn"},
      {"/?qk_locale=xx&qk_locale=fr", "", "en"},  // only the first value counts
      {"/", "qk_locale=zh; qk_locale=fr", "zh-cn"},
      {"/?qk_locale=ja", "", "en"},  // a directory, but not loaded
      {"/?qk_locale=..%2Fen", "qk_locale=..", "en"},
      {"/?qk_locale=FR", "qk_locale=zh", "fr"},
      {"/", "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.cookie);
    auto request = platform::http::NewRequest("GET", c.target);
    ASSERT_TRUE(request.ok());
    if (!c.cookie.empty()) request->header.Set("Cookie", c.cookie);
    EXPECT_EQ(ResolveLocale(&*request), c.want);
  }
  EXPECT_EQ(ResolveLocale(nullptr), "en");

  std::vector<std::string> codes;
  for (const auto& option : AvailableLocaleOptions()) {
    // Options cover loaded locales only, sorted by code. The label key is "lang_" plus the code
    // with "-" turned into "_", and the flag URL is empty.
    codes.push_back(option.Code + " " + option.LabelKey + " [" + option.FlagURL + "]");
  }
  EXPECT_EQ(codes,
            (std::vector<std::string>{"en lang_en []", "fr lang_fr []", "zh-cn lang_zh_cn []"}));
}

TEST_F(I18nTest, LocaleCookie) {
  LoadBothLocales();
  platform::http::Recorder w;
  SetLocaleCookie(w, " zh-Hans");
  SetLocaleCookie(w, "x;y");  // names no locale: the fallback locale
  // Each call appends its own Set-Cookie header with the normalised code, or the fallback for an
  // unusable one, kept for 31,536,000 seconds, which is 365 days.
  EXPECT_EQ(w.header().Values("Set-Cookie"),
            (std::vector<std::string>{"qk_locale=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax",
                                      "qk_locale=en; Path=/; Max-Age=31536000; SameSite=Lax"}));
}

TEST_F(I18nTest, SupportedLocales) {
  Write("en/common.json", "{}");
  Write("JA/common.json", "{}");  // listed only with a lower-case twin
  Write("KO/common.json", "{}");
  Write("ko/nested/x.json", "{}");
  Write("fr/readme.txt", "");
  fs::create_directories("language/empty");
  // Only lower-case folders holding a catalog are listed. "ko" qualifies through its nested file;
  // "JA" has no lower-case twin, and the empty and text-only folders do not count.
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "ko"}));

  fs::remove_all("language");
  fs::create_directories("language");
  // An empty language folder still lists the fallback locale.
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en"}));  // the fallback locale

  fs::remove_all("language");
  std::ofstream("language") << "a file, not a directory";
  // When "language" is a plain file the list is zh-cn alone, not the fallback locale en.
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"zh-cn"}));
}

TEST_F(I18nTest, SupportedLocalesFollowTheFolderOnceCached) {
  Write("en/common.json", "{}");
  Write("ja/common.json", "{}");
  // Folders last changed an hour ago: the scan is kept until they change.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Backdating means any later write gives these folders a clearly newer time than the one seen at
  // the cached scan.
  for (const char* dir : {"language", "language/en", "language/ja"}) fs::last_write_time(dir, old);
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "ja"}));
  Write("ko/common.json", "{}");  // a new folder
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "ja", "ko"}));
  fs::remove("language/ja/common.json");  // a folder that lost its catalog
  // Removing a file changes only language/ja's time, not language's, so the cache also watches
  // each locale folder.
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "ko"}));
}

TEST_F(I18nTest, LoadFailures) {
  LoadBothLocales();
  // A non-string value fails only that locale. zh-cn becomes unavailable while the load as a whole
  // succeeds.
  Write("zh-cn/bad.json", R"({"x": 1})");  // not the fallback: skipped
  ASSERT_TRUE(InitLocales().ok());
  EXPECT_FALSE(LocaleAvailable("zh-cn"));

  struct Case {
    std::string file, content, want;
  } cases[] = {
      {"en/bad.json", R"({"x": 1})", "i18n: json bad.json: "},
      {"en/sub/bad.json", R"([1, 2])", "i18n: json sub/bad.json: "},
      {"en/bad.json", R"({"x": "y")", "i18n: json bad.json: "},
      {"en/bom.json", "\xef\xbb\xbf{}", "i18n: json bom.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write(c.file, c.content);
    auto result = InitLocales();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().substr(0, c.want.size()), c.want)
        << result.error().message();
    // Each bad file is removed again so the next case fails on its own file alone.
    fs::remove(fs::path("language") / c.file);
  }
  // The catalogs loaded before the failures are still in place.
  EXPECT_EQ(T("hello"), "Hello");

  fs::remove_all("language/en");
  auto missing = InitLocales();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "i18n: fallback locale \"en\" not loaded");
}

TEST_F(I18nTest, InvalidUTF8InCatalogIsReplaced) {
  Write("en/common.json",
        "{\"k\": \"a\xff"
        "b\"}");
  ASSERT_TRUE(InitLocales().ok());
  // The invalid byte 0xff is replaced by the UTF-8 replacement character U+FFFD, encoded as EF BF
  // BD.
  EXPECT_EQ(T("k"),
            "a\xef\xbf\xbd"
            "b");
}

TEST_F(I18nTest, ConcurrentRequestsKeepTheirOwnLocale) {
  LoadBothLocales();
  // The latch holds all three threads until each has bound its locale. A binding shared across
  // threads would then show up as a changed translation inside the loop.
  std::latch bound(3);
  std::vector<std::string> seen(3);
  auto translate = [&](int slot) {
    bound.arrive_and_wait();  // all three are bound before anyone translates
    for (int i = 0; i < 500; ++i) {
      std::string text = T("hello");
      if (i == 0) seen[slot] = text;
      ASSERT_EQ(text, seen[slot]);
    }
  };
  auto serve = [&](int slot, const char* code) {
    if (code == nullptr) return translate(slot);  // a background task
    auto request = RequestIn(code);
    auto binding = BindRequest(request);
    translate(slot);
  };
  std::thread a(serve, 0, "zh-cn");
  std::thread b(serve, 1, "en");
  // An unbound thread translates with the fallback locale.
  std::thread background(serve, 2, nullptr);
  a.join();
  b.join();
  background.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"你好", "Hello", "Hello"}));
  EXPECT_EQ(CurrentLocale(), "en");  // this thread was never bound
}

TEST_F(I18nTest, ShippedCatalogsLoad) {
  // Reads the shipped catalogs from the source tree; TearDown still restores the old directory and
  // deletes the temporary one.
  fs::current_path(old_cwd_);
  SetLanguageBaseDir(VORKEL_SOURCE_DIR "/language");
  auto loaded = InitLocales();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "zh-cn"}));
  EXPECT_EQ(T("lang_zh_cn"), "简体中文");
}

}  // namespace
}  // namespace vorkel::i18n
