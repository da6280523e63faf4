// Fuzzes the message layers end to end with a fixed identity: read a frame,
// decrypt, verify and reconstruct. The first byte picks the input's form:
//   even: the bytes as a peer sends them (signatures and ciphertext fuzzed
//         too, so most mutations stop at the check that should stop them);
//   odd:  the bytes are the signed container, which the client identity
//         signs and encrypts here, so that mutations reach the unpacking.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "lib/base/clock.h"
#include "lib/base/stream.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/wire/frame.h"

namespace msg = tarnpost::message;

namespace {

void Unpack(const msg::EncryptedMessage& m) {
  const auto& id = *orvella::fuzz::ServerIdentity();
  auto now = orvella::FixedClock(orvella::fuzz::kSeedTime);
  (void)m.Reconstruct(id, msg::TimeWindow::kCheck, now);
  // The same steps one by one, as the servers take them.
  auto decrypted = m.Decrypt(id);
  if (!decrypted) return;
  auto verified = std::move(*decrypted).Verify();
  if (!verified) return;
  (void)verified->ReconstructMessage();
  (void)m.ToBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orvella::BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    orvella::MemoryReader r(input);
    auto m = msg::ReadMessageFromConnection(r);
    if (m) Unpack(*m);
    return 0;
  }
  // A signed message whose container is the input, made the way a client
  // makes one, then read back as a server reads it.
  auto id = orvella::fuzz::ClientIdentity();
  msg::SignedMessage s;
  s.Data = orvella::Bytes(input);
  s.SigningFunc = orvella::Bytes(1, '\0');
  if (!s.AddSignature(*id)) return 0;
  auto encrypted = s.EncryptWithKey(orvella::fuzz::ServerIdentity()->Address);
  if (!encrypted) return 0;
  auto bytes = encrypted->ToBytes();
  if (!bytes) return 0;
  auto m = msg::CreateEncryptedMessageFromBytes(*bytes);
  if (!m) __builtin_trap();  // what we wrote must read back
  Unpack(*m);
  return 0;
}
