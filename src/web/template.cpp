/*
 * Loads the page templates into one shared set and renders pages from it. ReloadTemplates builds
 * the function map, parses every listed file under the write lock and swaps the new set in. Render
 * copies the current set's pointer under the read lock, fills defaults into the page record, turns
 * the record into a template value and executes the named template. The template functions are
 * small adapters that check their argument count and coerce values to integers, text or format
 * arguments. Several helpers keep thread-local caches that are dropped when a generation counter
 * from i18n or config changes.
 */
#include "web/template.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config_file.h"
#include "config/product.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "monitor/monitor_ref.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "web/asset.h"
#include "web/privacy_mask.h"
#include "web/template_internal.h"

namespace vorkel::web {
namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::tmpl::Func;
using platform::tmpl::FuncMap;
using platform::tmpl::Value;
using Args = std::span<const Value>;

// All files are parsed in this order into one set, so templates may call each other across files.
// Adding a page template means adding its file here.
constexpr const char* kTemplateFiles[] = {
    "public/header.html",
    "public/footer.html",
    "public/logout_confirm_modal.html",
    "public/nav_user_dropdown.html",
    "public/privacy_mask.html",
    "public/home.html",
    "public/login.html",
    "public/register.html",
    "public/404.html",
    "public/share_monitor.html",
    "public/share_unlock.html",
    "public/help_dingtalk.html",
    "public/site_page.html",
    "user/layout.html",
    "user/monitors.html",
    "user/monitor_form.html",
    "user/monitor_detail.html",
    "user/alert_settings.html",
    "user/profile.html",
    "user/password.html",
    "admin/layout.html",
    "admin/site_logo.html",
    "admin/nav_user_bar.html",
    "admin/dashboard.html",
    "admin/users.html",
    "admin/monitors.html",
    "admin/check_logs.html",
    "admin/check_log_tables.html",
    "admin/settings_system.html",
    "admin/settings_monitor.html",
    "admin/settings_mail.html",
    "admin/settings_dingtalk.html",
    "admin/site_embed.html",
    "admin/site_pages.html",
    "admin/announcements.html",
    "admin/software_upgrade.html",
    "admin/ipgeo_upgrade.html",
    "admin/product_agreement.html",
    "public/announcements_list.html",
    "public/announcement_detail.html",
};

// Guards the current set. Readers hold it only to copy the reference; ReloadTemplates
// holds it for writing while it parses and swaps.
std::shared_mutex g_set_mu;
std::shared_ptr<const platform::tmpl::Set> g_set;  // Empty until the first good load.

// The shared_ptr copy keeps the set alive after the lock is released, even if a reload swaps in a
// new one during execution.
std::shared_ptr<const platform::tmpl::Set> CurrentSet() {
  std::shared_lock lock(g_set_mu);
  return g_set;
}

Result<void> WantArgs(std::string_view name, Args args, size_t n) {
  if (args.size() == n) return platform::Ok();
  // Example: "asset" called with two values fails with "wrong number of args for asset: want 1 got
  // 2".
  return Errorf("wrong number of args for %s: want %d got %d", name, n, args.size());
}

// Text of a value passed where a text is expected.
std::string TextOf(const Value& v) { return v.is_stringlike() ? v.text() : v.ToString(); }

// Format arguments for Tf/Tpf; strings are views into `keep` or into the values.
std::vector<platform::FmtArg> FmtArgs(Args args, std::vector<std::string>* keep) {
  // The reserve matters: at most one string is pushed per argument, so `keep` never reallocates.
  // Reallocation would move short strings and leave earlier views dangling.
  keep->reserve(args.size());
  std::vector<platform::FmtArg> out;
  for (const Value& v : args) {
    switch (v.kind()) {
      case Value::Kind::kNull: out.emplace_back(nullptr); break;
      case Value::Kind::kBool: out.emplace_back(v.boolean()); break;
      case Value::Kind::kInt: out.emplace_back(v.integer()); break;
      case Value::Kind::kDouble: out.emplace_back(v.real()); break;
      case Value::Kind::kText:
      case Value::Kind::kSafeHTML:
      // These views point into the argument values, so the arguments must outlive the returned
      // list.
      case Value::Kind::kSafeScript: out.emplace_back(std::string_view(v.text())); break;
      default:
        keep->push_back(v.ToString());
        out.emplace_back(std::string_view(keep->back()));
    }
  }
  return out;
}

// Reads a leading decimal integer after blanks; 0 when none or out of range.
int64_t ParseLeadingInt(std::string_view s) {
  // Example: "  -12abc" gives -12, and "abc" or a lone "-" gives 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  uint64_t mag = 0;
  // A negative number may reach magnitude 2^63, which is INT64_MIN; a positive one stops at
  // 2^63-1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // This is the overflow test for mag*10+d > limit, written so that it cannot itself overflow.
    // "9223372036854775808" returns 0, while the same digits with "-" return INT64_MIN.
    if (mag > (limit - d) / 10) return 0;
    mag = mag * 10 + d;
  }
  if (i == start) return 0;
  if (neg) return mag == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

std::string unixTimeTpl(const Value& v) {
  int64_t t = detail::coerceUnix(v);
  // Zero and negative times print "-", so unset timestamps show a dash. Otherwise the time is
  // formatted in the server's local zone.
  if (t <= 0) return "-";
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return "-";
  return platform::Sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min);
}

