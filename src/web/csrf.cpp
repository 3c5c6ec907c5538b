/*
 * NormalizeOrigin and RequestOrigin both reduce to OriginOf, so a claimed Origin or Referer and
 * the request's own scheme and Host are compared in one form. CrossSiteAllowed makes the decision.
 * CrossSiteCheck wraps a handler so that a refused request never reaches it and gets Refuse's 403
 * instead: JSON for API and AJAX requests, an escaped HTML page otherwise.
 */
#include "web/csrf.h"

#include <string>
#include <string_view>
#include <utility>

#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/url/url.h"
#include "web/http_json.h"

namespace vorkel::web {

namespace {

namespace http = platform::http;

std::string OriginOf(std::string scheme, std::string host) {
  scheme = platform::ToLowerASCII(scheme);
  host = platform::ToLowerASCII(host);
  if (host.empty() || (scheme != "http" && scheme != "https")) return "";
  std::string_view default_port = scheme == "https" ? ":443" : ":80";
  // "[::1]:80" and "h:80" drop the default port; a bare IPv6 literal has no port to drop.
  if (host.size() > default_port.size() && host.ends_with(default_port) &&
      (host.front() != '[' || host[host.size() - default_port.size() - 1] == ']')) {
    host.resize(host.size() - default_port.size());
  }
  return scheme + "://" + host;
}

bool IsAjax(const http::Request& r) {
  // Only chooses the form of the refusal: first the path prefixes, then the XMLHttpRequest marker,
  // then any Accept value that mentions application/json.
  if (r.path.starts_with("/api/") || r.path.starts_with("/admin/api/")) return true;
  if (r.header.Get("X-Requested-With") == "XMLHttpRequest") return true;
  return r.header.Get("Accept").find("application/json") != std::string::npos;
}

void Refuse(http::ResponseWriter& w, const http::Request& r) {
  std::string message = i18n::T("csrf.refused");
  if (IsAjax(r)) {
    jsonMsg(w, 403, false, message);
    return;
  }
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&#34;"; break;
      default: escaped += c;
    }
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(403);
  w.Write("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>403</title></head><body><h1>"
          "403</h1><p>" + escaped + "</p><p><a href=\"/\">/</a></p></body></html>\n");
}

}  // namespace

std::string NormalizeOrigin(std::string_view raw) {
  std::string_view trimmed = platform::TrimSpace(raw);
  if (trimmed.empty()) return "";
  auto u = platform::url::Parse(trimmed);
  // A URL that Parse rejects, or one that carries user info, counts as no origin.
  if (!u.ok() || u->user.has_value()) return "";
  return OriginOf(u->scheme, u->host);
}

std::string RequestOrigin(const http::Request& r) {
  // r.host is preferred, and the Host header is only its fallback.
  bool https = r.tls || platform::EqualFold(r.header.Get("X-Forwarded-Proto"), "https");
  std::string host = r.host.empty() ? r.header.Get("Host") : r.host;
  return OriginOf(https ? "https" : "http", host);
}

bool CrossSiteAllowed(const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  // Only requests carrying the session cookie are guarded; without it the request passes.
  if (!r.CookieValue("qk_token").has_value()) return true;
  std::string claimed = r.header.Get("Origin");
  // Referer is used only when Origin is blank after trimming, and a request where both are blank
  // passes.
  if (platform::TrimSpace(claimed).empty()) claimed = r.header.Get("Referer");
  if (platform::TrimSpace(claimed).empty()) return true;
  // "null" (a sandboxed frame, a file page) and anything unreadable name no origin of ours.
  std::string origin = NormalizeOrigin(claimed);
  if (origin.empty()) return false;
  if (origin == RequestOrigin(r)) return true;
  auto cfg = config::GetConfig();
  if (cfg) {
    // The configured site URL goes through the same normalization, so letter case and a default
    // port do not stop a match.
    std::string site = NormalizeOrigin(cfg->Admin.SiteURL);
    if (!site.empty() && origin == site) return true;
  }
  return false;
}

http::Handler CrossSiteCheck(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!CrossSiteAllowed(r)) {
      Refuse(w, r);
      return;
    }
    next(w, r);
  };
}

}  // namespace vorkel::web
