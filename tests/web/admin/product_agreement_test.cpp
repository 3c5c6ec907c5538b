/*
 * Checks that the admin product agreement page picks the agreement file by installer language and
 * shows the path it read. When the file is gone, the page still answers 200 with a read-failure
 * notice. SetUp writes a default file and an _en file under install/ before each test.
 */
#include "web/admin/product_agreement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "i18n/i18n.h"
#include "web/admin/admin_test_util.h"
#include "web/admin/site_pages.h"

namespace vorkel::web::admin {
namespace {

class ProductAgreementTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    RegisterAdminSitePagesRoutes(mux_);
    root_->Write("install/product_agreement.md", "# 协议\n\n<p>中文条款</p>\n");
    root_->Write("install/product_agreement_en.md", "# Agreement\n\n<p>English terms</p>\n");
  }
};

TEST_F(ProductAgreementTest, InstallerLanguageAndMissingFile) {
  struct Case {
    std::string target, cookie, want, path;
  } cases[] = {
      {"/admin/product-agreement?lang=en", "", "English terms",
       "./install/product_agreement_en.md"},
      {"/admin/product-agreement?lang=zh-CN", "", "中文条款", "./install/product_agreement.md"},
      {"/admin/product-agreement", "vk_install_lang=zh-cn", "中文条款",
       "./install/product_agreement.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.cookie);
    // The installer language cookie is appended after the admin session cookie. With no lang
    // query, that cookie alone chooses the default file.
    std::string cookie = AdminCookie() + (c.cookie.empty() ? "" : "; " + c.cookie);
    auto rec = Serve("GET", c.target, cookie);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_NE(rec.body().find(c.want), std::string::npos);
    // The page names the file it read as a ./-relative path inside a code element.
    EXPECT_NE(rec.body().find("<code>" + c.path + "</code>"), std::string::npos);
    EXPECT_EQ(rec.body().find("alert-danger"), std::string::npos);
  }

  // Both files are removed so the English request can find neither.
  std::filesystem::remove("install/product_agreement_en.md");
  std::filesystem::remove("install/product_agreement.md");
  auto missing = Serve("GET", "/admin/product-agreement?lang=en", AdminCookie());
  EXPECT_EQ(missing.status(), 200);
  EXPECT_NE(missing.body().find(i18n::T("admin.agreement.read_fail")), std::string::npos);

  // A non-administrator account is refused with 403.
  std::string user = Login(AddUser("bob", 2), "bob");
  EXPECT_EQ(Serve("GET", "/admin/product-agreement", user).status(), 403);
}

}  // namespace
}  // namespace vorkel::web::admin
