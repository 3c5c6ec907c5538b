// The JSON forms of the configuration records: keys in record order, "omitted" keys left out
// when empty, optional flags as null or absent.
#include <limits>

#include "config/config_internal.h"
#include "platform/base/text.h"

namespace vorkel::config::detail {
namespace {

namespace json = platform::json;
using json::Value;

// Go writes a nil list as null; an empty list here is always the nil one.
Value StringList(const std::vector<std::string>& items) {
  return items.empty() ? Value() : Value::StringArray(items);
}

// Follows the same rule as StringList: an empty vector encodes as null, and GetIntList reads null
// back as an empty vector, so the round trip holds. A non-empty list keeps its element order.
Value IntList(const std::vector<int64_t>& items) {
  if (items.empty()) return Value();
  Value list = Value::Array();
  for (int64_t v : items) list.Append(v);
  return list;
}

// A set optional becomes its bool, and an unset one becomes null, so the key is still written.
// Compare SetUnlessAbsent, which leaves the key out entirely.
Value OptionalBool(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }

// The SetUnless helpers carry the omit-when-empty rule. The key is added only when the value
// differs from its zero form, so "", 0, false or an unset optional adds no key. A decoder that
// finds no key leaves the field as the record had it, so omitted keys round-trip only when the
// record's default is that zero form.
void SetUnlessEmpty(Value& obj, std::string_view key, const std::string& v) {
  if (!v.empty()) obj.Set(key, v);
}
void SetUnlessZero(Value& obj, std::string_view key, int64_t v) {
  if (v != 0) obj.Set(key, v);
}
void SetUnlessFalse(Value& obj, std::string_view key, bool v) {
  if (v) obj.Set(key, v);
}
void SetUnlessAbsent(Value& obj, std::string_view key, const std::optional<bool>& v) {
  if (v) obj.Set(key, *v);
}

Value EncodeServer(const ServerConfig& s) {
  // Both keys are always written, even when empty or zero.
  return Value::Object().Set("host", s.Host).Set("port", s.Port);
}

// Every key is written even when empty or zero, except io_timeout_seconds, which is left out at 0.
Value EncodeDatabase(const DatabaseConfig& d) {
  Value v = Value::Object();
  v.Set("host", d.Host).Set("port", d.Port).Set("user", d.User).Set("password", d.Password);
  v.Set("database", d.Database).Set("charset", d.Charset).Set("collation", d.Collation);
  v.Set("max_open_conns", d.MaxOpenConns).Set("max_idle_conns", d.MaxIdleConns);
  if (d.IOTimeoutSeconds != 0) v.Set("io_timeout_seconds", d.IOTimeoutSeconds);
  return v;
}

// Keys follow the record's field order. name and debug always appear, and register_enabled always
// appears but may be null. footer_show_dev_version is dropped when unset, and every other key is
// dropped at its zero value.
Value EncodeApp(const AppConfig& a) {
  Value v = Value::Object();
  v.Set("name", a.Name);
  SetUnlessEmpty(v, "logo_type", a.LogoType);
  SetUnlessEmpty(v, "logo", a.Logo);
  SetUnlessEmpty(v, "logo_icon", a.LogoIcon);
  SetUnlessEmpty(v, "logo_icon_color", a.LogoIconColor);
  SetUnlessEmpty(v, "logo_icon_shape", a.LogoIconShape);
  SetUnlessZero(v, "logo_icon_size", a.LogoIconSize);
  SetUnlessZero(v, "logo_font_size", a.LogoFontSize);
  SetUnlessEmpty(v, "logo_text_color", a.LogoTextColor);
  SetUnlessEmpty(v, "keywords", a.Keywords);
  SetUnlessEmpty(v, "description", a.Description);
  v.Set("debug", a.Debug);
  v.Set("register_enabled", OptionalBool(a.RegisterEnabled));
  SetUnlessAbsent(v, "footer_show_dev_version", a.FooterShowDevVersion);
  SetUnlessEmpty(v, "item_url_secret", a.ItemURLSecret);
  SetUnlessFalse(v, "trust_forwarded_host", a.TrustForwardedHost);
  return v;
}

Value EncodeAdmin(const AdminConfig& a) {
  return Value::Object().Set("username", a.Username).Set("site_url", a.SiteURL);
}

// enabled and the six credential and endpoint strings always appear. The four local login and
// register flags appear only when set, so an unset flag and an explicit false stay distinguishable
// in the output.
Value EncodeOAuth2(const OAuth2Config& o) {
  Value v = Value::Object();
  v.Set("enabled", o.Enabled);
  SetUnlessEmpty(v, "provider", o.Provider);
  v.Set("client_id", o.ClientID).Set("client_secret", o.ClientSecret);
  v.Set("authorize_url", o.AuthorizeURL).Set("token_url", o.TokenURL);
  v.Set("userinfo_url", o.UserinfoURL).Set("redirect_uri", o.RedirectURI);
  SetUnlessEmpty(v, "scopes", o.Scopes);
  SetUnlessEmpty(v, "logout_url", o.LogoutURL);
  SetUnlessAbsent(v, "disable_local_login", o.DisableLocalLogin);
  SetUnlessAbsent(v, "enable_local_login", o.EnableLocalLogin);
  SetUnlessAbsent(v, "disable_local_register", o.DisableLocalRegister);
  SetUnlessAbsent(v, "enable_local_register", o.EnableLocalRegister);
  SetUnlessFalse(v, "cookie_secure", o.CookieSecure);
  SetUnlessFalse(v, "trust_email_link", o.TrustEmailLink);
  SetUnlessEmpty(v, "session_embed_url", o.SessionEmbedURL);
  return v;
}

Value EncodeIPGeo(const IPGeoConfig& g) {
  return Value::Object().Set("v4_xdb_path", g.V4XdbPath).Set("v6_xdb_path", g.V6XdbPath);
}

// This record has no omitted keys; every field is written as it stands.
Value EncodeMail(const MailConfig& m) {
  Value v = Value::Object();
  v.Set("enable", m.Enable).Set("smtp_host", m.SmtpHost).Set("smtp_port", m.SmtpPort);
  v.Set("smtp_user", m.SmtpUser).Set("smtp_pass", m.SmtpPass).Set("from_email", m.FromEmail);
  v.Set("from_name", m.FromName).Set("alert_email", m.AlertEmail);
  v.Set("daily_limit_alert", m.DailyLimitAlert);
  return v;
}

Value EncodeDingTalk(const DingTalkConfig& d) {
  Value v = Value::Object();
  v.Set("enabled", d.Enabled).Set("allow_insecure_webhook", d.AllowInsecureWebhook);
  // Goes through StringList, so an empty allowlist is written as null rather than [].
  v.Set("webhook_host_allowlist", StringList(d.WebhookHostAllowlist));
  v.Set("daily_limit_alert", d.DailyLimitAlert).Set("message_format", d.MessageFormat);
  v.Set("at_all_on_down", d.AtAllOnDown).Set("timeout_sec", d.TimeoutSec);
  v.Set("aggregate_window_sec", d.AggregateWindowSec);
  return v;
}

Value EncodeMonitor(const MonitorConfig& m) {
  Value v = Value::Object();
  v.Set("worker_enabled", m.WorkerEnabled).Set("default_interval_sec", m.DefaultIntervalSec);
  v.Set("min_interval_sec", m.MinIntervalSec).Set("default_timeout_sec", m.DefaultTimeoutSec);
  v.Set("max_monitors_per_user", m.MaxMonitorsPerUser);
  v.Set("log_retention_days", m.LogRetentionDays).Set("alert_cooldown_sec", m.AlertCooldownSec);
  // This is the record's only list; an empty one is written as null.
  v.Set("alert_reminder_intervals_sec", IntList(m.AlertReminderIntervalsSec));
  v.Set("alert_max_down_mails", m.AlertMaxDownMails).Set("user_agent", m.UserAgent);
  v.Set("scheduler_tick_sec", m.SchedulerTickSec).Set("batch_size", m.BatchSize);
  v.Set("max_concurrent_probes", m.MaxConcurrentProbes);
  return v;
}

Value EncodeProbeAgent(const ProbeAgentConfig& p) {
  Value v = Value::Object();
  v.Set("enabled", p.Enabled).Set("agent_secret", p.AgentSecret);
  v.Set("default_node_id", p.DefaultNodeID).Set("task_batch_size", p.TaskBatchSize);
  v.Set("node_offline_sec", p.NodeOfflineSec);
  return v;
}

// Reads a list of integers the way Go fills an []int64: null clears it, a non-list or a
// non-integer element is an error.
Result<void> GetIntList(const Value& obj, std::string_view key, std::vector<int64_t>* out) {
  // A root that is not an object is treated like a missing key. A missing key returns Ok without
  // touching *out, so whatever list the record already held survives.
  const Value* v = obj.is_object() ? obj.FindField(key) : nullptr;
  if (v == nullptr) return platform::Ok();
  if (v->is_null()) {
    out->clear();
    return platform::Ok();
  }
  auto type_error = [&](std::string_view what) {
    return platform::Errorf("json: cannot unmarshal %s into field %q of type []int64", what, key);
  };
  // An object reports "object", and any other non-array, such as a string, number or bool, reports
  // "value". So "alert_reminder_intervals_sec": "5" fails with the "value" wording and the quoted
  // key.
  if (!v->is_array()) return type_error(v->is_object() ? "object" : "value");
  // Elements are collected into a temporary so that a failure partway leaves *out as it was. For
  // example, [60, "x"] fails at the second element and keeps the old list.
  std::vector<int64_t> items;
  for (const Value& item : v->items()) {
    if (item.kind() != Value::Kind::kInt) return type_error("value");
    items.push_back(item.AsInt());
  }
  *out = std::move(items);
  return platform::Ok();
}

// Runs each reader in turn and stops at the first error.
#define VORKEL_TRY(expr)                  \
  do {                                    \
    auto vorkel_try_result = (expr);      \
    if (!vorkel_try_result.ok()) return vorkel_try_result.error(); \
  } while (0)

// Each Decode function runs its readers in key order and returns at the first failure. Fields read
// before the failing key have already been written into the record.
Result<void> DecodeServer(const Value& v, ServerConfig* s) {
  VORKEL_TRY(json::GetString(v, "host", &s->Host));
  VORKEL_TRY(json::GetInt(v, "port", &s->Port));
  return platform::Ok();
}

Result<void> DecodeDatabase(const Value& v, DatabaseConfig* d) {
  VORKEL_TRY(json::GetString(v, "host", &d->Host));
  // The database port is read with GetString, while the server section reads its port with GetInt.
  VORKEL_TRY(json::GetString(v, "port", &d->Port));
  VORKEL_TRY(json::GetString(v, "user", &d->User));
  VORKEL_TRY(json::GetString(v, "password", &d->Password));
  VORKEL_TRY(json::GetString(v, "database", &d->Database));
  VORKEL_TRY(json::GetString(v, "charset", &d->Charset));
  VORKEL_TRY(json::GetString(v, "collation", &d->Collation));
  VORKEL_TRY(json::GetInt(v, "max_open_conns", &d->MaxOpenConns));
  VORKEL_TRY(json::GetInt(v, "max_idle_conns", &d->MaxIdleConns));
  VORKEL_TRY(json::GetInt(v, "io_timeout_seconds", &d->IOTimeoutSeconds));
  return platform::Ok();
}

Result<void> DecodeApp(const Value& v, AppConfig* a) {
  VORKEL_TRY(json::GetString(v, "name", &a->Name));
  VORKEL_TRY(json::GetString(v, "logo_type", &a->LogoType));
  VORKEL_TRY(json::GetString(v, "logo", &a->Logo));
  VORKEL_TRY(json::GetString(v, "logo_icon", &a->LogoIcon));
  VORKEL_TRY(json::GetString(v, "logo_icon_color", &a->LogoIconColor));
  VORKEL_TRY(json::GetString(v, "logo_icon_shape", &a->LogoIconShape));
  VORKEL_TRY(json::GetInt(v, "logo_icon_size", &a->LogoIconSize));
  VORKEL_TRY(json::GetInt(v, "logo_font_size", &a->LogoFontSize));
  VORKEL_TRY(json::GetString(v, "logo_text_color", &a->LogoTextColor));
  VORKEL_TRY(json::GetString(v, "keywords", &a->Keywords));
  VORKEL_TRY(json::GetString(v, "description", &a->Description));
  VORKEL_TRY(json::GetBool(v, "debug", &a->Debug));
  // Read into optionals, matching the encoder, which writes these two as null or leaves them out
  // when unset.
  VORKEL_TRY(json::GetOptionalBool(v, "register_enabled", &a->RegisterEnabled));
  VORKEL_TRY(json::GetOptionalBool(v, "footer_show_dev_version", &a->FooterShowDevVersion));
  VORKEL_TRY(json::GetString(v, "item_url_secret", &a->ItemURLSecret));
  VORKEL_TRY(json::GetBool(v, "trust_forwarded_host", &a->TrustForwardedHost));
  return platform::Ok();
}

Result<void> DecodeAdmin(const Value& v, AdminConfig* a) {
  VORKEL_TRY(json::GetString(v, "username", &a->Username));
  VORKEL_TRY(json::GetString(v, "site_url", &a->SiteURL));
  return platform::Ok();
}

Result<void> DecodeOAuth2(const Value& v, OAuth2Config* o) {
  VORKEL_TRY(json::GetBool(v, "enabled", &o->Enabled));
  VORKEL_TRY(json::GetString(v, "provider", &o->Provider));
  VORKEL_TRY(json::GetString(v, "client_id", &o->ClientID));
  VORKEL_TRY(json::GetString(v, "client_secret", &o->ClientSecret));
  VORKEL_TRY(json::GetString(v, "authorize_url", &o->AuthorizeURL));
  VORKEL_TRY(json::GetString(v, "token_url", &o->TokenURL));
  VORKEL_TRY(json::GetString(v, "userinfo_url", &o->UserinfoURL));
  VORKEL_TRY(json::GetString(v, "redirect_uri", &o->RedirectURI));
  VORKEL_TRY(json::GetString(v, "scopes", &o->Scopes));
  VORKEL_TRY(json::GetString(v, "logout_url", &o->LogoutURL));
  // The disable_ and enable_ form of each local flag are read independently; nothing here
  // reconciles a file that sets both.
  VORKEL_TRY(json::GetOptionalBool(v, "disable_local_login", &o->DisableLocalLogin));
  VORKEL_TRY(json::GetOptionalBool(v, "enable_local_login", &o->EnableLocalLogin));
  VORKEL_TRY(json::GetOptionalBool(v, "disable_local_register", &o->DisableLocalRegister));
  VORKEL_TRY(json::GetOptionalBool(v, "enable_local_register", &o->EnableLocalRegister));
  VORKEL_TRY(json::GetBool(v, "cookie_secure", &o->CookieSecure));
  VORKEL_TRY(json::GetBool(v, "trust_email_link", &o->TrustEmailLink));
  VORKEL_TRY(json::GetString(v, "session_embed_url", &o->SessionEmbedURL));
  return platform::Ok();
}

Result<void> DecodeIPGeo(const Value& v, IPGeoConfig* g) {
  VORKEL_TRY(json::GetString(v, "v4_xdb_path", &g->V4XdbPath));
  VORKEL_TRY(json::GetString(v, "v6_xdb_path", &g->V6XdbPath));
  return platform::Ok();
}

Result<void> DecodeMail(const Value& v, MailConfig* m) {
  VORKEL_TRY(json::GetBool(v, "enable", &m->Enable));
  VORKEL_TRY(json::GetString(v, "smtp_host", &m->SmtpHost));
  VORKEL_TRY(json::GetInt(v, "smtp_port", &m->SmtpPort));
  VORKEL_TRY(json::GetString(v, "smtp_user", &m->SmtpUser));
  VORKEL_TRY(json::GetString(v, "smtp_pass", &m->SmtpPass));
  VORKEL_TRY(json::GetString(v, "from_email", &m->FromEmail));
  VORKEL_TRY(json::GetString(v, "from_name", &m->FromName));
  VORKEL_TRY(json::GetString(v, "alert_email", &m->AlertEmail));
  VORKEL_TRY(json::GetInt(v, "daily_limit_alert", &m->DailyLimitAlert));
  return platform::Ok();
}

Result<void> DecodeDingTalk(const Value& v, DingTalkConfig* d) {
  VORKEL_TRY(json::GetBool(v, "enabled", &d->Enabled));
  VORKEL_TRY(json::GetBool(v, "allow_insecure_webhook", &d->AllowInsecureWebhook));
  // Uses the platform's string-list reader, while the monitor section's integer list goes through
  // the local GetIntList.
  VORKEL_TRY(json::GetStringList(v, "webhook_host_allowlist", &d->WebhookHostAllowlist));
  VORKEL_TRY(json::GetInt(v, "daily_limit_alert", &d->DailyLimitAlert));
  VORKEL_TRY(json::GetString(v, "message_format", &d->MessageFormat));
  VORKEL_TRY(json::GetBool(v, "at_all_on_down", &d->AtAllOnDown));
  VORKEL_TRY(json::GetInt(v, "timeout_sec", &d->TimeoutSec));
  VORKEL_TRY(json::GetInt(v, "aggregate_window_sec", &d->AggregateWindowSec));
  return platform::Ok();
}

Result<void> DecodeMonitor(const Value& v, MonitorConfig* m) {
  VORKEL_TRY(json::GetBool(v, "worker_enabled", &m->WorkerEnabled));
  VORKEL_TRY(json::GetInt(v, "default_interval_sec", &m->DefaultIntervalSec));
  VORKEL_TRY(json::GetInt(v, "min_interval_sec", &m->MinIntervalSec));
  VORKEL_TRY(json::GetInt(v, "default_timeout_sec", &m->DefaultTimeoutSec));
  VORKEL_TRY(json::GetInt(v, "max_monitors_per_user", &m->MaxMonitorsPerUser));
  VORKEL_TRY(json::GetInt(v, "log_retention_days", &m->LogRetentionDays));
  VORKEL_TRY(json::GetInt(v, "alert_cooldown_sec", &m->AlertCooldownSec));
  // The local GetIntList handles this key, so null clears the list and a non-integer element fails
  // with its own wording.
  VORKEL_TRY(GetIntList(v, "alert_reminder_intervals_sec", &m->AlertReminderIntervalsSec));
  VORKEL_TRY(json::GetInt(v, "alert_max_down_mails", &m->AlertMaxDownMails));
  VORKEL_TRY(json::GetString(v, "user_agent", &m->UserAgent));
  VORKEL_TRY(json::GetInt(v, "scheduler_tick_sec", &m->SchedulerTickSec));
  VORKEL_TRY(json::GetInt(v, "batch_size", &m->BatchSize));
  VORKEL_TRY(json::GetInt(v, "max_concurrent_probes", &m->MaxConcurrentProbes));
  return platform::Ok();
}

Result<void> DecodeProbeAgent(const Value& v, ProbeAgentConfig* p) {
  VORKEL_TRY(json::GetBool(v, "enabled", &p->Enabled));
  VORKEL_TRY(json::GetString(v, "agent_secret", &p->AgentSecret));
  VORKEL_TRY(json::GetString(v, "default_node_id", &p->DefaultNodeID));
  VORKEL_TRY(json::GetInt(v, "task_batch_size", &p->TaskBatchSize));
  VORKEL_TRY(json::GetInt(v, "node_offline_sec", &p->NodeOfflineSec));
  return platform::Ok();
}

// Decodes the member `key` of `root` into a section that is always there (absent or null
// leave it empty).
template <typename Section>
Result<void> DecodeSection(const Value& root, std::string_view key, Section* out,
                           Result<void> (*decode)(const Value&, Section*)) {
  const Value* obj = nullptr;
  // GetObject leaves obj null for an absent or null member; any error it returns is passed up
  // unchanged.
  VORKEL_TRY(json::GetObject(root, key, &obj));
  // An absent or null member leaves *out as the caller built it. In DecodeConfig that is the
  // default-constructed member of Config.
  if (obj == nullptr) return platform::Ok();
  return decode(*obj, out);
}

// Decodes the member `key` of `root` into a section that is absent for a missing or null key.
template <typename Section>
Result<void> DecodeOptionalSection(const Value& root, std::string_view key,
                                   std::optional<Section>* out,
                                   Result<void> (*decode)(const Value&, Section*)) {
  const Value* obj = nullptr;
  VORKEL_TRY(json::GetObject(root, key, &obj));
  if (obj == nullptr) {
    // Reset rather than left alone, so a missing or null key always ends with no section.
    out->reset();
    return platform::Ok();
  }
  // Decodes into a fresh section rather than into *out. A failure leaves *out as it was, and a
  // success replaces it whole, so fields missing from the object get Section's defaults, not
  // earlier values.
  Section section;
  VORKEL_TRY(decode(*obj, &section));
  *out = std::move(section);
  return platform::Ok();
}

// The parser's message with the text it last read left out: that is a piece of the file,
// which may be a password. What stays is the place and what was wrong or expected:
// "config.json: syntax error at line 3, column 18: invalid string: ...; expected '}'".
std::string SyntaxError(std::string_view file, std::string_view message) {
  constexpr std::string_view kPrefix = "json: parse error at ";
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "; expected ";
  // The names the parser gives its tokens: an "expected" tail is trusted only when it is one.
  static const std::string_view kTokens[] = {
      "'['",          "']'",          "'{'",         "'}'",         "':'",
      "','",          "'null'",       "'true'",      "'false'",     "string literal",
      "number literal", "end of input", "'[', '{', or a literal", "<parse error>"};
  if (!platform::HasPrefix(message, kPrefix)) return std::string(file) + ": invalid JSON";
  std::string_view rest = message.substr(kPrefix.size());
  size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::string(file) + ": invalid JSON";
  std::string out = std::string(file) + ": syntax error at " + std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 2);
  size_t dash = rest.find(" - ");
  // The part after " - " is the problem. In the example that is "invalid string: bad escape; last
  // read: '...'; expected '}'".
  std::string_view problem = dash == std::string_view::npos ? rest : rest.substr(dash + 3);
  std::string expected;
  // rfind takes the last "; expected " occurrence. Its tail, "'}'" in the example, must equal a
  // known token exactly before it is kept as the suffix.
  if (size_t e = problem.rfind(kExpected); e != std::string_view::npos) {
    std::string_view tail = problem.substr(e + kExpected.size());
    // An exact match is required, so a tail that carries any other text is not copied out as the
    // trusted suffix.
    for (std::string_view t : kTokens) {
      if (tail == t) expected = std::string(kExpected) + std::string(t);
    }
  }
  // Cutting at the last-read marker also drops the expected tail that follows it, which is why the
  // trusted suffix was saved first. The example ends as "...: invalid string: bad escape; expected
  // '}'".
  if (size_t lr = problem.find(kLastRead); lr != std::string_view::npos) {
    problem = problem.substr(0, lr);
  } else if (!expected.empty()) {
    problem = problem.substr(0, problem.rfind(kExpected));
  }
  return out + ": " + std::string(problem) + expected;
}

// Parses the text and requires a JSON object as the root. what is the type name given to
// ExpectObject, and it also decides which file name a syntax error reports.
Result<Value> ParseObject(std::string_view text, std::string_view what) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) {
    // Only the runtime type name maps to runtime_config.json; every other name, including the one
    // DecodeIPGeoSection passes, reports config.json.
    std::string_view file =
        what == "config.RuntimeConfigFile" ? "runtime_config.json" : "config.json";
    return Error(SyntaxError(file, parsed.error().message()));
  }
  // A well-formed document whose root is an array or number fails here rather than at a section
  // reader.
  VORKEL_TRY(json::ExpectObject(*parsed, what));
  return std::move(*parsed);
}

}  // namespace

