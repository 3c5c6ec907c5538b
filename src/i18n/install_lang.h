// The install wizard's own language packs (language/<folder>/install.json, flat objects of
// texts), its language choice from the query "lang" and the cookie vk_install_lang, and the
// product agreement under install/ chosen by variant and language and turned into HTML.
// Paths are relative to the working directory, the project root.
//
// Thread-safe: loaded packs are cached for the life of the process under a read-write lock;
// everything else only reads files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::i18n {

using InstallBundle = std::map<std::string, std::string>;

inline constexpr std::string_view kInstallLangCookie = "vk_install_lang";

// The error LoadInstallBundle gives when no pack exists at all ("file does not exist").
const platform::Error& ErrInstallPackNotExist();

// Lower-cased and trimmed; "zh", "zh_cn", "zh-hans" give "zh-cn"; "en-us", "en-gb",
// "en_us" give "en".
std::string InstallLangFolder(std::string_view code);

// The folder of `code` is a plain directory name holding install.json.
bool installLangPackExists(std::string_view code);

// Folders holding a pack, each once, in byte order; empty when ./language cannot be read.
std::vector<std::string> ListInstallLanguages();

// The query "lang", the cookie vk_install_lang, the default locale (each when its pack
// exists), else the first listed language, else "zh-cn". A null request skips the first two.
std::string ResolveInstallLang(const platform::http::Request* request);

// Sets vk_install_lang to the folder of `code` (path "/", one year, SameSite Lax) when a
// response is given and the pack exists.
void SetInstallLangCookie(platform::http::ResponseWriter* response, std::string_view code);

// The JSON object of texts at `path`. Errors: "i18n: read %s: %w", "i18n: json %s: %w".
// The JSON null gives an empty map.
platform::Result<InstallBundle> loadJSONMap(const std::string& path);

// The pack of `code`'s folder, or of the first listed language when that has none; cached
// once loaded. Errors: ErrInstallPackNotExist() or loadJSONMap's.
platform::Result<InstallBundle> LoadInstallBundle(std::string_view code);

// The trimmed text of `key` in `code`'s pack; `fallback` when the pack or text is missing or
// blank.
std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback);

// The agreement file for the variant and language (see install_lang.cpp for the order).
std::string InstallAgreementPath(std::string_view code);

struct ProductAgreement {
  std::string html;                      // "" on a read failure.
  std::string path;                      // The file tried.
  std::optional<platform::Error> error;  // The read error, if any.
};

// The agreement of `code` as HTML, with the path it came from.
ProductAgreement LoadProductAgreementHTML(std::string_view code);

// Markdown-like headings ("# ", "## ", "### ") become h1..h3; text that then holds no
// paragraph or heading tag is escaped into <pre class="product-agreement-pre">.
std::string FormatProductAgreementHTML(std::string_view text);

// Turns heading lines into h1..h3 elements; other lines stay as they are.
std::string convertAgreementMarkdownHeadings(std::string_view text);

// Empties the pack cache. Tests only.
void ResetInstallBundlesForTest();

}  // namespace vorkel::i18n
