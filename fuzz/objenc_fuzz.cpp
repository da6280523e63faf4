// Fuzzes the object decoder on what it reads from outside: private-key files
// (up to the keys built from them) and the tracker's stored registrations.
// The first byte picks the reader.
#include <cstddef>
#include <cstdint>

#include "lib/base/stream.h"
#include "lib/objenc/decoder.h"
#include "lib/objenc/type.h"
#include "tarnpost/identity/identity.h"
#include "tracker/tracker.h"

namespace objenc = orvella::objenc;

namespace {

// A record of every kind the decoder can fill, so that the generic reading
// paths run even where no stored record uses them.
const objenc::TypePtr& EveryKind() {
  static const objenc::TypePtr type = [] {
    auto leaf = objenc::RecordType("Leaf", {{"F", objenc::FlagType()},
                                            {"I", objenc::IntType()},
                                            {"U", objenc::UintType()},
                                            {"B", objenc::BytesType()},
                                            {"T", objenc::TextType()},
                                            {"N", objenc::BigIntType()}});
    return objenc::RecordType("All", {{"Leaf", leaf},
                                      {"Leaves", objenc::ListType("[]Leaf", leaf)},
                                      {"Ints", objenc::ListType("[]int", objenc::IntType())}});
  }();
  return type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orvella::BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      orvella::MemoryReader r(input);
      (void)tarnpost::identity::GobDecodeKey(r);
      break;
    }
    case 1:
      (void)orvella::tracker::DecodeSignedMessage(input);
      break;
    default: {
      // Several values from one stream, as a reader of many records sees it.
      orvella::MemoryReader r(input);
      objenc::Decoder d(r);
      for (int i = 0; i < 4; ++i) {
        if (!d.Decode(*EveryKind())) break;
      }
      break;
    }
  }
  return 0;
}