// Writes only the config.json sections, with oauth2 left out when unset. The four runtime sections
// that DecodeConfig also reads (mail, monitor and the others) are not written here.
Value EncodeCoreConfig(const Config& cfg) {
  Value v = Value::Object();
  v.Set("server", EncodeServer(cfg.Server));
  v.Set("database", EncodeDatabase(cfg.Database));
  v.Set("app", EncodeApp(cfg.App));
  v.Set("admin", EncodeAdmin(cfg.Admin));
  if (cfg.OAuth2) v.Set("oauth2", EncodeOAuth2(*cfg.OAuth2));
  v.Set("ipgeo", EncodeIPGeo(cfg.IPGeo));
  return v;
}

// Sections are read in a fixed order, and the first failing section ends decoding. Only the error
// is returned then, so the half-filled cfg is discarded. A missing or null section keeps Config's
// default, except oauth2, which stays unset.
Result<Config> DecodeConfig(std::string_view text) {
  auto root = ParseObject(text, "config.Config");
  if (!root.ok()) return root.error();
  Config cfg;
  VORKEL_TRY(DecodeSection(*root, "server", &cfg.Server, DecodeServer));
  VORKEL_TRY(DecodeSection(*root, "database", &cfg.Database, DecodeDatabase));
  VORKEL_TRY(DecodeSection(*root, "app", &cfg.App, DecodeApp));
  VORKEL_TRY(DecodeSection(*root, "admin", &cfg.Admin, DecodeAdmin));
  VORKEL_TRY(DecodeSection(*root, "mail", &cfg.Mail, DecodeMail));
  VORKEL_TRY(DecodeSection(*root, "dingtalk", &cfg.DingTalk, DecodeDingTalk));
  VORKEL_TRY(DecodeSection(*root, "monitor", &cfg.Monitor, DecodeMonitor));
  VORKEL_TRY(DecodeSection(*root, "probe_agent", &cfg.ProbeAgent, DecodeProbeAgent));
  VORKEL_TRY(DecodeOptionalSection(*root, "oauth2", &cfg.OAuth2, DecodeOAuth2));
  VORKEL_TRY(DecodeSection(*root, "ipgeo", &cfg.IPGeo, DecodeIPGeo));
  return cfg;
}

