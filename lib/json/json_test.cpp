/*
 * Tests the JSON helpers on small literal texts. They check Find's preference for an exact key,
 * and that the readers keep their target on an absent or null member. They also check Dump's
 * replacement bytes and field order, and that Parse's pre-scan bounds refuse text both under the
 * default limits and under a small Limits.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace orvella::json {
namespace {

TEST(JsonTest, FindMatchesKeysWithoutRegardToCaseExactFirst) {
  // "NAME" folds to the key first, but the exact "name" that follows must still win.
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
  // "S" and "I" match only by case folding.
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
  // The byte 0xff becomes U+FFFD, and "z" stays before "a" because insertion order is kept.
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
  // 10 MiB is under the 32 MiB byte bound, so the depth check refuses it at the 513th bracket.
  EXPECT_FALSE(Parse(std::string(10 << 20, '[')));

  // The count is 1 + 1 for the bracket + 998,999 commas = 999,001; the 1,001 more commas below
  // bring it to 1,000,002.
  std::string many = "[0";
  for (int i = 1; i < 999'000; ++i) many += ",0";
  EXPECT_TRUE(Parse(many + "]"));
  for (int i = 0; i < 1'001; ++i) many += ",0";
  EXPECT_FALSE(Parse(many + "]"));

  // The brackets, commas and escaped quote all lie inside the string and must not count.
  auto quoted = Parse("[\"[[[,,,\\\"{{\"]");
  ASSERT_TRUE(quoted) << quoted.error().text;
  EXPECT_EQ((*quoted)[0], "[[[,,,\"{{");
  EXPECT_TRUE(Parse("\"" + std::string(600, '[') + "\""));
}

// Each bound of a Limits refuses on its own, just past its figure; what a
// request may hold is far less than a document.
TEST(JsonTest, ParseWithLimits) {
  // The 64-byte case holds 62 spaces plus "[]"; in list(7, "[]") the count runs 2 at the outer
  // bracket, then 3,4 / 5,6 / 7,8 and fails at 9, the fourth inner array.
  const Limits small{64, 3, 8};
  auto list = [](int n, const char* item) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + item;
    return s + "]";
  };
  struct Case {
    std::string text;
    bool ok;
    const char* error;
  } cases[] = {
      {std::string(64 - 2, ' ') + "[]", true, ""},
      {std::string(64 - 1, ' ') + "[]", false, "json: text longer than 64 bytes"},
      {"[[[]]]", true, ""},
      {"[[[[]]]]", false, "json: nesting deeper than 3 levels"},
      {list(6, "0"), true, ""},
      {list(8, "0"), false, "json: more than 8 values"},
      {list(7, "[]"), false, "json: more than 8 values"},  // arrays are values too
      {"{\"a\":[],\"b\":{},\"c\":0}", true, ""},
      {"[\"[[[[,,,,,,,,,,\"]", true, ""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text, small);
    EXPECT_EQ(bool(got), c.ok) << c.text;
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().text, c.error) << c.text;
    }
  }

  // A "/realtime" message's worth of empty arrays is refused as a request.
  std::string arrays = list(349'000, "[]");
  // The count is 1 + 1 + 349,000 brackets + 348,999 commas = 698,001, within the document bound.
  EXPECT_TRUE(Parse(arrays));
  auto refused = Parse(arrays, kRequestLimits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "json: more than 32768 values");
  // The count is 1 + 1 + 4,096 braces + 4,096 inner commas + 4,095 outer commas = 12,289, under
  // 32,768.
  EXPECT_TRUE(Parse(list(4'096, "{\"alias\":\"a\",\"fingerprint\":\"f\"}"), kRequestLimits));
}

}  // namespace
}  // namespace orvella::json
