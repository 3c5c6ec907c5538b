#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorkel::platform::json {
namespace {

TEST(JSONWrite, EscapesLikeGo) {
  EXPECT_EQ(Quote("<a href=\"x\">&amp;</a>"),
            R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")");
  EXPECT_EQ(Quote("line\u2028para\u2029"), R"("line\u2028para\u2029")");
  EXPECT_EQ(Quote("cut\xe6\x97|\xff"), R"("cut\ufffd\ufffd|\ufffd")");
  EXPECT_EQ(Quote("\b\f\n\r\t\x01\x1f\x7f\\/é"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\\\/é\"");
}

TEST(JSONWrite, NumbersInGoForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {123456789.125, "123456789.125"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(Value(c.in)), c.want);
  }
  EXPECT_EQ(Encode(Value::Float32(0.1f)), "0.1");
  EXPECT_EQ(Encode(Value::Float32(1e-7f)), "1e-7");
  EXPECT_EQ(Encode(Value(static_cast<double>(0.1f))), "0.10000000149011612");
  EXPECT_EQ(Encode(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Encode(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JSONWrite, LayoutOrderAndNull) {
  Value rec = Value::Object();
  rec.Set("name", "a<b")
      .Set("id", int64_t{9007199254740993})
      .Set("tags", Value::StringArray({}))
      .Set("list", Value())
      .Set("empty", Value::Object())
      .Set("nested", Value::Object().Set("z", true).Set("a", Value::Array().Append(1).Append(2.5)));
  EXPECT_EQ(Encode(rec),
            R"({"name":"a\u003cb","id":9007199254740993,"tags":[],"list":null,"empty":{},)"
            R"("nested":{"z":true,"a":[1,2.5]}})");
  EXPECT_EQ(EncodeIndent(rec), R"({
  "name": "a\u003cb",
  "id": 9007199254740993,
  "tags": [],
  "list": null,
  "empty": {},
  "nested": {
    "z": true,
    "a": [
      1,
      2.5
    ]
  }
})");
  Value map = Value::Object();
  map.Set("b", 1).Set("B", 2).Set("a", 3).Set("b", 4);  // Set replaces in place
  EXPECT_EQ(Encode(map), R"({"b":4,"B":2,"a":3})");
  EXPECT_EQ(Encode(map.SortKeys()), R"({"B":2,"a":3,"b":4})");
}

TEST(JSONRead, ParsesValuesAndRefusesBOM) {
  Result<Value> v = Parse(
      " {\"s\":\"x\\u00e9\\ud83d\\ude00\",\"i\":-12,\"big\":18446744073709551615,"
      "\"f\":1e3,\"n\":null,\"a\":[],\"bad\":\"\xff\"} ");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Find("s")->AsString(), "xé😀");
  EXPECT_EQ(v->Find("i")->AsInt(), -12);
  EXPECT_EQ(v->Find("big")->kind(), Value::Kind::kUint);
  EXPECT_EQ(v->Find("f")->AsDouble(), 1000.0);
  EXPECT_TRUE(v->Find("n")->is_null());
  EXPECT_TRUE(v->Find("a")->is_array());
  EXPECT_EQ(v->Find("bad")->AsString(), "\ufffd");

  Result<Value> bom = Parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.ok());
  EXPECT_EQ(bom.error().message(), "json: invalid character 'ï' looking for beginning of value");
  EXPECT_TRUE(Parse("\xEF\xBB\xBF{}", ParseOptions{.skip_bom = true}).ok());
}

TEST(JSONRead, SyntaxErrors) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "{'a':1}", "nul", "[1e]"}) {
    SCOPED_TRACE(bad);
    Result<Value> v = Parse(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message().rfind("json: parse error at line 1, column ", 0), 0u)
        << v.error().message();
  }
}

