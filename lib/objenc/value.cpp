/*
 * Normalizes big integers and compares list and record values.
 */
#include "lib/objenc/value.h"

#include <algorithm>

namespace orvella::objenc {

BigInt BigInt::FromUnsigned(BytesView big_endian, bool negative) {
  // Leading zero bytes are dropped, so {0,0,1,2} keeps {1,2}; input of only zero bytes stays zero
  // with no sign.
  size_t start = big_endian.find_first_not_of('\0');
  BigInt out;
  if (start == BytesView::npos) return out;  // zero has no sign
  out.negative = negative;
  out.magnitude = Bytes(big_endian.substr(start));
  return out;
}

bool ListValue::operator==(const ListValue& other) const { return items == other.items; }

const Value& RecordValue::at(size_t i) const {
  static const Value absent;
  return i < fields.size() ? fields[i] : absent;
}

bool RecordValue::operator==(const RecordValue& other) const {
  // The comparison runs to the longer record, and at() pads the shorter one with absent values, so
  // a missing trailing field equals an explicit absent one.
  size_t n = std::max(fields.size(), other.fields.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(at(i) == other.at(i))) return false;
  }
  return true;
}

}  // namespace orvella::objenc
