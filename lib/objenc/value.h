// Value trees for the object encoding. A record value holds its fields by
// position in its Type; an absent value (the default) is left out on writing
// and is what a reader leaves for fields the stream lacks.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/bytes.h"

namespace orvella::objenc {

struct BigInt {
  bool negative = false;
  Bytes magnitude;  // big-endian, no leading zero bytes; empty for zero

  // Takes an unsigned big-endian byte string of any length.
  static BigInt FromUnsigned(BytesView big_endian, bool negative = false);
  bool IsZero() const { return magnitude.empty(); }
  bool operator==(const BigInt&) const = default;
};

class Value;

struct ListValue {
  std::vector<Value> items;
  bool operator==(const ListValue& other) const;
};

struct RecordValue {
  std::vector<Value> fields;  // by field position; missing trailing ones are absent
  // The field at position i, or an absent value.
  const Value& at(size_t i) const;
  bool operator==(const RecordValue& other) const;
};

class Value {
 public:
  Value() = default;
  static Value Flag(bool v) { return Value(Storage(v)); }
  static Value Int(int64_t v) { return Value(Storage(v)); }
  static Value Uint(uint64_t v) { return Value(Storage(v)); }
  // Byte strings and texts are both held as byte strings; the type tells them apart.
  static Value Bytes(BytesView v) { return Value(Storage(std::string(v))); }
  static Value Text(std::string_view v) { return Bytes(v); }
  static Value Big(BigInt v) { return Value(Storage(std::move(v))); }
  static Value List(std::vector<Value> items) {
    return Value(Storage(ListValue{std::move(items)}));
  }
  static Value Record(std::vector<Value> fields) {
    return Value(Storage(RecordValue{std::move(fields)}));
  }

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  // Each accessor gives nothing when the value is absent or of another kind.
  const bool* AsFlag() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const std::string* AsBytes() const { return std::get_if<std::string>(&v_); }
  const BigInt* AsBig() const { return std::get_if<BigInt>(&v_); }
  const ListValue* AsList() const { return std::get_if<ListValue>(&v_); }
  const RecordValue* AsRecord() const { return std::get_if<RecordValue>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, std::string, BigInt,
                               ListValue, RecordValue>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

}  // namespace orvella::objenc
