/*
 * Every writer builds one JSON object and hands it to WriteEnvelope. WriteEnvelope sets the
 * content type and then the status, and only then writes the encoded body with a trailing newline.
 * The writers differ only in the members they add, always in byte order of the keys. The two error
 * writers share ErrEnvelope, so they differ only in the optional data member.
 */
#include "web/http_json.h"

#include <string>

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/response.h"

namespace vorkel::web {

namespace {

namespace json = platform::json;

// Members are added in byte order by the callers, so no sort is needed here; data values
// keep their own member order.
void WriteEnvelope(platform::http::ResponseWriter& w, int status, const json::Value& envelope) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body = json::Encode(envelope);
  body += '\n';
  w.Write(body);
}

json::Value ErrEnvelope(const json::Value* data, int code, std::string_view message) {
  json::Value v = json::Value::Object();
  // data is added first so that it precedes error_code in byte order. A null pointer leaves it out
  // entirely.
  if (data != nullptr) v.Set("data", *data);
  v.Set("error_code", code).Set("message", message).Set("success", false);
  return v;
}

}  // namespace

void jsonMsg(platform::http::ResponseWriter& w, int status, bool ok, std::string_view message) {
  json::Value v = json::Value::Object();
  v.Set("message", message).Set("success", ok);
  WriteEnvelope(w, status, v);
}

void jsonPayload(platform::http::ResponseWriter& w, bool ok, const json::Value& data) {
  json::Value v = json::Value::Object();
  // A null data becomes an empty object, so clients always find an object under "data".
  v.Set("data", data.is_null() ? json::Value::Object() : data).Set("success", ok);
  WriteEnvelope(w, 200, v);
}

void jsonPayloadUnauthorized(platform::http::ResponseWriter& w, std::string_view message) {
  // A blank message falls back to the localized session error, so a 401 never carries empty text.
  if (platform::TrimSpace(message).empty()) {
    jsonMsg(w, 401, false, i18n::T("admin.error.session"));
    return;
  }
  jsonMsg(w, 401, false, message);
}

void writeOK(platform::http::ResponseWriter& w, const json::Value& data, std::string_view message) {
  json::Value v = json::Value::Object();
  v.Set("data", data).Set("message", message).Set("success", true);
  WriteEnvelope(w, 200, v);
}

void writeErr(platform::http::ResponseWriter& w, int code, int status, std::string_view message) {
  WriteEnvelope(w, status, ErrEnvelope(nullptr, code, message));
}

void writeErrData(platform::http::ResponseWriter& w, int code, int status, std::string_view message,
                  const json::Value& data) {
  WriteEnvelope(w, status, ErrEnvelope(&data, code, message));
}

void writeLoginJSON(platform::http::ResponseWriter& w, bool ok, std::string_view message,
                    std::string_view redirect) {
  json::Value v = json::Value::Object();
  v.Set("message", message);
  if (!platform::TrimSpace(redirect).empty()) v.Set("redirect", redirect);
  v.Set("success", ok);
  WriteEnvelope(w, 200, v);
}

}  // namespace vorkel::web
