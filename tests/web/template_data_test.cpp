/*
 * Checks that ToTemplateValue turns TemplateData into a template map. An unset user becomes null
 * and Data becomes an empty map. HTML fields become safe HTML, and nested lists keep their
 * entries' fields. NewUserInfo derives IsAdmin from the role number.
 */
#include "web/template_data.h"

#include <gtest/gtest.h>

namespace vorkel::web {
namespace {

using platform::tmpl::Value;

TEST(TemplateData, ConvertsToTemplateValue) {
  TemplateData d;
  d.Title = "T";
  d.CustomHeadHTML = "<meta name=\"x\">";
  d.FooterNavLinks = {{"help", "Help", "/help", false}};
  d.AvailableLocales = {{"en", "lang_en", ""}};
  Value v = ToTemplateValue(d);
  ASSERT_NE(v.Find("User"), nullptr);
  EXPECT_TRUE(v.Find("User")->is_null());
  ASSERT_NE(v.Find("Data"), nullptr);
  EXPECT_EQ(v.Find("Data")->kind(), Value::Kind::kMap);
  EXPECT_TRUE(v.Find("Data")->map().empty());
  EXPECT_EQ(v.Find("CustomHeadHTML")->kind(), Value::Kind::kSafeHTML);
  EXPECT_EQ(v.Find("SitePageBodyHTML")->kind(), Value::Kind::kSafeHTML);
  EXPECT_EQ(v.Find("FooterNavLinks")->list().at(0).Find("URL")->text(), "/help");
  EXPECT_EQ(v.Find("AvailableLocales")->list().at(0).Find("LabelKey")->text(), "lang_en");
  // Pins the total number of keys, so any field added to or dropped from the conversion must
  // update this count.
  EXPECT_EQ(v.map().size(), 47u);
}

TEST(TemplateData, UserInfoFollowsRole) {
  TemplateData d;
  // Role 1 gives IsAdmin and role 2 does not.
  d.User = NewUserInfo(3, "ann", "ann@x.test", 1);
  Value v = ToTemplateValue(d);
  const Value* u = v.Find("User");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->Find("IsAdmin")->boolean());
  EXPECT_EQ(u->Find("UserID")->integer(), 3);
  EXPECT_FALSE(NewUserInfo(4, "bo", "", 2).IsAdmin);
}

}  // namespace
}  // namespace vorkel::web
