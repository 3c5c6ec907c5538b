// The JSON reply writers of the program's own API: each writes one fixed envelope as one
// compact object with its keys in byte order, followed by a line feed, with Content-Type
// "application/json; charset=utf-8", the status, then the body.
//
// Texts are escaped as platform/json writes them ("<" ">" "&" U+2028 U+2029 as \u escapes,
// invalid UTF-8 bytes as \ufffd). A writer never fails: connection errors are dropped by the
// server. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "platform/json/json.h"

namespace vorkel::platform::http {
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// {"message":…,"success":ok} with `status`.
void jsonMsg(platform::http::ResponseWriter& w, int status, bool ok, std::string_view message);

// {"data":…,"success":ok}, always 200; a null `data` is written as {}.
void jsonPayload(platform::http::ResponseWriter& w, bool ok, const platform::json::Value& data);

// 401 {"message":…,"success":false}; a message blank after trimming becomes
// T("admin.error.session"), any other is sent as given.
void jsonPayloadUnauthorized(platform::http::ResponseWriter& w, std::string_view message);

// 200 {"data":…,"message":…,"success":true}; `data` is written as it is (null stays null).
void writeOK(platform::http::ResponseWriter& w, const platform::json::Value& data,
             std::string_view message);

// `status` {"error_code":code,"message":…,"success":false}. Callers pass the HTTP status as
// the code.
void writeErr(platform::http::ResponseWriter& w, int code, int status, std::string_view message);

// As writeErr with "data" first: {"data":…,"error_code":…,"message":…,"success":false}.
void writeErrData(platform::http::ResponseWriter& w, int code, int status, std::string_view message,
                  const platform::json::Value& data);

// 200 {"message":…,"redirect":…,"success":ok}; "redirect" only when `redirect` is not blank
// after trimming, and then exactly as given.
void writeLoginJSON(platform::http::ResponseWriter& w, bool ok, std::string_view message,
                    std::string_view redirect);

}  // namespace vorkel::web
