#include "web/template.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "config/product.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "monitor/monitor_ref.h"
#include "platform/fs/fs.h"
#include "web/template_internal.h"

namespace vorkel::web {
namespace {

using web::TemplateData;
using platform::tmpl::FuncMap;
using platform::tmpl::Value;

// A temporary project root holding a template set of stand-in files, each defining the
// template named after it; the working directory is moved there too.
class TemplateSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorkel-tmpl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    detail::ResetTemplatesForTest();
    config::SetProjectRoot(dir_);
    for (const std::string& path : detail::templatePaths()) {
      std::string name = path.substr(dir_.size() + std::string("/template/default/").size());
      Write(name, "{{define \"" + name + "\"}}v1:" + name + "{{end}}");
    }
    Write("public/home.html",
          "{{define \"public/home.html\"}}{{.Version}}|{{.SiteName}}|{{.Year}}|{{.ProductName}}|"
          "{{.ProductCode}}|{{.GeneratorMeta}}|{{T \"site_name\"}}{{end}}");
  }
  void TearDown() override {
    detail::ResetTemplatesForTest();
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    config::SetProjectRoot("");
    if (chdir(old_cwd_.c_str()) == 0) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }
  }

  void Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/template/default/" + name;
    ASSERT_TRUE(platform::fs::MkdirAll(platform::fs::Dir(path)).ok());
    std::ofstream(path, std::ios::trunc) << text;
  }
  void LoadConfig(const std::string& json) {
    std::ofstream("config.json", std::ios::trunc) << json;
    auto cfg = config::LoadConfig("config.json");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  }
  static std::string RenderOK(std::string_view name, TemplateData d = {}) {
    auto out = Render(name, std::move(d));
    if (!out.ok()) return "ERR: " + out.error().message();
    return *out;
  }

  std::string dir_, old_cwd_;
};

TEST_F(TemplateSetTest, RenderFillsDefaults) {
  LoadConfig(R"({"app": {"name": " My Site "}})");
  TemplateData d;
  d.Version = "0.0.1";
  const std::string version = config::GetBuildSettings().BuildVersion;
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // Version is always the build's; an empty SiteName takes app.name exactly as stored,
  // while T "site_name" gives the trimmed site name.
  EXPECT_EQ(RenderOK("public/home.html", d),
            version + "| My Site |" + std::to_string(tm.tm_year + 1900) + "|" +
                config::GetProductDisplayName() + "|" + config::GetProductCode() + "|" +
                config::GetGeneratorMeta() + "|My Site");
  d.SiteName = "Given";
  d.Year = 1999;
  d.ProductName = "P";
  EXPECT_EQ(RenderOK("public/home.html", d).substr(0, version.size() + 14),
            version + "|Given|1999|P|");
}

TEST_F(TemplateSetTest, RenderLoadsLazilyAndReportsErrors) {
  EXPECT_EQ(RenderOK("public/login.html"), "v1:public/login.html");
  auto missing = Render("public/nope.html", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);

  // With no set ever loaded, the render reports the load's error.
  detail::ResetTemplatesForTest();
  Write("user/profile.html", "{{define \"user/profile.html\"}}{{if}}{{end}}");
  auto broken = Render("public/login.html", {});
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("user/profile.html"), std::string::npos);
}

TEST_F(TemplateSetTest, FailedReloadKeepsPreviousSet) {
  ASSERT_TRUE(ReloadTemplates().ok());
  Write("public/login.html", "{{define \"public/login.html\"}}v2{{end}}");
  ASSERT_TRUE(ReloadTemplates().ok());
  EXPECT_EQ(RenderOK("public/login.html"), "v2");

  struct Case {
    const char* file;
    const char* text;
    const char* want;  // In the error message.
  } cases[] = {
      {"public/login.html", "{{define \"public/login.html\"}}{{if .X}}v3{{end}", "login.html"},
      {"admin/users.html", "{{define \"admin/users.html\"}}{{nosuchfunc 1}}{{end}}",
       "nosuchfunc"},
      {"public/footer.html", "{{define \"x\"}}<a href={{.U}}>{{end}}", "footer.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.text);
    auto r = ReloadTemplates();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(RenderOK("public/login.html"), "v2");
    Write(c.file, std::string("{{define \"") + c.file + "\"}}v2{{end}}");
  }
  ASSERT_EQ(unlink((dir_ + "/template/default/user/layout.html").c_str()), 0);
  auto gone = ReloadTemplates();
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("user/layout.html"), std::string::npos);
  EXPECT_EQ(RenderOK("public/login.html"), "v2");
}

