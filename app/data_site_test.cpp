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
#include "lib/log/diag_capture.h"
#include "testing/child_process.h"
#include "testing/raw_http_client.h"
#include "testing/served_sites.h"

namespace orvella::app {
namespace {

TEST(ContentDisposition, HostileNamesCannotEndTheHeaderOrAddAnother) {
  struct Case {
    std::string name;
    std::string header;
  };
  const std::string long_ascii(100'000, 'a');
  std::string long_accented;
  for (int i = 0; i < 200; ++i) long_accented += "é";
  std::string accented_kept, accented_plain, accented_encoded;
  for (int i = 0; i < 125; ++i) {  // 250 bytes: the next "é" would pass 255 with ".txt"
    accented_kept += "é";
    accented_plain += "e";
    accented_encoded += "%C3%A9";
  }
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
      // Outside ASCII the plain name stays readable: Latin letters lose
      // their marks, other characters become one "_" each.
      {"résumé.pdf",
       R"(attachment; filename="resume.pdf"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf)"},
      {"Ærø straße.txt",
       R"(attachment; filename="AEro strasse.txt"; filename*=UTF-8''%C3%86r%C3%B8%20stra%C3%9Fe.txt)"},
      {"日本.txt", R"(attachment; filename="__.txt"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt)"},
      // Every byte that is not a plain token byte is encoded in the long
      // form too, so none of them can end it; controls are gone from both.
      {"é \"';\r\n%.txt",
       "attachment; filename=\"e \\\"';__%.txt\"; "
       "filename*=UTF-8''%C3%A9%20%22%27%3B__%25.txt"},
      // Bidirectional controls and other invisible characters are dropped,
      // so the name shows what it is ("exe", not "exe" shown as "pdf").
      {"invoice\u202Efdp.exe", R"(attachment; filename="invoicefdp.exe")"},
      {"\u2067photo\u2069.jpg\u200F", R"(attachment; filename="photo.jpg")"},
      {"a\u200Bb\u200Dc\u2060d\uFEFF\u00AD.txt", R"(attachment; filename="abcd.txt")"},
      {"é\u202E.txt", R"(attachment; filename="e.txt"; filename*=UTF-8''%C3%A9.txt)"},
      {"tag\U000E0041.txt", R"(attachment; filename="tag.txt")"},
      // C1 controls, and bytes that are not UTF-8 (over-long forms too).
      {"a\u0085b", R"(attachment; filename="a_b")"},
      {"\xff\xfe.txt", R"(attachment; filename="__.txt")"},
      {"\xC0\xAE\xE2\x80.txt", R"(attachment; filename="____.txt")"},
      // Long names are cut in the stem, at a character's edge, and keep
      // their extension; an extension that long is stem too.
      {long_ascii + ".pdf", "attachment; filename=\"" + std::string(251, 'a') + ".pdf\""},
      {long_accented + ".txt", "attachment; filename=\"" + accented_plain +
                                   ".txt\"; filename*=UTF-8''" + accented_encoded + ".txt"},
      {std::string(300, 'a') + "." + std::string(40, 'b'),
       "attachment; filename=\"" + std::string(255, 'a') + "\""},
  };
  for (const auto& c : cases) {
    std::string got = ContentDisposition(c.name);
    EXPECT_EQ(got, c.header) << c.name;
    EXPECT_LT(got.size(), 1200u) << c.name;
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name;
  }
  EXPECT_EQ(CleanFilename(long_accented + ".txt"), accented_kept + ".txt");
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
      // Even an error page of the site runs no script.
      EXPECT_EQ(a.Get("Content-Security-Policy"), kDataPolicy) << method << " " << target;
      EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace orvella::app
