/*
 * Implements equality, a short rendering for messages, and the checked conversions applied when a
 * cell is read into a typed field. Each conversion switches on the stored type and returns at once
 * where that type maps cleanly. Otherwise it falls through to one shared error, built from the
 * value's rendering and its type name. NULL converts only to bytes, as an empty string.
 */
#include "lib/sql/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvella::sql {

namespace {

std::string FormatFloat(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Control bytes, the double quote and the backslash become \xNN in lowercase hex, so a newline
// reads \x0a; bytes from 0x80 up pass unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// For Value("abc") and "integer" this gives: sql: cannot convert "abc" (text) to integer.
Error CannotConvert(const Value& v, const char* to) {
  return Error::Text("sql: cannot convert " + v.DebugString() + " (" + TypeName(v.type()) +
                     ") to " + to);
}

// "42" and "-7" pass, while "", " 42", "+42", "4x" and numbers beyond the int64 range fail,
// because the whole string must be read.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

}  // namespace

const char* TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "NULL";
    case Type::kInt:
      return "integer";
    case Type::kFloat:
      return "float";
    case Type::kText:
      return "text";
    case Type::kBytes:
      return "bytes";
    case Type::kBool:
      return "boolean";
  }
  return "unknown";
}

// Values of different types never compare equal, so Value(1) differs from Value(true), and text
// differs from bytes with the same content; a NaN float is unequal even to itself.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::kNull:
      return true;
    case Type::kInt:
    case Type::kBool:
      return int_ == o.int_;
    case Type::kFloat:
      return float_ == o.float_;
    case Type::kText:
    case Type::kBytes:
      return str_ == o.str_;
  }
  return false;
}

std::string Value::DebugString() const {
  switch (type_) {
    case Type::kNull:
      return "NULL";
    case Type::kInt:
      return std::to_string(int_);
    case Type::kBool:
      return int_ ? "true" : "false";
    case Type::kFloat:
      return FormatFloat(float_);
    case Type::kText:
      // Text is cut to 64 bytes with "..." inside the quotes; bytes show at most 32 as hex, with
      // "..." before the closing quote when there are more.
      return Quote(str_.size() > 64 ? str_.substr(0, 64) + "..." : str_);
    case Type::kBytes:
      return "x'" + HexEncode(BytesView(str_).substr(0, 32)) + (str_.size() > 32 ? "...'" : "'");
  }
  return "?";
}

Result<int64_t> ToInt(const Value& v) {
  switch (v.type()) {
    case Type::kInt:
      return v.int_value();
    case Type::kBool:
      return v.int_value();
    case Type::kFloat: {
      // The bounds are -2^63 and 2^63: the lower one is an int64 value and the upper one is not,
      // so 9.3e18 and 1e19 fail instead of overflowing the cast.
      double d = v.float_value();
      // Only whole numbers in range convert; 1.5 is not an integer.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
          d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
      break;
    }
    case Type::kText:
    case Type::kBytes:
      if (auto n = ParseInt(v.str())) return *n;
      break;
    case Type::kNull:
      break;
  }
  return std::unexpected(CannotConvert(v, "integer"));
}

Result<double> ToFloat(const Value& v) {
  switch (v.type()) {
    case Type::kFloat:
      return v.float_value();
    case Type::kInt:
      return static_cast<double>(v.int_value());
    case Type::kText:
    case Type::kBytes: {
      const std::string& s = v.str();
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return d;
      break;
    }
    case Type::kBool:
    case Type::kNull:
      break;
  }
  return std::unexpected(CannotConvert(v, "float"));
}

Result<bool> ToBool(const Value& v) {
  switch (v.type()) {
    case Type::kBool:
      return v.bool_value();
    case Type::kInt:
      // Only 0 and 1 read as booleans; 2 fails.
      if (v.int_value() == 0 || v.int_value() == 1) return v.int_value() == 1;
      break;
    case Type::kText:
    case Type::kBytes: {
      const std::string& s = v.str();
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
        return true;
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
        return false;
      break;
    }
    case Type::kFloat:
      if (v.float_value() == 0 || v.float_value() == 1) return v.float_value() == 1;
      break;
    case Type::kNull:
      break;
  }
  return std::unexpected(CannotConvert(v, "boolean"));
}

Result<std::string> ToText(const Value& v) {
  switch (v.type()) {
    case Type::kText:
    case Type::kBytes:
      return v.str();
    case Type::kInt:
      return std::to_string(v.int_value());
    case Type::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Type::kFloat:
      return FormatFloat(v.float_value());
    case Type::kNull:
      break;
  }
  return std::unexpected(CannotConvert(v, "text"));
}

Result<Bytes> ToBytes(const Value& v) {
  // This is the only case where the result differs from ToText: NULL gives an empty byte string
  // instead of an error.
  if (v.is_null()) return Bytes();
  return ToText(v);
}

}  // namespace orvella::sql