TEST_F(TemplateSetTest, DebugModeReloadsOnEveryRender) {
  LoadConfig(R"({"app": {"name": "S", "debug": true}})");
  EXPECT_EQ(RenderOK("public/login.html"), "v1:public/login.html");
  Write("public/login.html", "{{define \"public/login.html\"}}edited{{end}}");
  EXPECT_EQ(RenderOK("public/login.html"), "edited");
  // A broken edit is not reported: the last good set keeps serving every page.
  Write("public/login.html", "{{define \"public/login.html\"}}{{end");
  EXPECT_EQ(RenderOK("public/login.html"), "edited");
  EXPECT_EQ(RenderOK("user/password.html"), "v1:user/password.html");
}

TEST_F(TemplateSetTest, WithoutDebugFilesAreReadOnce) {
  LoadConfig(R"({"app": {"name": "S", "debug": false}})");
  EXPECT_EQ(RenderOK("public/login.html"), "v1:public/login.html");
  Write("public/login.html", "{{define \"public/login.html\"}}edited{{end}}");
  EXPECT_EQ(RenderOK("public/login.html"), "v1:public/login.html");
}

TEST_F(TemplateSetTest, RendersWhileReloading) {
  Write("public/login.html", "{{define \"public/login.html\"}}<p>{{.Title}}</p>{{end}}");
  ASSERT_TRUE(ReloadTemplates().ok());
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150 && !stop; ++i) {
        TemplateData d;
        d.Title = "t" + std::to_string(t) + "<" + std::to_string(i);
        auto out = Render("public/login.html", d);
        if (!out.ok() || *out != "<p>t" + std::to_string(t) + "&lt;" + std::to_string(i) + "</p>") {
          ++failures;
        }
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    if (!ReloadTemplates().ok()) ++failures;
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The function map, called directly.
class TemplateFuncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    funcs_ = detail::BuildTemplateFuncMap();
  }
  std::string Call(const std::string& name, std::vector<Value> args) {
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return "NOFUNC";
    auto r = it->second(args);
    if (!r.ok()) return "ERR: " + r.error().message();
    return r->ToString();
  }
  Value::Kind KindOf(const std::string& name, std::vector<Value> args) {
    auto r = funcs_.at(name)(args);
    return r.ok() ? r->kind() : Value::Kind::kNull;
  }
  FuncMap funcs_;
};

