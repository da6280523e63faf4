/*
 * Put functions append the integer and byte-string layouts to a buffer, and Cursor reads them back
 * from one message, checking each length against what remains.
 */
#include "lib/objenc/wire.h"

namespace orvella::objenc {

void PutUint(Bytes& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char be[8];
  int n = 0;
  // n counts the significant bytes: 300 (0x012C) gives n=2 and is written as 0xFE 0x01 0x2C.
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) be[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  out.push_back(static_cast<char>(256 - n));
  out.append(be, n);
}

void PutInt(Bytes& out, int64_t v) {
  // -1 maps to 1 and 1 maps to 2; for -3, ~(-3)=2, shifted that is 4, or 1 gives 5.
  uint64_t u = v < 0 ? (static_cast<uint64_t>(~v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutBytes(Bytes& out, BytesView v) {
  PutUint(out, v.size());
  out.append(v);
}

namespace {
Error PastEnd() { return Error::Text("objenc: value runs past the end of its message"); }
}  // namespace

Result<uint64_t> Cursor::Uint() {
  if (pos_ >= data_.size()) return Fail(PastEnd());
  uint8_t b = static_cast<uint8_t>(data_[pos_++]);
  if (b < 0x80) return b;
  size_t n = 256 - b;
  // A count byte of 0xF7 or lower would mean nine or more bytes, which a uint64 cannot hold.
  if (n > 8) return Fail("objenc: unsigned integer longer than eight bytes");
  if (n > remaining()) return Fail(PastEnd());
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
  return v;
}

Result<int64_t> Cursor::Int() {
  uint64_t u = ORV_TRY(Uint());
  return (u & 1) ? ~static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
}

Result<BytesView> Cursor::Bytes() {
  uint64_t n = ORV_TRY(Uint());
  if (n > remaining()) return Fail("objenc: byte string longer than the rest of its message");
  BytesView out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

Status Cursor::Skip(uint64_t n) {
  if (n > remaining()) return Fail(PastEnd());
  pos_ += n;
  return Ok();
}

Result<uint64_t> Cursor::Count(uint64_t min_element_size) {
  uint64_t n = ORV_TRY(Uint());
  // Dividing rather than multiplying cannot overflow, and it rejects counts that could not fit
  // even at the minimum element size.
  if (n > remaining() / min_element_size) {
    return Fail("objenc: element count larger than the rest of its message");
  }
  return n;
}

}  // namespace orvella::objenc
