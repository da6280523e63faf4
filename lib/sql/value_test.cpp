/*
 * Checks that text and byte strings keep separate types, and runs each conversion over a table of
 * inputs, where an empty optional means the conversion must fail.
 */
#include "lib/sql/value.h"

#include <gtest/gtest.h>

namespace orvella::sql {
namespace {

TEST(ValueTest, TextAndBytesStayDistinct) {
  Value text = std::string("ab");
  Value bytes = Value::Blob("ab");
  EXPECT_EQ(text.type(), Type::kText);
  EXPECT_EQ(bytes.type(), Type::kBytes);
  // Same content, different type: equality compares the type first.
  EXPECT_NE(text, bytes);
  EXPECT_EQ(Value("x").type(), Type::kText);
  EXPECT_EQ(Value(true).type(), Type::kBool);
  EXPECT_EQ(Value(7).type(), Type::kInt);
  EXPECT_EQ(Value(int64_t{7}).type(), Type::kInt);
  EXPECT_EQ(Value().type(), Type::kNull);
}

TEST(ValueTest, Conversions) {
  struct Case {
    Value in;
    std::optional<int64_t> as_int;
    std::optional<bool> as_bool;
    std::optional<std::string> as_text;
  };
  // Value(2.0) gives 2 through the whole-number check and "2" through shortest formatting;
  // Value(1.5) fails both as an integer and as a boolean.
  const Case cases[] = {
      {Value(5), 5, std::nullopt, "5"},
      {Value(1), 1, true, "1"},
      {Value(0), 0, false, "0"},
      {Value(true), 1, true, "true"},
      {Value("42"), 42, std::nullopt, "42"},
      {Value("t"), std::nullopt, true, "t"},
      {Value("abc"), std::nullopt, std::nullopt, "abc"},
      {Value(""), std::nullopt, std::nullopt, ""},
      {Value(2.0), 2, std::nullopt, "2"},
      {Value(1.5), std::nullopt, std::nullopt, "1.5"},
      {Value::Blob("17"), 17, std::nullopt, "17"},
      {Value(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.DebugString());
    auto i = ToInt(c.in);
    // Comparing has_value first catches a conversion that succeeds where failure is expected,
    // which the value comparison below would skip.
    EXPECT_EQ(i.has_value(), c.as_int.has_value());
    if (i && c.as_int) {
      EXPECT_EQ(*i, *c.as_int);
    }
    auto b = ToBool(c.in);
    EXPECT_EQ(b.has_value(), c.as_bool.has_value());
    if (b && c.as_bool) {
      EXPECT_EQ(*b, *c.as_bool);
    }
    auto t = ToText(c.in);
    EXPECT_EQ(t.has_value(), c.as_text.has_value());
    if (t && c.as_text) {
      EXPECT_EQ(*t, *c.as_text);
    }
  }
}

TEST(ValueTest, NullReadsAsEmptyBytesButFailsElsewhere) {
  EXPECT_EQ(ToBytes(Value()).value(), "");
  EXPECT_FALSE(ToFloat(Value()).has_value());
  // The text holds "NULL" because the error message includes the value's rendering and its type
  // name.
  EXPECT_NE(ToInt(Value()).error().text.find("NULL"), std::string::npos);
}

TEST(ValueTest, OutOfRangeFloatIsNoInteger) {
  EXPECT_FALSE(ToInt(Value(1e19)).has_value());
  // Twenty nines exceed int64, so from_chars reports them out of range.
  EXPECT_FALSE(ToInt(Value("99999999999999999999")).has_value());
}

}  // namespace
}  // namespace orvella::sql
