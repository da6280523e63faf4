#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace orvella::json {
namespace {

TEST(JsonTest, FindMatchesKeysWithoutRegardToCaseExactFirst) {
  Json obj = Json::parse(R"({"NAME":"folded","name":"exact","Other":1})");
  ASSERT_NE(Find(obj, "name"), nullptr);
  EXPECT_EQ(*Find(obj, "name"), "exact");
  EXPECT_EQ(*Find(obj, "other"), 1);
  EXPECT_EQ(Find(obj, "missing"), nullptr);
  EXPECT_EQ(Find(Json::array(), "name"), nullptr);
}

TEST(JsonTest, ReadersLeaveAbsentFieldsAndRefuseWrongTypes) {
  Json obj = Json::parse(R"({"s":"x","b":true,"i":7,"n":null,"bad":[1]})");
  std::string s = "keep";
  bool b = false;
  int64_t i = 0;
  ASSERT_TRUE(ReadString(obj, "S", s));
  ASSERT_TRUE(ReadBool(obj, "b", b));
  ASSERT_TRUE(ReadInt(obj, "I", i));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  s = "keep";
  ASSERT_TRUE(ReadString(obj, "n", s));
  ASSERT_TRUE(ReadString(obj, "absent", s));
  EXPECT_EQ(s, "keep");
  auto st = ReadString(obj, "bad", s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("\"bad\""), std::string::npos);
  EXPECT_FALSE(ReadInt(obj, "s", i));
}

TEST(JsonTest, DumpReplacesInvalidUtf8AndKeepsFieldOrder) {
  Json obj;
  obj["z"] = std::string("a\xff");
  obj["a"] = 1;
  EXPECT_EQ(Dump(obj), "{\"z\":\"a\xEF\xBF\xBD\",\"a\":1}");
  EXPECT_FALSE(Parse("[1,"));
  EXPECT_EQ(*Parse("[1]"), Json::array({1}));
}

// Nesting and value counts are bounded before parsing; brackets and commas
// inside strings do not count.
TEST(JsonTest, ParseBoundsNestingAndValues) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(512)));
  auto deep = Parse(nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "json: nesting deeper than 512 levels");
  EXPECT_FALSE(Parse(std::string(10 << 20, '[')));

  std::string many = "[0";
  for (int i = 1; i < 999'000; ++i) many += ",0";
  EXPECT_TRUE(Parse(many + "]"));
  for (int i = 0; i < 1'001; ++i) many += ",0";
  EXPECT_FALSE(Parse(many + "]"));

  auto quoted = Parse("[\"[[[,,,\\\"{{\"]");
  ASSERT_TRUE(quoted) << quoted.error().text;
  EXPECT_EQ((*quoted)[0], "[[[,,,\"{{");
  EXPECT_TRUE(Parse("\"" + std::string(600, '[') + "\""));
}

}  // namespace
}  // namespace orvella::json
