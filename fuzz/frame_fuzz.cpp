// Fuzzes the frame reader: a byte stream in, frames out, each payload decoded
// as the outermost protocol record.
#include <cstddef>
#include <cstdint>

#include "lib/base/stream.h"
#include "tarnpost/wire/frame.h"
#include "tarnpost/wire/wire.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvella::BytesView input(reinterpret_cast<const char*>(data), size);
  // What a server reads ahead must agree with what the reader then takes.
  size_t announced = tarnpost::wire::FrameSize(input);
  orvella::MemoryReader r(input);
  for (int frames = 0; frames < 64; ++frames) {
    size_t before = r.Remaining();
    auto payload = tarnpost::wire::ReadBytes(r);
    if (!payload) break;
    if (frames == 0 && announced != 0 &&
        announced != tarnpost::wire::kFrameHeaderSize + payload->size()) {
      __builtin_trap();
    }
    if (before - r.Remaining() != tarnpost::wire::kFrameHeaderSize + payload->size()) {
      __builtin_trap();
    }
    tarnpost::wire::EncryptedMessage msg;
    // The recipient count read from the tags is the one the decoder builds,
    // or past any bound; never fewer, or a bound on it could be passed.
    const size_t counted =
        tarnpost::wire::CountField(*payload, tarnpost::wire::EncryptedMessage::kHeaderFieldNumber);
    if (tarnpost::wire::Unmarshal(*payload, msg) && counted != tarnpost::wire::kUncounted &&
        counted != static_cast<size_t>(msg.header_size())) {
      __builtin_trap();
    }
  }
  return 0;
}
