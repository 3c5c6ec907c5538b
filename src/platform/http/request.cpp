/*
 * Builds and parses requests: SetRequestTarget splits a request-target into host, decoded path,
 * raw path and raw query, and NewRequest wraps it with fixed values for tests. Form parsing is
 * lazy and memoized. ParseForm fills form_ and post_form_ and caches its result in form_result_.
 * ParseMultipartForm runs ParseForm first, then puts the multipart body's values in front.
 * FormValue, PostFormValue and FormFile start parsing on first use. Path values and context values
 * are plain maps that the router and stages fill and handlers read.
 */
#include "platform/http/request.h"

#include <utility>

#include "platform/http/multipart_internal.h"
#include "platform/http/url_internal.h"

namespace vorkel::platform::http {
namespace {

// Appends each value of each key after what `into` already holds, so values already there stay
// first for Get.
void AppendValues(Values& into, const Values& from) {
  for (const auto& [key, list] : from.map()) {
    for (const std::string& v : list) into.Add(key, v);
  }
}

// Parses `query` into `out` keeping what parses; the first problem is returned.
Result<void> ParseQueryInto(std::string_view query, Values& out) {
  // ParseQuery returns the pairs it could parse and sets err on a problem; appending them before
  // returning keeps those pairs even when an error is returned.
  std::optional<Error> err;
  AppendValues(out, url::ParseQuery(query, &err));
  if (err) return *err;
  return Ok();
}

bool MethodHasForm(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Result<void> SetRequestTarget(Request& r, std::string_view target) {
  r.target = std::string(target);
  // Asterisk form: the path becomes "*", and raw_path and raw_query are emptied.
  if (target == "*") {
    r.path = '*';
    r.raw_path.clear();
    r.raw_query.clear();
    return Ok();
  }
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() > scheme.size() && rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      r.host = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  // rest may start with "?" alone. "?a=1" is accepted, and its empty path becomes "/" below.
  if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) {
    return Errorf("invalid request target %q", target);
  }
  size_t q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  r.raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  if (raw.empty()) raw = "/";
  auto decoded = url::PathUnescape(raw);
  if (!decoded) return decoded.error();
  r.path = std::move(*decoded);
  // raw_path is kept only when re-escaping the decoded path does not give back what was sent, so a
  // default escaping leaves raw_path empty.
  r.raw_path = detail::EscapePath(r.path) == raw ? "" : std::string(raw);
  return Ok();
}

Result<Request> NewRequest(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method = std::move(method);
  // Set before SetRequestTarget, so an absolute-form target replaces this host.
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  r.body = std::move(body);
  if (auto set = SetRequestTarget(r, target); !set) return set.error();
  return r;
}

std::string Request::EscapedPath() const {
  // raw_path is used only while it still decodes to path. If a handler changes path, raw_path is
  // ignored and path is escaped afresh.
  if (!raw_path.empty() && detail::ValidEncodedPath(raw_path)) {
    auto decoded = url::PathUnescape(raw_path);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return detail::EscapePath(path);
}

Values Request::Query() const {
  return url::ParseQuery(raw_query);
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  // Cookies are parsed from the header on every call, and the first one with the name wins.
  for (Cookie& c : ReadCookies(header)) {
    if (c.name == name) return std::move(c.value);
  }
  return std::nullopt;
}

std::vector<Cookie> Request::Cookies() const { return ReadCookies(header); }

Result<void> Request::ParseForm() {
  // Memoized: after the first call, the same result comes back without reparsing, even if body or
  // header changed.
  if (form_result_) return *form_result_;
  std::optional<Error> err;
  if (MethodHasForm(method)) {
    std::string ct = header.Get("Content-Type");
    // A missing Content-Type counts as octet-stream, so the body is skipped without an error.
    if (ct.empty()) ct = "application/octet-stream";
    auto media = detail::ParseMediaType(ct);
    if (!media) {
      err = media.error();
    } else if (media->type == "application/x-www-form-urlencoded") {
      // A body over the cap sets the error and leaves post_form_ unfilled, but the query is still
      // parsed below.
      if (static_cast<int64_t>(body.size()) > kMaxFormBodyBytes) {
        err = Error("http: POST too large");
      } else if (auto parsed = ParseQueryInto(body, post_form_); !parsed) {
        err = parsed.error();
      }
    }
  }
  // form_ starts as a copy of the body values and the query values are appended after them, so
  // form_.Get prefers the body.
  form_ = post_form_;
  Values query;
  // A query error is recorded only when the body step had none, so the first problem is the one
  // kept.
  if (auto parsed = ParseQueryInto(raw_query, query); !parsed && !err) {
    err = parsed.error();
  }
  AppendValues(form_, query);
  form_result_ = err ? Result<void>(*err) : Ok();
  return *form_result_;
}

Result<void> Request::ParseMultipartForm(int64_t max_bytes) {
  if (multipart_result_) return *multipart_result_;
  auto first = ParseForm();
  // Every failure returns before form_, post_form_ or files_ are touched, so a failed multipart
  // parse leaves the ParseForm results as they were.
  auto parsed = [&]() -> Result<void> {
    auto media = detail::ParseMediaType(header.Get("Content-Type"));
    if (!media || media->type != "multipart/form-data") {
      return Error("request Content-Type isn't multipart/form-data");
    }
    auto boundary = media->params.find("boundary");
    if (boundary == media->params.end() || boundary->second.empty()) {
      return Error("no multipart boundary param in Content-Type");
    }
    // The whole body is checked against max_bytes before any parsing.
    if (static_cast<int64_t>(body.size()) > max_bytes) {
      return Error("multipart: message too large");
    }
    auto form = detail::ParseMultipart(body, boundary->second);
    if (!form) return form.error();
    // Body values go first, as they do for an urlencoded body.
    Values merged = form->values;
    // form_ already holds the urlencoded body values and query values; the multipart values go in
    // front of them.
    AppendValues(merged, form_);
    form_ = std::move(merged);
    AppendValues(post_form_, form->values);
    files_ = std::move(form->files);
    return Ok();
  }();
  // A multipart failure is cached and returned in preference to ParseForm's result. On success,
  // ParseForm's result is kept, so an earlier query error still shows.
  multipart_result_ = !parsed ? parsed : first;
  return *multipart_result_;
}

std::string Request::FormValue(std::string_view name) {
  // Only form_result_ is checked. If ParseForm already ran on its own, this reads form_ as it
  // stands and does not parse a multipart body.
  if (!form_result_) (void)ParseMultipartForm(kDefaultMultipartBytes);
  return form_.Get(name);
}

std::string Request::PostFormValue(std::string_view name) {
  if (!form_result_) (void)ParseMultipartForm(kDefaultMultipartBytes);
  return post_form_.Get(name);
}

Result<const MultipartFile*> Request::FormFile(std::string_view name) {
  // Any parse failure is returned, including "request Content-Type isn't multipart/form-data".
  if (!multipart_result_) {
    if (auto parsed = ParseMultipartForm(kDefaultMultipartBytes); !parsed) return parsed.error();
  }
  auto it = files_.find(std::string(name));
  // A name whose file list is empty also yields "http: no such file".
  if (it == files_.end() || it->second.empty()) return Error("http: no such file");
  // The pointer points into this request's files_, and the memoized parse does not refill files_
  // later.
  return &it->second.front();
}

std::string Request::PathValue(std::string_view name) const {
  // The std::less<> comparator lets the string_view look up the key without building a
  // std::string.
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  // Setting a name again overwrites its value.
  path_values_[std::move(name)] = std::move(value);
}

void Request::SetContextValue(std::string key, std::string value) {
  context_[std::move(key)] = std::move(value);
}

std::optional<std::string> Request::ContextValue(std::string_view key) const {
  auto it = context_.find(key);
  // nullopt tells an absent key apart from a key set to "".
  if (it == context_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorkel::platform::http
