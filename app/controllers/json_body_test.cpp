#include "app/controllers/json_body.h"

#include <gtest/gtest.h>

#include "app/controllers/plugins.h"
#include "app/packaging/install.h"

namespace orvella::controllers {
namespace {

framework::Request Body(std::string body) {
  framework::Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

TEST(DecodeJSONBodyTest, RecordsMatchKeysWithoutRegardToCase) {
  AppRequest a;
  a.Id = "kept";
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"repository":"http://github.com/a/b","extra":1})"), a));
  EXPECT_EQ(a.Repository, "http://github.com/a/b");
  EXPECT_EQ(a.Id, "kept");  // absent: unchanged

  packaging::PluginUpdate u;
  ASSERT_TRUE(DecodeJSONBody(
      Body(R"({"ID":"com.github.a.b","version":"1.2.3","Changelog":"c","REPOSITORY":"r"})"), u));
  EXPECT_EQ(u.Id, "com.github.a.b");
  EXPECT_EQ(u.Version.str(), "1.2.3");
  EXPECT_EQ(u.Repository, "r");

  // An exact match wins over a folded one.
  AppRequest both;
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"id":"folded","Id":"exact"})"), both));
  EXPECT_EQ(both.Id, "exact");
}

TEST(DecodeJSONBodyTest, MapsKeepKeysAsSent) {
  std::map<std::string, std::string> m;
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"dir":"/tmp/x","DIR":"other"})"), m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"dir", "/tmp/x"}, {"DIR", "other"}}));
  std::map<std::string, std::string> upper;
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"Dir":"/tmp/x"})"), upper));
  EXPECT_FALSE(upper.contains("dir"));
}

TEST(DecodeJSONBodyTest, BodiesThatAreRefused) {
  struct Case {
    const char* body;
    bool record_ok, map_ok;
  } cases[] = {
      {"", false, false},
      {"  \n", false, false},
      {"{", false, false},
      {"not json", false, false},
      {"[1,2]", false, false},
      {"null", true, true},
      {R"({"Id":5})", false, false},
      {R"({"dir":5})", true, false},
      {"{} {}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    AppRequest a;
    EXPECT_EQ(static_cast<bool>(DecodeJSONBody(Body(c.body), a)), c.record_ok);
    std::map<std::string, std::string> m;
    EXPECT_EQ(static_cast<bool>(DecodeJSONBody(Body(c.body), m)), c.map_ok);
  }
  AppRequest a;
  auto st = DecodeJSONBody(Body(""), a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "EOF");
}

}  // namespace
}  // namespace orvella::controllers