TEST(JSONRead, AccessorsAreStrict) {
  Result<Value> doc = Parse(R"({"name":"x","port":8282,"ratio":0.5,"on":true,"tags":["a","b"],
      "Site_Name":"folded","nil":null,"sub":{"k":1},"float_int":1.5,"exp_int":1e3,
      "huge":3000000000,"mixed":["a",1],"headers":{"X-A":"1","X-B":null},"bad_map":{"k":2}})");
  ASSERT_TRUE(doc.ok());
  const Value& o = *doc;

  std::string s = "keep";
  int port = 0;
  int64_t huge = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::optional<bool> opt = true;
  EXPECT_TRUE(GetString(o, "name", &s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(GetString(o, "site_name", &s).ok());  // case-insensitive, as Go matches fields
  EXPECT_EQ(s, "folded");
  EXPECT_TRUE(GetString(o, "nil", &s).ok());
  EXPECT_TRUE(GetString(o, "missing", &s).ok());
  EXPECT_EQ(s, "folded");
  EXPECT_TRUE(GetInt(o, "port", &port).ok());
  EXPECT_EQ(port, 8282);
  EXPECT_TRUE(GetInt(o, "huge", &huge).ok());
  EXPECT_EQ(huge, 3000000000);
  EXPECT_TRUE(GetDouble(o, "port", &ratio).ok());
  EXPECT_TRUE(GetDouble(o, "ratio", &ratio).ok());
  EXPECT_EQ(ratio, 0.5);
  EXPECT_TRUE(GetBool(o, "on", &on).ok());
  EXPECT_TRUE(on);
  EXPECT_TRUE(GetStringList(o, "tags", &tags).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(GetOptionalBool(o, "missing", &opt).ok());
  EXPECT_EQ(opt, true);
  EXPECT_TRUE(GetOptionalBool(o, "nil", &opt).ok());
  EXPECT_EQ(opt, std::nullopt);
  std::map<std::string, std::string> headers = {{"Old", "x"}};
  EXPECT_TRUE(GetStringMap(o, "headers", &headers).ok());
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Old", "x"}, {"X-A", "1"}, {"X-B", ""}}));
  EXPECT_TRUE(GetStringMap(o, "nil", &headers).ok());
  EXPECT_TRUE(headers.empty());
  const Value* sub = nullptr;
  EXPECT_TRUE(GetObject(o, "sub", &sub).ok());
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(GetInt(*sub, "k", &port).ok());
  EXPECT_EQ(port, 1);

  struct Case {
    Result<void> got;
    std::string want;
  } errors[] = {
      {GetString(o, "port", &s),
       R"(json: cannot unmarshal number into field "port" of type string)"},
      {GetString(o, "on", &s), R"(json: cannot unmarshal bool into field "on" of type string)"},
      {GetInt(o, "name", &port), R"(json: cannot unmarshal string into field "name" of type int)"},
      {GetInt(o, "float_int", &port),
       R"(json: cannot unmarshal number 1.5 into field "float_int" of type int)"},
      {GetInt(o, "exp_int", &huge),
       R"(json: cannot unmarshal number 1e3 into field "exp_int" of type int64)"},
      {GetInt(o, "huge", &port),
       R"(json: cannot unmarshal number 3000000000 into field "huge" of type int)"},
      {GetBool(o, "port", &on), R"(json: cannot unmarshal number into field "port" of type bool)"},
      {GetStringList(o, "name", &tags),
       R"(json: cannot unmarshal string into field "name" of type []string)"},
      {GetStringList(o, "mixed", &tags),
       R"(json: cannot unmarshal number into field "mixed" of type string)"},
      {GetStringMap(o, "bad_map", &headers),
       R"(json: cannot unmarshal number into field "bad_map" of type string)"},
      {GetObject(o, "tags", &sub),
       R"(json: cannot unmarshal array into field "tags" of type object)"},
      {ExpectObject(o.Find("tags")->items()[0], "config"),
       "json: cannot unmarshal string into config of type object"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

TEST(JSONRead, DeepNestingIsBounded) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(deep).ok());
  EXPECT_TRUE(Reformat(deep, false).ok());
  std::string deeper = std::string(1002, '[') + std::string(1002, ']');
  Result<Value> v = Parse(deeper);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "json: exceeded max depth");
  EXPECT_FALSE(Reformat(deeper).ok());
}

TEST(JSONRaw, ReformatKeepsTokenText) {
  Result<std::string> out = Reformat(R"( {"n":1e3, "f":1.50,"s":"<\u00e9>&",
     "a":[ ],"o":{ "x":[1,{"y":null}]}} )");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({
  "n": 1e3,
  "f": 1.50,
  "s": "\u003c\u00e9\u003e\u0026",
  "a": [],
  "o": {
    "x": [
      1,
      {
        "y": null
      }
    ]
  }
})");
  EXPECT_EQ(*Reformat("[1, \"a\"]", false), "[1,\"a\"]");
  for (const char* bad : {"{", "[01]", "{\"a\":1,}", "\"\x01\"", "1 2", "[\"\\x\"]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Reformat(bad).ok());
  }
}

TEST(JSONRaw, RemovesTopLevelKeysKeepingValues) {
  const std::string text = R"({
    "server": {"port": 8282, "ratio": 1e3},
    "mail": {"host": "smtp"},
    "app": {"name": "A&B", "zh": "\u4e2d"},
    "monitor": null,
    "app": {"name": "later wins"},
    "Zeta": [ ]
  })";
  Result<std::vector<Member>> members = SplitObject(text);
  ASSERT_TRUE(members.ok());
  Value out = Value::Object();
  for (const Member& m : *members) {
    if (m.key == "mail" || m.key == "monitor") continue;
    out.Set(m.key, m.value);
  }
  out.SortKeys();
  EXPECT_EQ(EncodeIndent(out) + "\n", R"({
  "Zeta": [],
  "app": {
    "name": "later wins"
  },
  "server": {
    "port": 8282,
    "ratio": 1e3
  }
}
)");
  EXPECT_FALSE(SplitObject("[1]").ok());
  EXPECT_FALSE(SplitObject("{\"a\":").ok());
}

}  // namespace
}  // namespace vorkel::platform::json
