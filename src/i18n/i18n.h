// Localisation: the locale catalogs under language/<code>/, which locale a request uses,
// and lookups with the chain current locale -> fallback locale -> the key itself.
//
// A locale is a directory directly under the base directory holding *.json catalog files
// (any depth, extension in any case), each one JSON object of texts. The merged catalog of
// a locale is the union of its files, "common.json" first and the rest in byte order, later
// files overriding earlier ones; each file is also kept as a page catalog under its path
// without the extension ("public/home", and "public_home" as well).
//
// The locale of a request travels in its context values; BindRequest makes it the current
// locale of the calling thread for as long as the returned guard lives (a request runs on
// one thread from start to end). Threads that serve no request translate in the fallback
// locale, which InitLocales takes from the build's default locale.
//
// Thread-safe: the loaded catalogs and the fallback locale sit behind the locale lock and
// are replaced whole; lookups never block on loading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::i18n {

// One entry of the locale switcher. JSON keys: "code", "labelKey", "flag".
struct LocaleOption {
  std::string Code;      // Locale code, e.g. "zh-cn".
  std::string LabelKey;  // "lang_" + Code with "-" as "_", e.g. "lang_zh_cn".
  std::string FlagURL;   // Always empty.
};

// Name of the locale query parameter and of the locale cookie.
inline constexpr std::string_view kLocaleParam = "qk_locale";

// Sets the base directory ("language" until then). A blank directory changes nothing.
void SetLanguageBaseDir(std::string_view directory);
// The base directory the locale catalogs are read from.
std::string LanguageBaseDir();

// Sets the fallback locale from the build's default locale, loads every supported locale
// and publishes them all at once. A locale that fails to load is skipped, unless it is the
// fallback locale, whose error is returned. Errors: "no json in <dir>", "i18n: json <file>:
// <cause>", a read or walk error, "i18n: fallback locale \"<code>\" not loaded". On failure
// the previously loaded catalogs stay in place.
[[nodiscard]] platform::Result<void> InitLocales();

// InitLocales with its error ignored.
void ReloadLocales();

// Codes of the locale directories under the base that hold a catalog, lower-cased and
// sorted; {"zh-cn"} when the base cannot be read, {fallback} when none qualifies.
std::vector<std::string> SupportedLocales();

// One option per supported locale that is loaded, in SupportedLocales order. The folder is
// looked at again at most once a second per thread, and at once after a load.
std::vector<LocaleOption> AvailableLocaleOptions();

// A number that changes whenever the loaded catalogs, the fallback locale or the base
// directory change: what is derived from the catalogs may be kept while it stays.
uint64_t CatalogGeneration();

// The locale `code` names: trimmed and lower-cased; "cn", "zh", "zh-cn", "zh-hans" give
// "zh-cn", "en", "en-us", "en-gb" give "en"; any other plain directory name is kept when
// that directory under the base holds a catalog file (checked on every call). "" otherwise.
std::string NormalizeLocale(std::string_view code);

// Whether a merged catalog is loaded for exactly `code`.
bool LocaleAvailable(std::string_view code);

// The first loaded locale among the first qk_locale query value, the first qk_locale
// cookie and the build's default locale (each through NormalizeLocale), else the fallback
// locale. A null request starts at the default locale. Accept-Language is not consulted.
std::string ResolveLocale(const platform::http::Request* request);

// Adds the qk_locale cookie for `code` (NormalizeLocale, or the fallback locale when that
// is empty): path "/", Max-Age 31536000, SameSite Lax, neither Secure nor HttpOnly.
void SetLocaleCookie(platform::http::ResponseWriter& w, std::string_view code);

// Makes `request` carry `code` as its locale, under a context key of this module's own.
void ContextWithLocale(platform::http::Request& request, std::string_view code);

// The code the request carries, through NormalizeLocale; the fallback locale when there is
// no request, no code, or the code normalises to "".
std::string LocaleFromContext(const platform::http::Request* request);

// Keeps a request bound to the calling thread; on destruction the binding that was there
// before (usually none) comes back. Neither copyable nor movable: it lives in the scope
// that serves the request, which must outlive it.
class [[nodiscard]] RequestBinding {
 public:
  RequestBinding(const RequestBinding&) = delete;
  RequestBinding& operator=(const RequestBinding&) = delete;
  ~RequestBinding();

 private:
  friend RequestBinding BindRequest(const platform::http::Request& request);
  explicit RequestBinding(const platform::http::Request* previous) : previous_(previous) {}
  const platform::http::Request* previous_;
};

// Binds `request` to the calling thread: T and the rest translate in its locale.
RequestBinding BindRequest(const platform::http::Request& request);

// Clears the calling thread's binding.
void UnbindRequest();

// The locale of the request bound to the calling thread, else the fallback locale.
std::string CurrentLocale();

// The text of `key` in the current locale, else in the fallback locale, else `key`.
// Empty texts count as missing.
std::string T(std::string_view key);

// The text of `key` in page catalog `file` (a trailing ".json" is cut) of the current
// locale, then of the fallback locale, else T(key).
std::string Tp(std::string_view file, std::string_view key);

// T and Tp used as formats with Go-style verbs (platform/base/format.h); mistakes such as a
// missing argument render visibly. The List forms take arguments gathered at run time.
std::string TfList(std::string_view key, std::span<const platform::FmtArg> args);
std::string TpfList(std::string_view file, std::string_view key,
                    std::span<const platform::FmtArg> args);

template <typename... Args>
std::string Tf(std::string_view key, const Args&... args) {
  return platform::Sprintf(T(key), args...);
}

template <typename... Args>
std::string Tpf(std::string_view file, std::string_view key, const Args&... args) {
  return platform::Sprintf(Tp(file, key), args...);
}

}  // namespace vorkel::i18n
