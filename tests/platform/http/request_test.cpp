/*
 * Tests request parsing. NewRequest splits a target into its raw and decoded path, its raw query
 * and, for absolute targets, its host. ParseForm and ParseMultipartForm fill one form from the
 * body and then the query. Under a shared key, body values come before query values, and
 * PostFormValue reads only the body's. A parse error is kept, so a second call fails the same way,
 * while values parsed before the error stay readable. Table cases build their request through
 * Post, which sets Content-Type after NewRequest succeeds.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace vorkel::platform::http {
namespace {

// Reports a failed NewRequest with EXPECT_TRUE, because gtest's fatal ASSERT macros can only be
// used in functions returning void.
Request Post(std::string_view target, std::string content_type, std::string body) {
  auto req = NewRequest("POST", target, std::move(body));
  EXPECT_TRUE(req.ok());
  req->header.Set("Content-Type", std::move(content_type));
  return std::move(*req);
}

TEST(Request, TargetKeepsRawAndDecodedForms) {
  // %2F decodes to a slash in path, but EscapedPath keeps the escaped form, so a segment holding a
  // slash can still be told apart from two segments.
  auto req = NewRequest("GET", "/user/monitors/a%2Fb%20c?x=%41&y");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->target, "/user/monitors/a%2Fb%20c?x=%41&y");
  EXPECT_EQ(req->path, "/user/monitors/a/b c");
  EXPECT_EQ(req->EscapedPath(), "/user/monitors/a%2Fb%20c");
  EXPECT_EQ(req->raw_query, "x=%41&y");
  // Query() decodes %41 to A. A key with no '=' encodes with an empty value, so y comes back as
  // y=.
  EXPECT_EQ(req->Query().Encode(), "x=A&y=");

  auto plain = NewRequest("GET", "/caf%C3%A9");
  ASSERT_TRUE(plain.ok());
  // Escapes for non-ASCII bytes decode to the raw bytes in path, and EscapedPath gives the percent
  // form back.
  EXPECT_EQ(plain->path, "/caf\xc3\xa9");
  EXPECT_EQ(plain->EscapedPath(), "/caf%C3%A9");

  // An absolute-form target fills host from its authority and leaves only /a as the path.
  auto absolute = NewRequest("GET", "http://host.example/a?b=1");
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute->host, "host.example");
  EXPECT_EQ(absolute->path, "/a");

  // Refused targets: a non-hex escape, an escape cut short after one digit, a target with neither
  // a leading slash nor a scheme, and an empty one.
  for (const char* bad : {"/a%zz", "/a%4", "relative", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewRequest("GET", bad).ok());
  }
}

TEST(Request, FormPutsBodyBeforeQuery) {
  // The charset parameter after the media type does not stop the body from being read as a form.
  Request req = Post("/login?a=query&q=1", "application/x-www-form-urlencoded; charset=UTF-8",
                     "a=body+one&b=%E4%B8%AD&a=body2");
  ASSERT_TRUE(req.ParseForm().ok());
  // The two body values of a keep their body order and come before the query's value. A '+' in the
  // body decodes to a space.
  EXPECT_EQ(req.form().All("a"), (std::vector<std::string>{"body one", "body2", "query"}));
  EXPECT_EQ(req.FormValue("a"), "body one");
  EXPECT_EQ(req.FormValue("b"), "\xe4\xb8\xad");
  EXPECT_EQ(req.FormValue("q"), "1");
  // q appears only in the query, so the body-only lookup finds nothing and returns empty.
  EXPECT_EQ(req.PostFormValue("q"), "");
  EXPECT_EQ(req.PostFormValue("a"), "body one");
}

TEST(Request, BodyIsIgnoredForGetAndOtherTypes) {
  auto get = NewRequest("GET", "/x?a=1", "a=2");
  ASSERT_TRUE(get.ok());
  get->header.Set("Content-Type", "application/x-www-form-urlencoded");
  // FormValue is called without ParseForm and still finds the query value, so it parses on demand.
  // The GET body a=2 is not read even though the type is a form.
  EXPECT_EQ(get->FormValue("a"), "1");
  Request json = Post("/x", "application/json", "a=2");
  EXPECT_TRUE(json.ParseForm().ok());
  // A JSON body is not parsed as a form, and the query is empty, so a has no value at all.
  EXPECT_EQ(json.FormValue("a"), "");
}

TEST(Request, FormErrors) {
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    std::string message;
    std::string kept;  // FormValue("ok") after the failure.
  };
  // Each case puts ok ahead of the bad input to show that earlier values survive. In the
  // oversized-body case, kept is the query's 4 and not the body's 5, so a too-large body adds
  // nothing. The query case with a;b fails on the semicolon, and a bad Content-Type parameter
  // still leaves the query parsed.
  const Case cases[] = {
      {"/x", "application/x-www-form-urlencoded", "ok=1&bad=%zz", "invalid URL escape \"%zz\"",
       "1"},
      {"/x", "application/x-www-form-urlencoded", "ok=1&bad=%4", "invalid URL escape \"%4\"", "1"},
      {"/x?bad=%G1&ok=2", "application/x-www-form-urlencoded", "", "invalid URL escape \"%G1\"",
       "2"},
      {"/x?ok=3&a=1;b=2", "", "", "invalid semicolon separator in query", "3"},
      {"/x?ok=4", "application/x-www-form-urlencoded",
       "ok=5&" + std::string(kMaxFormBodyBytes, 'a'), "http: POST too large", "4"},
      {"/x?ok=6", "text/html; charset", "", "mime: invalid media parameter", "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Request req = Post(c.target, c.content_type, c.body);
    auto res = req.ParseForm();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(req.FormValue("ok"), c.kept);
    EXPECT_FALSE(req.ParseForm().ok()) << "the first result stays";
  }
}

// The preamble before the first delimiter is skipped. The title value holds a CRLF of its own. The
// logo content contains the boundary text not at the start of a line, so that text must not end
// the part. The last part has no name.
constexpr char kMultipart[] =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\nworld\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"logo\"; filename=\"../../dir/site logo.png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "\x89PNG--XyZ-not-a-boundary\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data\r\n"
    "\r\n"
    "nameless\r\n"
    "--XyZ--\r\n";

TEST(Request, MultipartValuesAndFiles) {
  Request req = Post("/upload?title=query", "multipart/form-data; boundary=XyZ", kMultipart);
  ASSERT_TRUE(req.ParseMultipartForm(1 << 20).ok());
  // As with url-encoded forms, the multipart value precedes the query value. The CRLF before each
  // delimiter belongs to the delimiter, not to the value.
  EXPECT_EQ(req.form().All("title"), (std::vector<std::string>{"hello\r\nworld", "query"}));
  EXPECT_EQ(req.PostFormValue("title"), "hello\r\nworld");
  auto file = req.FormFile("logo");
  ASSERT_TRUE(file.ok());
  // Only the last path element of the sent filename is kept, so the ../../dir/ prefix is dropped.
  EXPECT_EQ((*file)->filename, "site logo.png");
  EXPECT_EQ((*file)->header.Get("Content-Type"), "image/png");
  EXPECT_EQ((*file)->content, "\x89PNG--XyZ-not-a-boundary");
  auto missing = req.FormFile("other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "http: no such file");
}

TEST(Request, MultipartErrors) {
  struct Case {
    std::string content_type;
    std::string body;
    int64_t cap;
    std::string message;
  };
  // A 64-byte cap is smaller than kMultipart and stops parsing. The other cases fail on a
  // non-multipart type, a missing boundary parameter, and a part that never reaches a closing
  // delimiter.
  const Case cases[] = {
      {"multipart/form-data; boundary=XyZ", kMultipart, 64, "multipart: message too large"},
      {"application/x-www-form-urlencoded", "a=1", 1 << 20,
       "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", kMultipart, 1 << 20, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n"
       "\r\nunterminated", 1 << 20, "multipart: NextPart: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Request req = Post("/upload", c.content_type, c.body);
    auto res = req.ParseMultipartForm(c.cap);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.message);
    // After any of these failures no file can be fetched.
    EXPECT_FALSE(req.FormFile("logo").ok());
  }
}

}  // namespace
}  // namespace vorkel::platform::http