// Parses the whole main config but reads only ipgeo, so bad values in other sections do not stop
// it. The root must still be an object, and syntax errors name config.json.
Result<IPGeoConfig> DecodeIPGeoSection(std::string_view text) {
  auto root = ParseObject(text, "config.Config");
  if (!root.ok()) return root.error();
  IPGeoConfig ipgeo;
  VORKEL_TRY(DecodeSection(*root, "ipgeo", &ipgeo, DecodeIPGeo));
  return ipgeo;
}

// Each of the four sections appears only when present, while updated_at is always written. A file
// with no sections therefore encodes as an object holding only updated_at.
Value EncodeRuntimeFile(const RuntimeConfigFile& file) {
  Value v = Value::Object();
  if (file.Mail) v.Set("mail", EncodeMail(*file.Mail));
  if (file.DingTalk) v.Set("dingtalk", EncodeDingTalk(*file.DingTalk));
  if (file.Monitor) v.Set("monitor", EncodeMonitor(*file.Monitor));
  if (file.ProbeAgent) v.Set("probe_agent", EncodeProbeAgent(*file.ProbeAgent));
  v.Set("updated_at", file.UpdatedAt);
  return v;
}

// A section missing or null in the file stays unset, so callers can tell a section never saved
// from one saved with zero values.
Result<RuntimeConfigFile> DecodeRuntimeFile(std::string_view text) {
  auto root = ParseObject(text, "config.RuntimeConfigFile");
  if (!root.ok()) return root.error();
  RuntimeConfigFile file;
  VORKEL_TRY(DecodeOptionalSection(*root, "mail", &file.Mail, DecodeMail));
  VORKEL_TRY(DecodeOptionalSection(*root, "dingtalk", &file.DingTalk, DecodeDingTalk));
  VORKEL_TRY(DecodeOptionalSection(*root, "monitor", &file.Monitor, DecodeMonitor));
  VORKEL_TRY(DecodeOptionalSection(*root, "probe_agent", &file.ProbeAgent, DecodeProbeAgent));
  VORKEL_TRY(json::GetInt(*root, "updated_at", &file.UpdatedAt));
  return file;
}

}  // namespace vorkel::config::detail
