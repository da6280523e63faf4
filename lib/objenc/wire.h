// The integer and byte-string layouts the object encoding is built from.
#pragma once

#include <cstdint>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella::objenc {

// Below 128: one byte. Otherwise the negated byte count (0xFF for one, down
// to 0xF8 for eight), then the value big-endian without leading zero bytes.
void PutUint(Bytes& out, uint64_t v);
// Zig-zag onto an unsigned integer: 2i for i >= 0, 2(-i-1)+1 below.
void PutInt(Bytes& out, int64_t v);
// Length, then the bytes.
void PutBytes(Bytes& out, BytesView v);

// Reads values out of one message; nothing runs past its end.
class Cursor {
 public:
  explicit Cursor(BytesView data) : data_(data) {}
  Result<uint64_t> Uint();
  Result<int64_t> Int();
  // A length-prefixed byte string, viewed in place.
  Result<BytesView> Bytes();
  // Drops n bytes.
  Status Skip(uint64_t n);
  // An element count; every element takes at least min_element_size bytes.
  Result<uint64_t> Count(uint64_t min_element_size = 1);
  size_t remaining() const { return data_.size() - pos_; }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

}  // namespace orvella::objenc
