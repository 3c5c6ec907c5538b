/*
 * Fetches the hub's two package offers and turns each reply into a checked record.
 * fetchHubOTAPackage and fetchHubIpgeoPackage make the GET with a body cap and map transport,
 * status and oversize failures to texts. DecodeOTAOffer or DecodeIpgeoEntry then take the body,
 * and both first require a boolean "success" and a string "message" in the envelope. The update
 * offer reads its members leniently through jsonStringField and jsonInt64Field, while the IP
 * database entry goes through the strict getters. Both vet the download address before a package
 * is returned.
 */
#include "hub/packages.h"

#include <cmath>

#include "config/official_hub.h"
#include "hub/download_url.h"
#include "hub/hub_api.h"
#include "hub/ota_files.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/url/url.h"

namespace vorkel::hub {
namespace {

using platform::Error;
using platform::Result;
using platform::json::Value;

std::string TrimCopy(std::string_view s) { return std::string(platform::TrimSpace(s)); }

// The envelope members must have their types, as a strict decoder wants them.
Result<void> CheckEnvelope(const Value& v) {
  if (!v.is_object()) return Error("not an object");
  bool success = false;
  std::string message;
  if (auto r = platform::json::GetBool(v, "success", &success); !r) return r.error();
  if (auto r = platform::json::GetString(v, "message", &message); !r) return r.error();
  return platform::Ok();
}

// Only a boolean true counts: a missing member, the string "true" or the number 1 all read as
// failure.
bool Success(const Value& v) {
  const Value* s = v.FindField("success");
  return s != nullptr && s->kind() == Value::Kind::kBool && s->AsBool();
}

// Each listed member goes through a strict getter, so one member of the wrong type fails the whole
// entry, which DecodeIpgeoEntry reports as "Hub 数据包解析失败".
Result<hubIpgeoPackage> DecodeIpgeoPackage(const Value& v) {
  if (!v.is_object()) return Error("not an object");
  hubIpgeoPackage p;
  for (auto [key, out] : {std::pair{"kind", &p.kind},
                          {"release_date", &p.release_date},
                          {"filename", &p.filename},
                          {"package_url", &p.package_url},
                          {"sha256", &p.sha256},
                          {"title", &p.title}}) {
    if (auto r = platform::json::GetString(v, key, out); !r) return r.error();
  }
  if (auto r = platform::json::GetInt(v, "published_at", &p.published_at); !r) return r.error();
  if (auto r = platform::json::GetInt(v, "size_bytes", &p.size_bytes); !r) return r.error();
  return p;
}

}  // namespace

std::string jsonStringField(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return "";
  const Value* m = object->Find(key);
  if (m == nullptr || m->is_null()) return "";
  // A number such as 12 comes back as its JSON text "12", and an array or object as its encoded
  // JSON.
  if (m->is_string()) return m->AsString();
  return platform::json::Encode(*m);
}

int64_t jsonInt64Field(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return 0;
  const Value* m = object->Find(key);
  if (m == nullptr) return 0;
  switch (m->kind()) {
    case Value::Kind::kInt:
      return m->AsInt();
    case Value::Kind::kUint:
      // A uint above INT64_MAX, such as 2^63, gives 0 rather than a wrapped negative value.
      return m->AsUint() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(m->AsUint())
                                                             : 0;
    case Value::Kind::kDouble: {
      // A plain cast of a double outside the range is undefined.
      double d = std::trunc(m->AsDouble());
      // The negated test also rejects NaN, whose comparisons are all false. 2^63 is just past
      // INT64_MAX and is excluded, while -2^63 is INT64_MIN and allowed; 3.9 truncates to 3 and
      // -3.9 to -3.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
      return static_cast<int64_t>(d);
    }
    default:
      return 0;
  }
}

std::string defaultOTAFilenameFromURL(std::string_view url) {
  auto u = platform::url::Parse(platform::TrimSpace(url));
  if (!u) return "";
  // Only the parsed path is used, so a query string does not end up in the name.
  std::string base = filepathBaseSafe(u->path);
  if (base.empty() || base == ".") return "";
  return base;
}

namespace detail {

Result<hubOTAPackage> DecodeOTAOffer(std::string_view body) {
  const Error invalid("版本接口响应无效");
  auto parsed = platform::json::Parse(body);
  // A body that is not JSON, a mistyped envelope and a success other than true all give the same
  // text.
  if (!parsed || !CheckEnvelope(*parsed) || !Success(*parsed)) return invalid;
  const Value* data = parsed->FindField("data");
  if (data == nullptr || !data->is_object()) return invalid;

  hubOTAPackage p;
  p.URL = TrimCopy(jsonStringField(data, "package_url"));
  if (p.URL.empty()) return Error("当前型号暂无可用升级包");
  std::string filename = TrimCopy(jsonStringField(data, "package_filename"));
  // The digest is trimmed and lowered before its length test, so an upper-case digest with
  // surrounding spaces still passes; only its length is tested here.
  p.SHA256 = platform::ToLowerASCII(platform::TrimSpace(jsonStringField(data, "package_sha256")));
  p.Product = TrimCopy(jsonStringField(data, "package_product"));
  p.Edition = TrimCopy(jsonStringField(data, "package_edition"));
  p.Size = jsonInt64Field(data, "package_size");

  // Product and edition are compared only when present; any other value must match
  // case-insensitively, so "FREE" passes the edition test.
  if (!p.Product.empty() && !platform::EqualFold(p.Product, config::OfficialProductCode())) {
    return Error("升级包产品型号不匹配");
  }
  if (!p.Edition.empty() && !platform::EqualFold(p.Edition, "free")) {
    return Error("升级包功能档不匹配");
  }
  if (p.SHA256.size() != 64) return Error("官方未提供有效的 SHA256");
  // The order of the checks decides which error is shown: a wrong product wins over a bad digest,
  // and a bad name over a bad address. Without package_filename, the name comes from the URL path.
  std::string name = filename.empty() ? defaultOTAFilenameFromURL(p.URL) : filename;
  if (!otaAllowedBasename(name)) return Error("升级包文件名与本机型号不符");
  if (!isAllowedOTAPackageURL(p.URL)) {
    return Error("升级包下载地址无效（须为公网 http/https，禁止内网地址）");
  }
  p.Filename = filepathBaseSafe(name);
  return p;
}

Result<std::optional<hubIpgeoPackage>> DecodeIpgeoEntry(std::string_view body,
                                                        std::string_view kind) {
  auto parsed = platform::json::Parse(body);
  if (!parsed || !CheckEnvelope(*parsed)) return Error("Hub 响应解析失败");
  // Unlike the update offer, a failure reply passes the hub's own trimmed message through, with a
  // fixed text only when that message is blank.
  if (!Success(*parsed)) {
    std::string message;
    (void)platform::json::GetString(*parsed, "message", &message);
    message = TrimCopy(message);
    return Error(message.empty() ? "Hub 返回失败" : message);
  }
  const Value* data = parsed->FindField("data");
  // A missing or null data means the hub has no package: an empty optional, not an error.
  if (data == nullptr || data->is_null()) return std::optional<hubIpgeoPackage>();
  auto decoded = DecodeIpgeoPackage(*data);
  if (!decoded) return Error("Hub 数据包解析失败");
  hubIpgeoPackage p = std::move(*decoded);
  p.kind = platform::ToLower(platform::TrimSpace(p.kind));
  // An entry without kind takes the requested one, so a "v4" lookup whose entry has kind "" is
  // labelled "v4".
  if (p.kind.empty()) p.kind = std::string(kind);
  p.package_url = TrimCopy(p.package_url);
  p.sha256 = platform::ToLowerASCII(platform::TrimSpace(p.sha256));
  p.filename = TrimCopy(p.filename);
  // An entry lacking its URL or digest counts as no package. A present URL that fails the address
  // rule is an error, and the name falls back to the URL only after that check.
  if (p.package_url.empty() || p.sha256.empty()) return std::optional<hubIpgeoPackage>();
  if (!isAllowedOTAPackageURL(p.package_url)) return Error("官方下载地址不安全，已拒绝");
  if (p.filename.empty()) p.filename = defaultOTAFilenameFromURL(p.package_url);
  return std::optional<hubIpgeoPackage>(std::move(p));
}

}  // namespace detail

Result<hubOTAPackage> fetchHubOTAPackage(bool debug) {
  std::string url = hubVersionAPIURL();
  if (debug) platform::Logf("[ota] GET %s", url);
  // failure keeps kTransport unless HubGet sets it, so any failure HubGet does not mark as a body
  // read is reported as a connection error.
  HubGetFailure failure = HubGetFailure::kTransport;
  auto reply = HubGet(url, kOTAPackageTimeout, kOTAOfferBodyCap, &failure);
  if (!reply) {
    if (failure == HubGetFailure::kBodyRead) return Error("读取版本信息失败");
    return platform::Errorf("无法连接官方主站：%v", reply.error());
  }
  if (reply->status != 200) return platform::Errorf("版本接口返回 %d", reply->status);
  // A body over kOTAOfferBodyCap is refused before decoding.
  if (reply->oversize) return Error("版本接口响应无效");
  return detail::DecodeOTAOffer(reply->body);
}

Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(std::string_view kind_in) {
  std::string kind = platform::ToLower(platform::TrimSpace(kind_in));
  // kind is trimmed and lowered first, so " V6 " is accepted as "v6"; anything else is refused
  // before a request is made.
  if (kind != "v4" && kind != "v6") return Error("kind 无效");
  std::string url = officialHubAPIURL("/api/v1/ipgeo", {{"kind", kind}});
  if (url.empty()) return Error("未配置官方 Hub");
  HubGetFailure failure = HubGetFailure::kTransport;
  auto reply = HubGet(url, kIpgeoPackageTimeout, kIpgeoBodyCap, &failure);
  if (!reply) {
    // A body-read failure passes HubGet's own error through unchanged, while a transport failure
    // gets the connection prefix.
    if (failure == HubGetFailure::kBodyRead) return reply.error();
    return platform::Errorf("连接官方 Hub 失败: %v", reply.error());
  }
  if (reply->status != 200) return platform::Errorf("Hub 返回 HTTP %d", reply->status);
  if (reply->oversize) return Error("Hub 响应解析失败");
  return detail::DecodeIpgeoEntry(reply->body, kind);
}

}  // namespace vorkel::hub
