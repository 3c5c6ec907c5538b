/*
 * Tests the response helpers. Recorder captures what a handler writes, Redirect turns a possibly
 * relative URL into a Location header plus a short HTML body, and DetectContentType picks a media
 * type from the leading bytes.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

namespace vorkel::platform::http {
namespace {

TEST(Response, RecorderKeepsFirstStatusAndHeadersAsSent) {
  Recorder rec;
  // Before any WriteHeader call the status reads 200.
  EXPECT_EQ(rec.status(), 200);
  rec.header().Set("X-A", "1");
  rec.WriteHeader(404);
  rec.WriteHeader(200);
  // Only the first WriteHeader counts, and the headers are snapshotted at that call. So X-B, set
  // afterwards, is missing from result_header().
  rec.header().Set("X-B", "late");
  rec.Write("a");
  rec.Write("b");
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "ab");
  EXPECT_EQ(rec.result_header().Get("X-A"), "1");
  EXPECT_FALSE(rec.result_header().Has("X-B"));
}

TEST(Response, RedirectResolvesRelativeTargets) {
  // Relative URLs resolve against the request path's directory: c?x=1 from /a/b gives /a/c?x=1,
  // and ../c/ gives /c/. HEAD and POST get no body. Non-ASCII bytes are percent-encoded in
  // Location, and the href in the body is HTML-escaped while Location keeps the angle brackets.
  struct Case {
    std::string method;
    std::string path;
    std::string url;
    std::string location;
    std::string body;
  } cases[] = {
      {"GET", "/a/b", "c?x=1", "/a/c?x=1", "<a href=\"/a/c?x=1\">Found</a>.\n\n"},
      {"GET", "/a/b", "../c/", "/c/", "<a href=\"/c/\">Found</a>.\n\n"},
      {"HEAD", "/a/b", "/install", "/install", ""},
      {"POST", "/", "https://example.com/\xc3\xa9", "https://example.com/%C3%A9", ""},
      {"GET", "/", "/x?q=<b>", "/x?q=<b>", "<a href=\"/x?q=&lt;b&gt;\">Found</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = NewRequest(c.method, c.path);
    ASSERT_TRUE(req.ok());
    Recorder rec;
    Redirect(rec, *req, c.url, 302);
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(rec.header().Get("Location"), c.location);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(Response, DetectContentType) {
  // Leading spaces are skipped and tag names match in any case. JSON has no type of its own and
  // falls back to text/plain. Leading control bytes give application/octet-stream.
  struct Case {
    std::string data;
    std::string type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"GIF89a...", "image/gif"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

}  // namespace
}  // namespace vorkel::platform::http