Result<Value> tplDict(Args args) {
  // The arguments are key/value pairs. With a repeated key the later value wins through
  // insert_or_assign.
  if (args.size() % 2 != 0) return Error("dict: even args required");
  Value::Map m;
  for (size_t i = 0; i < args.size(); i += 2) {
    // Only plain text keys are accepted; safe HTML or numbers fail even if they look like text.
    if (args[i].kind() != Value::Kind::kText) return Error("dict: key must be string");
    m.insert_or_assign(args[i].text(), args[i + 1]);
  }
  return Value(std::move(m));
}

std::string userAvatarLetter(std::string_view name) {
  // Only ASCII a-z are upper-cased. Other first characters, such as "é", are returned unchanged as
  // one character.
  if (name.empty()) return "?";
  size_t n = 0;
  char32_t r = platform::DecodeRune(name, &n);
  if (r >= 'a' && r <= 'z') r = r - 'a' + 'A';
  std::string out;
  platform::AppendRune(&out, r);
  return out;
}

Value jsStringLiteral(const Value& v) {
  // Null becomes an empty string. Plain text is used as is, and every other kind, safe HTML
  // included, is converted to text first. The result is always a quoted JS string, and "\"\"" is
  // used if encoding fails.
  std::string text = v.is_null() ? "" : v.kind() == Value::Kind::kText ? v.text() : v.ToString();
  auto json = platform::tmpl::ToJSON(Value(std::move(text)));
  return Value::SafeScript(json.ok() ? *json : "\"\"");
}

// The value is encoded as JSON and marked safe for scripts; an encoding failure emits null.
Value jsonLiteral(const Value& v) {
  auto json = platform::tmpl::ToJSON(v);
  return Value::SafeScript(json.ok() ? *json : "null");
}

// Transparent hashing lets the cache be searched with a string_view key without building a
// std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextValues = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// T as templates call it. A page translates dozens of keys, the same on every page: each
// thread keeps the texts it looked up, per locale, while the catalogs stay the ones loaded.
// Only keys a catalog holds are kept, so the cache is bounded by the catalogs.
Value templateT(const Value& arg) {
  std::string converted;
  // `converted` owns the text when the argument is not a string, keeping `key` valid for the whole
  // call.
  std::string_view key =
      arg.is_stringlike() ? std::string_view(arg.text()) : (converted = arg.ToString());
  // The site name comes from config on every call and is never cached, so renaming the site shows
  // at once.
  if (key == "site_name") return Value(config::AppSiteName());
  thread_local uint64_t generation = 0;
  thread_local std::map<std::string, TextValues, std::less<>> by_locale;
  const uint64_t current = i18n::CatalogGeneration();
  // A new catalog generation drops the cached texts for every locale of this thread.
  if (generation != current) {
    by_locale.clear();
    generation = current;
  }
  // The first lookup for a locale creates its empty map.
  TextValues& texts = by_locale[i18n::CurrentLocale()];
  if (auto it = texts.find(key); it != texts.end()) return it->second;
  std::string text = i18n::T(key);
  // A result equal to the key counts as an untranslated key. It is not cached, which keeps the
  // cache bounded and lets a later catalog entry be picked up.
  if (text == key) return Value(std::move(text));
  return texts.emplace(std::string(key), Value(std::move(text))).first->second;
}

