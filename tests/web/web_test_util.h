// A throwaway project root for handler tests: a temporary directory that becomes the working
// directory and the recorded project root, with a few static files, a copy of the source
// tree's locale files (loaded), and page renderers that name the locale they ran in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/project_root.h"
#include "i18n/i18n.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/router.h"

namespace vorkel::web::testing {

class TempRoot {
 public:
  TempRoot() {
    char dir[] = "/tmp/vorkel-handlers-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    path_ = dir;
    std::filesystem::copy(VORKEL_SOURCE_DIR "/language", path_ + "/language",
                          std::filesystem::copy_options::recursive);
    Write("static/app.css", "body{}");
    Write("static/sub/inner.txt", "inner");
    Write("template/default/assets/app.js", "let a;");
    std::filesystem::create_directories(path_ + "/cache");
    old_cwd_ = std::filesystem::current_path();
    EXPECT_EQ(chdir(path_.c_str()), 0);
    config::SetProjectRoot(path_);
    i18n::SetLanguageBaseDir(path_ + "/language");
    EXPECT_TRUE(i18n::InitLocales().ok());
  }
  ~TempRoot() {
    // Left first, so a later test in the same process does not start in a deleted folder.
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Copies a directory of the source tree into the root.
  void CopyFromSource(const std::string& rel) const {
    std::filesystem::copy(std::string(VORKEL_SOURCE_DIR) + "/" + rel, path_ + "/" + rel,
                          std::filesystem::copy_options::recursive);
  }
  void Install() const { Write("cache/install.lock", "test installed!\n"); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_cwd_;
};

// Renderers whose pages show which one ran and in which locale.
inline PageRenderers MarkerRenderers() {
  return {[](platform::http::ResponseWriter& w, platform::http::Request&) {
            w.header().Set("Content-Type", "text/html; charset=utf-8");
            w.Write("home:" + i18n::CurrentLocale());
          },
          [](platform::http::ResponseWriter& w, platform::http::Request&) {
            w.header().Set("Content-Type", "text/html; charset=utf-8");
            w.WriteHeader(404);
            w.Write("notfound:" + i18n::CurrentLocale());
          }};
}

// Runs `handler` on a request built from method and target.
inline platform::http::Recorder Serve(const platform::http::Handler& handler,
                                      const std::string& method, const std::string& target,
                                      const std::string& body = "") {
  auto r = platform::http::NewRequest(method, target, body);
  EXPECT_TRUE(r.ok()) << method << " " << target;
  platform::http::Recorder rec;
  if (r.ok()) handler(rec, *r);
  return rec;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorkel::web::testing
