#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/json/json.h"

namespace orvella::json {
namespace {

std::string Written(std::string_view s) {
  std::string out;
  TextWriter(out).String(s);
  return out;
}

// Texts whose encoding must match the tree's byte for byte, the odd ones
// above all: escapes, every code point length and its edges, and bytes that
// are not UTF-8 in each place the replacement can be decided.
TEST(TextWriterTest, StringsAsDumpWritesThem) {
  std::vector<std::string> table = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x7f delete is not escaped",
      "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
      "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
      "\x80",                       // a lone continuation
      "ab\xC3",                     // cut at the end
      "ab\xE2\x82",                 // cut after two of three
      "\xC0\x80 \xC1\xBF",          // overlong two-byte forms
      "\xE0\x80\x80 \xE0\x9F\xBF",  // overlong three-byte forms
      "\xED\xA0\x80 \xED\xBF\xBF",  // surrogates
      "\xF0\x80\x80\x80",           // overlong four-byte form
      "\xF4\x90\x80\x80",           // past U+10FFFF
      "\xF5\x80\x80\x80 \xFF \xFE",
      "\xE2\x82\n\"x",  // cut, then escapes
      "\xC3\xA9\xE2\x28\xA1\xC3\xA9",
  };
  for (int c = 0; c < 0x20; ++c) table.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const std::string& s : table) {
    EXPECT_EQ(Written(s), Dump(Json(s))) << HexEncode(s);
  }
}

// Random texts over the bytes where the two could part: the ASCII edges,
// continuation bytes and every kind of lead byte; short ones dense with
// them, longer ones mostly plain so that the odd bytes fall at every place
// of a block copied at once.
TEST(TextWriterTest, RandomBytesAsDumpWritesThem) {
  const std::string alphabet =
      "a\"\\\x01\x1f\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0\xf1"
      "\xf3\xf4\xf5\xff";
  std::mt19937 rng(45);
  for (int i = 0; i < 100000; ++i) {
    const bool dense = i % 2 == 0;
    std::string s(rng() % (dense ? 9 : 48), ' ');
    for (char& c : s) {
      c = dense || rng() % 16 == 0 ? alphabet[rng() % alphabet.size()] : "a~ 0"[rng() % 4];
    }
    ASSERT_EQ(Written(s), Dump(Json(s))) << HexEncode(s);
  }
}

TEST(TextWriterTest, Base64AsTheTreeHoldsIt) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string out;
    TextWriter(out).Base64(bytes);
    EXPECT_EQ(out, Dump(Json(Base64Encode(bytes)))) << n;
  }
}

// Commas and colons at every level, after containers, empty ones included.
TEST(TextWriterTest, NestedValuesAsDumpWritesThem) {
  Json tree = Json::array();
  tree.push_back(Json::object());
  tree.push_back(Json::array());
  Json obj = Json::object();
  obj["a"] = nullptr;
  obj["b"] = true;
  obj["c"] = false;
  obj["d"] = std::numeric_limits<int64_t>::min();
  obj["e"] = std::numeric_limits<int64_t>::max();
  obj["f"] = Json::object();
  obj["f"]["k\"\n\xC3"] = Json::array({0, -1, "x"});
  obj["g"] = Json::array({Json::array(), Json::object(), nullptr});
  obj[""] = "";
  tree.push_back(obj);
  tree.push_back(42);

  std::string out;
  TextWriter w(out);
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.PlainKey("a");
  w.Null();
  w.Key("b");
  w.Bool(true);
  w.Key("c");
  w.Bool(false);
  w.Key("d");
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("e");
  w.Int(std::numeric_limits<int64_t>::max());
  w.Key("f");
  w.BeginObject();
  w.Key("k\"\n\xC3");
  w.BeginArray();
  w.Int(0);
  w.Int(-1);
  w.String("x");
  w.EndArray();
  w.EndObject();
  w.PlainKey("g");
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.Key("");
  w.String("");
  w.EndObject();
  w.Int(42);
  w.EndArray();
  EXPECT_EQ(out, Dump(tree));
}

// The writer appends: what the buffer held stays in front.
TEST(TextWriterTest, AppendsToWhatTheBufferHolds) {
  std::string out = "prefix:";
  TextWriter w(out);
  w.String("x");
  EXPECT_EQ(out, "prefix:\"x\"");
}

}  // namespace
}  // namespace orvella::json