// Monitor display labels of the monitoring engine, kept here until that module lands.
std::string FormatInterval(int64_t sec) {
  // Examples: 7200 gives 2 hours, 120 gives 2 minutes, 90 stays 90 seconds, and 0 gives 0 seconds.
  if (sec >= 3600 && sec % 3600 == 0) return platform::Sprintf("%d 小时", sec / 3600);
  if (sec >= 60 && sec % 60 == 0) return platform::Sprintf("%d 分钟", sec / 60);
  return platform::Sprintf("%d 秒", sec);
}
std::string StateLabel(int64_t state) {
  // Only 1 and 2 are known states; every other value, 0 included, gets the unknown label and the
  // grey badge.
  return state == 1 ? "正常" : state == 2 ? "异常" : "未知";
}
std::string StateBadgeClass(int64_t state) {
  return state == 1 ? "success" : state == 2 ? "danger" : "secondary";
}
std::string ErrorTypeLabel(const std::string& type) {
  // The lookup key uses the trimmed type. When there is no translation the raw type is shown, or
  // "-" when it is empty.
  std::string key = "err_type_" + std::string(platform::TrimSpace(type));
  std::string text = i18n::T(key);
  if (text != key) return text;
  return type.empty() ? "-" : type;
}
std::string monitorRefTpl(const Value& v) {
  // Ids of zero or below, including unparsable text, give an empty reference.
  int64_t id = detail::coerceUnix(v);
  return id > 0 ? monitor::MonitorRefFromID(id) : "";
}

template <typename F>
Func Unary(std::string name, F f) {
  // The name is captured only for the argument-count error message.
  return [name = std::move(name), f = std::move(f)](Args args) -> Result<Value> {
    if (auto ok = WantArgs(name, args, 1); !ok.ok()) return ok.error();
    return f(args[0]);
  };
}

template <typename F>
Func Nullary(std::string name, F f) {
  return [name = std::move(name), f = std::move(f)](Args args) -> Result<Value> {
    if (auto ok = WantArgs(name, args, 0); !ok.ok()) return ok.error();
    // The no-argument function's result is wrapped as a template value.
    return Value(f());
  };
}

}  // namespace

namespace detail {

std::vector<std::string> templatePaths() {
  // Without a project root the paths are relative, such as "template/default/public/home.html".
  std::string root = config::ProjectRoot();
  std::vector<std::string> paths;
  for (const char* file : kTemplateFiles) {
    std::string rel = std::string("template/default/") + file;
    paths.push_back(root.empty() ? rel : platform::fs::Join(root, rel));
  }
  return paths;
}

int64_t coerceUnix(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return 0;
    case Value::Kind::kInt: return v.integer();
    case Value::Kind::kDouble: {
      // Truncates toward zero: 1.9 gives 1 and -1.9 gives -1.
      double d = std::trunc(v.real());
      // Out-of-range doubles have no integer value; count them as no time.
      if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        return 0;
      }
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kText:
    case Value::Kind::kSafeHTML:
    // Text is read by ParseLeadingInt, so "42s" counts as 42.
    case Value::Kind::kSafeScript: return ParseLeadingInt(v.text());
    default: return ParseLeadingInt(v.ToString());
  }
}

