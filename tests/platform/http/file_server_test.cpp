/*
 * Tests the static file handler as mounted under /static/ through a ServeMux with that prefix
 * stripped. It runs against a temporary tree whose files all share one fixed modification time.
 * Get builds each request with optional headers, routes it through the mux and returns the
 * Recorder holding status, headers and body. The cases cover content types from extension or
 * sniffing, 404s for directories and escapes from the root, symbolic links, HEAD, conditional
 * headers, byte ranges, and ServeFile called with explicit paths.
 */
#include "platform/http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/http/mux.h"

namespace vorkel::platform::http {
namespace {

namespace fs = std::filesystem;

// Seconds since the epoch. The Last-Modified and conditional cases compare against its formatted
// form.
constexpr int64_t kMTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

class FileServerTest : public ::testing::Test {
 protected:
  // secret.txt lies beside the served root, not inside it, so escape attempts have a real file
  // they must fail to reach.
  void SetUp() override {
    char tmpl[] = "/tmp/vorkel-fileserver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/static/css");
    Write("static/css/site.css", "body{}\n");
    Write("static/digits", "0123456789");  // No extension: sniffed as text.
    // Begins with the PNG signature and has no extension, so the type must come from sniffing the
    // content.
    Write("static/blob", std::string("\x89PNG\r\n\x1a\n rest", 13));
    Write("static/empty.txt", "");
    Write("secret.txt", "outside the root");
    // StripPrefix removes '/static', so the file server resolves '/css/site.css' against
    // dir_/static.
    ASSERT_TRUE(mux_.Handle("/static/", StripPrefix("/static", FileServer(dir_ + "/static"))).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The ofstream temporary is flushed and closed at the end of its statement, before utimes runs,
  // so the write cannot move the times afterwards.
  void Write(const std::string& rel, const std::string& content) {
    std::string path = dir_ + "/" + rel;
    std::ofstream(path, std::ios::binary) << content;
    struct timeval times[2] = {{kMTime, 0}, {kMTime, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  Recorder Get(const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = NewRequest(method, target);
    EXPECT_TRUE(req.ok());
    for (auto& [k, v] : headers) req->header.Add(k, v);
    Recorder rec;
    mux_.ServeHTTP(rec, *req);
    return rec;
  }

  std::string dir_;
  ServeMux mux_;
};

// The file with no extension and the empty file both come out as UTF-8 text, the empty one with
// Content-Length 0.
TEST_F(FileServerTest, ServesFilesWithTypeLengthAndDate) {
  struct Case {
    std::string target;
    std::string type;
    std::string body;
  } cases[] = {
      {"/static/css/site.css", "text/css; charset=utf-8", "body{}\n"},
      {"/static/digits", "text/plain; charset=utf-8", "0123456789"},
      {"/static/blob", "image/png", std::string("\x89PNG\r\n\x1a\n rest", 13)},
      {"/static/empty.txt", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder rec = Get("GET", c.target);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.header().Get("Content-Type"), c.type);
    EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(rec.header().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(rec.header().Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(rec.body(), c.body);
  }
}

// Directories give 404 with or without a trailing slash, so no listing is produced. Encoded '..',
// an encoded '/' and an encoded NUL must not reach outside the root or match a file.
TEST_F(FileServerTest, MissingDirectoriesAndEscapesAreNotFound) {
  for (const char* target : {"/static/nope.css", "/static/", "/static/css", "/static/css/",
                             "/static/%2e%2e/secret.txt", "/static/css/..%2F..%2Fsecret.txt",
                             "/static/site.css%00.png"}) {
    SCOPED_TRACE(target);
    Recorder rec = Get("GET", target);
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.body(), "404 page not found\n");
  }
}

// Links to a file outside, to a directory above, or to an absolute path are refused. A relative
// link that resolves inside the root is served.
TEST_F(FileServerTest, SymbolicLinksMayNotLeaveTheRoot) {
  fs::create_symlink(dir_ + "/secret.txt", dir_ + "/static/file-link");
  fs::create_symlink(dir_, dir_ + "/static/dir-link");
  fs::create_symlink("/etc", dir_ + "/static/etc");
  fs::create_symlink("css/site.css", dir_ + "/static/inside-link");
  for (const char* target : {"/static/file-link", "/static/dir-link/secret.txt",
                             "/static/etc/passwd"}) {
    SCOPED_TRACE(target);
    Recorder rec = Get("GET", target);
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.body(), "404 page not found\n");
  }
  Recorder inside = Get("GET", "/static/inside-link");
  EXPECT_EQ(inside.status(), 200);
  EXPECT_EQ(inside.body(), "body{}\n");
}

// HEAD reports the full Content-Length but sends no body.
TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  Recorder rec = Get("HEAD", "/static/digits");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header().Get("Content-Length"), "10");
  EXPECT_EQ(rec.body(), "");
}

// If-Modified-Since at or after the mtime gives 304, but only for GET and HEAD. One second
// earlier, an unparsable date, or a POST gives the full 200. If-Unmodified-Since before the mtime
// gives 412.
TEST_F(FileServerTest, Conditionals) {
  struct Case {
    std::string method;
    std::string header;
    std::string value;
    int status;
  } cases[] = {
      {"GET", "If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"HEAD", "If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"GET", "If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"GET", "If-Modified-Since", "not a date", 200},
      {"POST", "If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 200},
      {"GET", "If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"GET", "If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.header + ": " + c.value);
    Recorder rec = Get(c.method, "/static/digits", {{c.header, c.value}});
    EXPECT_EQ(rec.status(), c.status);
    // A 304 carries no body and no Content-Type.
    if (c.status == 304) {
      EXPECT_EQ(rec.body(), "");
      EXPECT_FALSE(rec.header().Has("Content-Type"));
    }
  }
}

TEST_F(FileServerTest, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0,8-", 206, "bytes 8-9/10", "89"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=0-1,0-9", 200, "", "0123456789"},  // More than the file: served whole.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder rec = Get("GET", "/static/digits", {{"Range", c.range}});
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("Content-Range"), c.content_range);
    EXPECT_EQ(rec.body(), c.body);
    // Content-Length is checked only for 206, where it must match the partial body.
    if (c.status == 206) {
      EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // An empty file ignores a Range instead of refusing it.
  EXPECT_EQ(Get("GET", "/static/empty.txt", {{"Range", "bytes=0-5"}}).status(), 200);
  // A stale If-Range turns the request into a plain GET.
  Recorder stale = Get("GET", "/static/digits",
                       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  // An If-Range date that differs from the mtime gives the full 200, while the exact mtime allows
  // the 206.
  EXPECT_EQ(stale.status(), 200);
  EXPECT_EQ(Get("GET", "/static/digits",
                {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}})
                .status(),
            206);
}

// Each part has its own Content-Range and the file's type, the parts are separated by CRLF, and
// the closing boundary ends in '--'. The boundary is read back from Content-Type, so the test does
// not depend on its value.
TEST_F(FileServerTest, MultipleRangesAreMultipart) {
  Recorder rec = Get("GET", "/static/digits", {{"Range", "bytes=0-1, 8-"}});
  ASSERT_EQ(rec.status(), 206);
  std::string type = rec.header().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(rec.body(), "--" + b + "\r\nContent-Range: bytes 0-1/10\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" + b +
                        "\r\nContent-Range: bytes 8-9/10\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" + b + "--\r\n");
  EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(rec.body().size()));

  // HEAD computes the same multipart length as GET, but sends nothing.
  Recorder head = Get("HEAD", "/static/digits", {{"Range", "bytes=0-1, 8-"}});
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.header().Get("Content-Length"), std::to_string(rec.body().size()));
}

// ServeFile uses the given path, not the request URL. A directory path gives 404, and a
// Content-Type the caller set before the call is kept instead of being sniffed.
TEST_F(FileServerTest, ServeFileRefusesDirectoriesAndKeepsCallerType) {
  auto req = NewRequest("GET", "/favicon.ico");
  ASSERT_TRUE(req.ok());
  Recorder dir;
  ServeFile(dir, *req, dir_ + "/static");
  EXPECT_EQ(dir.status(), 404);

  Recorder rec;
  rec.header().Set("Content-Type", "image/x-icon");
  ServeFile(rec, *req, dir_ + "/static/blob");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "image/x-icon");
}

}  // namespace
}  // namespace vorkel::platform::http
