// The data site's file-name header, and its answers that need no account
// server: the attachment download itself runs end to end in tests/api_test.cpp.
#include "app/data_site.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/server.h"
#include "app/settings.h"
#include "app/sites_testing.h"
#include "app/test_client.h"
#include "lib/log/diag_capture.h"
#include "lib/s3/testing.h"

namespace orvella::app {
namespace {

TEST(ContentDisposition, HostileNamesCannotEndTheHeaderOrAddAnother) {
  struct Case {
    std::string name;
    std::string header;
  };
  const Case cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {"with space.txt", R"(attachment; filename="with space.txt")"},
      {R"(say "hi".txt)", R"(attachment; filename="say \"hi\".txt")"},
      {R"(a\b.txt)", R"(attachment; filename="a\\b.txt")"},
      {R"(end\)", R"(attachment; filename="end\\")"},
      {"\"", R"(attachment; filename="\"")"},
      {"a\r\nSet-Cookie: x=1", R"(attachment; filename="a__Set-Cookie: x=1")"},
      {"a\nb", R"(attachment; filename="a_b")"},
      {std::string("nul\0byte", 8), R"(attachment; filename="nul_byte")"},
      {"tab\there\x7f", R"(attachment; filename="tab_here_")"},
      {"x\"; filename=evil.exe", R"(attachment; filename="x\"; filename=evil.exe")"},
      {"résumé.pdf",
       R"(attachment; filename="r__sum__.pdf"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf)"},
      {"日本.txt", R"(attachment; filename="______.txt"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt)"},
      // Outside ASCII, every byte that is not a plain token byte is encoded
      // in the long form too, so none of them can end it.
      {"é \"';\r\n%.txt",
       "attachment; filename=\"__ \\\"';__%.txt\"; "
       "filename*=UTF-8''%C3%A9%20%22%27%3B%0D%0A%25.txt"},
  };
  for (const auto& c : cases) {
    std::string got = ContentDisposition(c.name);
    EXPECT_EQ(got, c.header) << c.name;
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name;
  }
}

// The data site over loopback, with a settings store that holds no identity.
class DataSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_shared<Server>(MakeServer(7776));
    s->DataDirectory = dir_.path().string();
    auto store = OpenSettings((dir_.path() / "settings.db").string());
    ASSERT_TRUE(store) << store.error().text;
    s->Settings = *store;
    auto sites = testing::ServedSites::Start(s);
    ASSERT_TRUE(sites) << sites.error().text;
    sites_ = std::move(*sites);
  }
  void TearDown() override { sites_.reset(); }

  s3::testing::TempDir dir_;
  std::unique_ptr<testing::ServedSites> sites_;
};

TEST_F(DataSiteTest, WithoutAnIdentityEveryPathGetsThe422View) {
  log::DiagnosticLines lines;
  for (const char* target : {"/", "/alice", "/alice@t/name", "/alice@t/a/b"}) {
    for (const char* method : {"GET", "POST"}) {
      auto a = testing::Exchange(sites_->Port(), method, target, "data.orvella:7776");
      EXPECT_EQ(a.code, 422) << method << " " << target;
      EXPECT_EQ(a.body, "Cannot fufill current identity request before creating an identity.");
      EXPECT_FALSE(a.Has("Content-Disposition"));
    }
  }
}

}  // namespace
}  // namespace orvella::app