FuncMap BuildTemplateFuncMap() {
  FuncMap f;
  f["asset"] = Unary("asset", [](const Value& v) { return Value(AssetURL(TextOf(v))); });
  f["T"] = Unary("T", templateT);
  f["Tf"] = [](Args args) -> Result<Value> {
    // Tf needs a key; the remaining arguments are format arguments.
    if (args.empty()) return Error("wrong number of args for Tf: want at least 1 got 0");
    std::vector<std::string> keep;
    // `keep` must live until TfList returns, because `fa` may view into it.
    auto fa = FmtArgs(args.subspan(1), &keep);
    return Value(i18n::TfList(TextOf(args[0]), fa));
  };
  f["Tp"] = [](Args args) -> Result<Value> {
    if (auto ok = WantArgs("Tp", args, 2); !ok.ok()) return ok.error();
    return Value(i18n::Tp(TextOf(args[0]), TextOf(args[1])));
  };
  f["Tpf"] = [](Args args) -> Result<Value> {
    if (args.size() < 2) {
      return Errorf("wrong number of args for Tpf: want at least 2 got %d", args.size());
    }
    std::vector<std::string> keep;
    auto fa = FmtArgs(args.subspan(2), &keep);
    return Value(i18n::TpfList(TextOf(args[0]), TextOf(args[1]), fa));
  };
  f["jsString"] = Unary("jsString", jsStringLiteral);
  f["jsStringLiteral"] = Unary("jsStringLiteral", jsStringLiteral);
  f["json"] = Unary("json", jsonLiteral);
  f["unixTime"] = Unary("unixTime", [](const Value& v) { return Value(unixTimeTpl(v)); });
  f["dict"] = [](Args args) { return tplDict(args); };
  f["add"] = [](Args args) -> Result<Value> {
    if (auto ok = WantArgs("add", args, 2); !ok.ok()) return ok.error();
    // Wrapping addition: template counters never get near the limit, and it must not trap.
    return Value(static_cast<int64_t>(static_cast<uint64_t>(coerceUnix(args[0])) +
                                      static_cast<uint64_t>(coerceUnix(args[1]))));
  };
  f["asInt"] = Unary("asInt", [](const Value& v) { return Value(coerceUnix(v)); });
  f["userAvatarLetter"] = Unary(
      "userAvatarLetter", [](const Value& v) { return Value(userAvatarLetter(TextOf(v))); });
  f["privacy"] = [](Args args) -> Result<Value> {
    if (auto ok = WantArgs("privacy", args, 2); !ok.ok()) return ok.error();
    // The result is marked safe HTML, so the template inserts it without escaping.
    return Value::SafeHTML(PrivacyHTML(TextOf(args[0]), privacyString(args[1])));
  };
  f["maskEmail"] =
      Unary("maskEmail", [](const Value& v) { return Value(MaskEmail(privacyString(v))); });
  f["maskUsername"] = Unary(
      "maskUsername", [](const Value& v) { return Value(MaskUsername(privacyString(v))); });
  f["maskText"] =
      Unary("maskText", [](const Value& v) { return Value(MaskText(privacyString(v))); });
  f["maskURL"] =
      Unary("maskURL", [](const Value& v) { return Value(MaskDisplayURL(privacyString(v))); });
  f["maskIP"] = Unary("maskIP", [](const Value& v) { return Value(MaskIP(privacyString(v))); });
  f["formatInterval"] = Unary(
      "formatInterval", [](const Value& v) { return Value(FormatInterval(coerceUnix(v))); });
  f["stateLabel"] =
      Unary("stateLabel", [](const Value& v) { return Value(StateLabel(coerceUnix(v))); });
  f["stateBadge"] =
      Unary("stateBadge", [](const Value& v) { return Value(StateBadgeClass(coerceUnix(v))); });
  f["errorTypeLabel"] = Unary(
      "errorTypeLabel", [](const Value& v) { return Value(ErrorTypeLabel(TextOf(v))); });
  f["monitorRef"] = Unary("monitorRef", [](const Value& v) { return Value(monitorRefTpl(v)); });
  f["imGuideURL"] = Nullary("imGuideURL", config::IMConfigGuideURL);
  f["imGuideLabel"] = Nullary("imGuideLabel", config::IMConfigGuideLabel);
  return f;
}

