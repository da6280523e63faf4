// Values that travel to and from SQL: parameters bound by name and the cells
// of result rows. Text and byte strings are kept apart, because byte strings
// bind as blob (SQLite) or bytea (PostgreSQL) and text does not.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella::sql {

enum class Type { kNull, kInt, kFloat, kText, kBytes, kBool };

class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::kBool), int_(b ? 1 : 0) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v)
      : type_(Type::kInt), int_(static_cast<int64_t>(v)) {}
  Value(double d) : type_(Type::kFloat), float_(d) {}
  // Plain strings are text; byte strings must say so with Blob().
  Value(const char* text) : type_(Type::kText), str_(text) {}
  Value(std::string text) : type_(Type::kText), str_(std::move(text)) {}
  Value(std::string_view text) : type_(Type::kText), str_(text) {}

  static Value Text(std::string text) { return Value(std::move(text)); }
  static Value Blob(Bytes bytes) {
    Value v;
    v.type_ = Type::kBytes;
    v.str_ = std::move(bytes);
    return v;
  }

  // The same values set in place: a cursor reads every row into the cells
  // of the one before, and a text keeps its buffer.
  void SetNull() { Set(Type::kNull, 0, 0, {}); }
  void SetInt(int64_t v) { Set(Type::kInt, v, 0, {}); }
  void SetFloat(double d) { Set(Type::kFloat, 0, d, {}); }
  void SetText(std::string_view text) { Set(Type::kText, 0, 0, text); }
  void SetBlob(std::string_view bytes) { Set(Type::kBytes, 0, 0, bytes); }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  // Raw access; the caller has checked type().
  int64_t int_value() const { return int_; }
  bool bool_value() const { return int_ != 0; }
  double float_value() const { return float_; }
  const std::string& str() const { return str_; }  // text or bytes

  bool operator==(const Value& o) const;
  // For error messages and test output.
  std::string DebugString() const;

 private:
  void Set(Type type, int64_t i, double d, std::string_view s) {
    type_ = type;
    int_ = i;
    float_ = d;
    str_.assign(s.data(), s.size());
  }

  Type type_ = Type::kNull;
  int64_t int_ = 0;
  double float_ = 0;
  std::string str_;
};

// Named arguments: parameter name (without the colon) to value.
using Args = std::map<std::string, Value, std::less<>>;

const char* TypeName(Type t);

// Conversions used when a cell is read into a typed field. They follow the
// usual scanning rules: numbers and text convert where the text is a number,
// 0 and 1 read as booleans, NULL reads as an empty byte string but is an
// error for every other type.
Result<int64_t> ToInt(const Value& v);
Result<double> ToFloat(const Value& v);
Result<bool> ToBool(const Value& v);
Result<std::string> ToText(const Value& v);
Result<Bytes> ToBytes(const Value& v);

}  // namespace orvella::sql
