/*
 * Tests the JSON body decoders on records and on maps. For records it checks keys matched without
 * regard to case, the exact error text for each wrongly typed field, and which bodies are refused;
 * for maps it checks that keys are kept exactly as sent. Each case wraps the body in a POST
 * request and compares either the decoded fields or the error text.
 */
#include "app/controllers/json_body.h"

#include <gtest/gtest.h>

#include "app/controllers/identity.h"
#include "app/controllers/messages.h"
#include "app/controllers/plugins.h"
#include "app/packaging/install.h"
#include "updater/update.h"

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
  // "extra" is unknown and must be ignored, and the preset Id shows that an absent key leaves its
  // field untouched.
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"repository":"http://github.com/a/b","extra":1})"), a));
  EXPECT_EQ(a.Repository, "http://github.com/a/b");
  EXPECT_EQ(a.Id, "kept");  // absent: unchanged

  packaging::PluginUpdate u;
  // "ID", "Changelog" and "REPOSITORY" each reach their field despite differing in case from one
  // another.
  ASSERT_TRUE(DecodeJSONBody(
      Body(R"({"ID":"com.github.a.b","version":"1.2.3","Changelog":"c","REPOSITORY":"r"})"), u));
  EXPECT_EQ(u.Id, "com.github.a.b");
  EXPECT_EQ(u.Version.str(), "1.2.3");
  EXPECT_EQ(u.Repository, "r");

  // An exact match wins over a folded one.
  AppRequest both;
  // Both keys fold to Id, and the test expects the exactly spelled key's value.
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"id":"folded","Id":"exact"})"), both));
  EXPECT_EQ(both.Id, "exact");
}

// What each record makes of a body: its fields after decoding, or the error.
template <typename Record, typename Show>
std::string Decoded(const std::string& body, Show show) {
  // The case yields either the shown fields or the error text, so each case compares a single
  // string.
  Record r;
  Status st = DecodeJSONBody(Body(body), r);
  return st ? show(r) : st.error().text;
}

TEST(DecodeJSONBodyTest, RecordFieldsAndErrors) {
  auto message = [](const std::string& body) {
    return Decoded<getMessageRequest>(body, [](const getMessageRequest& r) {
      return r.Name + "|" + r.Alias + "|" + (r.OnlyPublic ? "public" : "all") + "|" +
             std::to_string(r.Since);
    });
  };
  auto identity = [](const std::string& body) {
    return Decoded<identityRequest>(body, [](const identityRequest& r) {
      return r.FirstName + "|" + r.LastName + "|" + r.Server + "|" + r.Tracker + "|" + r.Alias +
             "|" + r.Nickname;
    });
  };
  auto plugin_update = [](const std::string& body) {
    return Decoded<packaging::PluginUpdate>(
        body, [](const packaging::PluginUpdate& r) { return json::Dump(r.ToJSON()); });
  };
  auto update = [](const std::string& body) {
    return Decoded<updater::Update>(
        body, [](const updater::Update& r) { return json::Dump(r.ToJSON()); });
  };
  // These cases cover several rules. The largest uint64 is accepted for "since", while -1, 1.5 and
  // "1" are refused. A null "since" stays 0, and a "since" nested in an unknown key is ignored. A
  // number is refused for a bool field. A top-level non-object names the record's description in
  // its error. "password" and "about" decode but are not shown.
  struct Case {
    std::string got, want;
  } cases[] = {
      {message(R"({"NAME":"n","alias":"a","onlypublic":true,"since":18446744073709551615})"),
       "n|a|public|18446744073709551615"},
      {message(R"({"since":null,"extra":{"since":1}})"), "||all|0"},
      {message(R"({"since":-1})"),
       R"(json: cannot unmarshal number into field "since" of type uint64)"},
      {message(R"({"since":1.5})"),
       R"(json: cannot unmarshal number into field "since" of type uint64)"},
      {message(R"({"since":"1"})"),
       R"(json: cannot unmarshal string into field "since" of type uint64)"},
      {message(R"({"onlyPublic":1})"),
       R"(json: cannot unmarshal number into field "onlyPublic" of type bool)"},
      {message("[]"), "json: cannot unmarshal array into a message request"},
      {identity(R"({"First":"f","LAST":"l","server":"s","tracker":"t","alias":"a",)"
                R"("nickname":"k","password":"p","about":"x"})"),
       "f|l|s|t|a|k"},
      {identity(R"({"first":1})"),
       R"(json: cannot unmarshal number into field "first" of type string)"},
      {identity("3"), "json: cannot unmarshal number into an identity request"},
      {plugin_update(R"({"version":"v2.0.0","id":"p"})"),
       R"({"Id":"p","Version":"v2.0.0","Changelog":"","Repository":""})"},
      {plugin_update(R"({"Version":2})"),
       R"(json: cannot unmarshal number into field "Version" of type string)"},
      {plugin_update(R"("x")"), "json: cannot unmarshal string into a plugin update"},
      {update(R"({"DOWNLOAD":"d","version":"1","unknown":[]})"),
       R"({"Version":"1","Changelog":"","Download":"d"})"},
      {update(R"({"Changelog":false})"),
       R"(json: cannot unmarshal boolean into field "Changelog" of type string)"},
      {update("[]"), "json: cannot unmarshal array into an update"},
  };
  // Each got string is compared to its want string.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DecodeJSONBodyTest, MapsKeepKeysAsSent) {
  std::map<std::string, std::string> m;
  // "dir" and "DIR" stay as two separate entries.
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"dir":"/tmp/x","DIR":"other"})"), m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"dir", "/tmp/x"}, {"DIR", "other"}}));
  std::map<std::string, std::string> upper;
  ASSERT_TRUE(DecodeJSONBody(Body(R"({"Dir":"/tmp/x"})"), upper));
  // "Dir" is not folded to "dir".
  EXPECT_FALSE(upper.contains("dir"));
}

// {"dir":5} passes for the record, because the unknown key is ignored, but fails for the map,
// which needs texts. Null passes both, and trailing data such as "{} {}" fails both.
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
  // A blank body's error text is exactly "EOF".
  EXPECT_EQ(st.error().text, "EOF");
}

}  // namespace
}  // namespace orvella::controllers