TEST_F(TemplateFuncsTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* fn;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"unixTime", {Value(0)}, "-"},
      {"unixTime", {Value(-5)}, "-"},
      {"unixTime", {Value("abc")}, "-"},
      {"unixTime", {Value()}, "-"},
      {"unixTime", {Value("1700000000")}, "2023-11-14 22:13"},
      {"unixTime", {Value(1700000000)}, "2023-11-14 22:13"},
      {"unixTime", {Value(1700000000.9)}, "2023-11-14 22:13"},
      {"asInt", {Value("  -42abc")}, "-42"},
      {"asInt", {Value("+7")}, "7"},
      {"asInt", {Value(3.9)}, "3"},
      {"asInt", {Value(-3.9)}, "-3"},
      {"asInt", {Value("99999999999999999999")}, "0"},
      {"asInt", {Value("-9223372036854775808")}, "-9223372036854775808"},
      {"asInt", {Value(1e300)}, "0"},
      {"asInt", {Value(true)}, "0"},
      {"asInt", {Value()}, "0"},
      {"add", {Value(2), Value(3)}, "5"},
      {"add", {Value(2)}, "ERR: wrong number of args for add: want 2 got 1"},
      {"dict", {Value("a"), Value(1), Value("b")}, "ERR: dict: even args required"},
      {"dict", {Value(5), Value(1)}, "ERR: dict: key must be string"},
      {"dict", {}, "map[]"},
      {"dict", {Value("k"), Value(1), Value("a"), Value("x")}, "map[a:x k:1]"},
      {"userAvatarLetter", {Value("alice")}, "A"},
      {"userAvatarLetter", {Value("Bob")}, "B"},
      {"userAvatarLetter", {Value("张三")}, "张"},
      {"userAvatarLetter", {Value("")}, "?"},
      {"userAvatarLetter", {Value(" x")}, " "},
      {"userAvatarLetter", {Value("\xff")}, "\xEF\xBF\xBD"},
      {"jsString", {Value("</script>&")}, "\"\\u003c/script\\u003e\\u0026\""},
      {"jsStringLiteral", {Value()}, "\"\""},
      {"jsString", {Value(5)}, "\"5\""},
      {"json", {Value(Value::Map{{"b", "<"}, {"a", 1}})}, "{\"a\":1,\"b\":\"\\u003c\"}"},
      {"json", {Value(nan)}, "null"},
      {"formatInterval", {Value(0)}, "0 秒"},
      {"formatInterval", {Value(90)}, "90 秒"},
      {"formatInterval", {Value(5400)}, "90 分钟"},
      {"formatInterval", {Value(7200)}, "2 小时"},
      {"stateLabel", {Value(1)}, "正常"},
      {"stateLabel", {Value(2)}, "异常"},
      {"stateLabel", {Value(0)}, "未知"},
      {"stateBadge", {Value("1")}, "success"},
      {"stateBadge", {Value(2)}, "danger"},
      {"stateBadge", {Value(9)}, "secondary"},
      {"errorTypeLabel", {Value("")}, "-"},
      {"errorTypeLabel", {Value("no_such_type")}, "no_such_type"},
      {"monitorRef", {Value(0)}, ""},
      {"maskEmail", {Value("alice@mail.beta.gamma")}, "al***@ma***.gamma"},
      {"maskUsername", {Value("bob")}, "b***b"},
      {"maskText", {Value(12345)}, "12***5"},
      {"maskURL", {Value("ftp://10.0.0.5:8080/x")}, "ftp://10.***.***.5:8080/***"},
      {"maskIP", {Value::SafeHTML("192.168.1.10")}, "192.***.***.10"},
      {"privacy", {Value("ip"), Value()}, ""},
      {"asset", {Value("  ")}, ""},
      {"imGuideURL", {}, config::IMConfigGuideURL()},
      {"imGuideLabel", {}, config::IMConfigGuideLabel()},
      {"imGuideLabel", {Value(1)}, "ERR: wrong number of args for imGuideLabel: want 0 got 1"},
      {"Tf", {Value("no.such.key %d"), Value(3)}, "no.such.key 3"},
      {"Tpf", {Value("pages"), Value("no.such.key %s"), Value("x")}, "no.such.key x"},
      {"Tp", {Value("pages"), Value("no.such.key")}, "no.such.key"},
      {"T", {Value("no.such.key")}, "no.such.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    EXPECT_EQ(Call(c.fn, c.args), c.want);
  }
  EXPECT_EQ(funcs_.size(), 26u);
}

TEST_F(TemplateFuncsTest, ResultKinds) {
  EXPECT_EQ(KindOf("jsString", {Value("x")}), Value::Kind::kSafeScript);
  EXPECT_EQ(KindOf("json", {Value(1)}), Value::Kind::kSafeScript);
  EXPECT_EQ(KindOf("privacy", {Value("EMAIL"), Value("a@b.co")}), Value::Kind::kSafeHTML);
  EXPECT_EQ(KindOf("maskText", {Value("<b>")}), Value::Kind::kText);
  auto p = funcs_.at("privacy")(std::vector<Value>{Value("EMAIL"), Value("a@b.co")});
  ASSERT_TRUE(p.ok());
  EXPECT_NE(p->text().find("vk-privacy vk-privacy--email"), std::string::npos);
}

TEST_F(TemplateFuncsTest, MonitorRefIsTheOpaqueReference) {
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  char dir[] = "/tmp/vorkel-tpl-ref-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  auto cfg = std::make_shared<config::Config>();
  cfg->App.ItemURLSecret = "template-ref-secret";
  ASSERT_TRUE(config::SaveConfig("config.json", cfg).ok());
  struct Case {
    Value arg;
    int64_t id;
  } cases[] = {{Value(12), 12}, {Value("12"), 12}, {Value(987654321), 987654321}};
  for (const Case& c : cases) {
    std::string ref = Call("monitorRef", {c.arg});
    SCOPED_TRACE(ref);
    EXPECT_EQ(ref.size(), 22u);
    auto decoded = monitor::DecodeMonitorRef(ref);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.id);
  }
  EXPECT_EQ(Call("monitorRef", {Value(-3)}), "");
  EXPECT_EQ(Call("monitorRef", {Value(0)}), "");
  config::ResetBaseConfigForTest();
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorkel::web
