// Reads values from a stream of the object encoding. Type numbers come only
// from the definitions in the stream; record fields are matched by name,
// fields the reader does not know are skipped, fields the stream lacks stay
// absent.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "lib/objenc/type.h"
#include "lib/objenc/value.h"

namespace orvella::objenc {

// No stream we write comes near this; larger messages are refused before
// anything is allocated for them.
inline constexpr size_t kMaxMessageSize = 64 << 20;

class Decoder {
 public:
  explicit Decoder(Reader& in);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads definitions up to and including the next value message, and
  // nothing past it. A stream that ends before its first byte gives the
  // end-of-data error; one that ends later gives the unexpected-end error.
  Result<Value> Decode(const Type& want);

 private:
  struct State;
  Reader& in_;
  std::unique_ptr<State> state_;
};

// Decodes the first value of a byte string; bytes after it are not read.
Result<Value> DecodeFromBytes(BytesView data, const Type& want);

}  // namespace orvella::objenc