const ProductTexts& productTexts() {
  // Each thread caches the product texts and refreshes them all when the build-settings generation
  // changes. The returned reference stays valid for the thread's lifetime.
  thread_local uint64_t generation = 0;
  thread_local ProductTexts texts;
  const uint64_t current = config::BuildSettingsGeneration();
  if (generation != current) {
    texts.Version = config::GetBuildSettings().BuildVersion;
    texts.ProductName = config::GetProductDisplayName();
    texts.ProductCode = config::GetProductCode();
    texts.BrandTeam = config::GetBrandTeam();
    texts.BrandURL = config::GetOfficialLinkURL();
    texts.ProductDetailURL = config::GetProductDetailURL();
    texts.BrandHost = config::GetBrandHost();
    texts.GeneratorMeta = config::GetGeneratorMeta();
    texts.CopyrightMeta = config::GetCopyrightMeta("");
    generation = current;
  }
  return texts;
}

void ResetTemplatesForTest() {
  // Clearing the set makes the next Render load the templates again.
  std::unique_lock lock(g_set_mu);
  g_set.reset();
}

}  // namespace detail

Result<void> ReloadTemplates() {
  // The paths and the function map are built before the lock is taken, so the lock covers only the
  // parse and the swap.
  std::vector<std::string> paths = detail::templatePaths();
  FuncMap funcs = detail::BuildTemplateFuncMap();
  // Readers wait on this lock while parsing runs, and concurrent reloads take turns.
  std::unique_lock lock(g_set_mu);
  platform::tmpl::SetBuilder builder(std::move(funcs));
  for (const std::string& path : paths) {
    // Any parse error returns before the swap, leaving the current set, or none, in place.
    if (auto r = builder.ParseFile(path); !r.ok()) return r.error();
  }
  auto set = builder.Build();
  if (!set.ok()) return set.error();
  // Renders still holding the old set keep it alive until they finish.
  g_set = std::move(*set);
  return platform::Ok();
}

Result<std::string> Render(std::string_view name, web::TemplateData data) {
  std::shared_ptr<const config::Config> cfg = config::GetConfig();
  if (cfg && cfg->App.Debug) {
    (void)ReloadTemplates();
    i18n::ReloadLocales();
  }
  std::shared_ptr<const platform::tmpl::Set> set = CurrentSet();
  // The first render loads the set. Two racing first renders may both load it, and the later swap
  // wins.
  if (!set) {
    if (auto r = ReloadTemplates(); !r.ok()) return r.error();
    set = CurrentSet();
  }

  if (data.Year == 0) {
    time_t now = time(nullptr);
    struct tm tm {};
    // If the local time cannot be read, Year stays 0.
    if (localtime_r(&now, &tm) != nullptr) data.Year = tm.tm_year + 1900;
  }
  const detail::ProductTexts& product = detail::productTexts();
  // Version is always overwritten, unlike the other fields, which a handler may preset.
  data.Version = product.Version;
  if (data.ProductName.empty()) data.ProductName = product.ProductName;
  if (data.ProductCode.empty()) data.ProductCode = product.ProductCode;
  if (data.BrandTeam.empty()) data.BrandTeam = product.BrandTeam;
  if (data.BrandURL.empty()) data.BrandURL = product.BrandURL;
  if (data.BrandHost.empty()) data.BrandHost = product.BrandHost;
  if (data.GeneratorMeta.empty()) data.GeneratorMeta = product.GeneratorMeta;
  if (data.CopyrightMeta.empty()) data.CopyrightMeta = product.CopyrightMeta;
  if (data.SiteName.empty() && cfg) data.SiteName = cfg->App.Name;

  // The lambda ends the local page value's life before releasePageValue runs. Otherwise the map's
  // use count would still be above one, and its entries would not be emptied.
  Result<std::string> out = [&] {
    Value page = web::ToTemplateValue(std::move(data));
    return set->Execute(name, page);
  }();
  detail::releasePageValue();
  return out;
}

}  // namespace vorkel::web
