// Fuzzes the key forms, RSA public-key blobs, hybrid ciphertexts and
// address texts that arrive from peers. The first byte picks the reader.
// Keys that read back are written again and must read the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"

namespace crypto = tarnpost::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orvella::BytesView in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto key = crypto::BytesToKey(in);
      if (!key) break;
      orvella::Bytes form = crypto::KeyToBytes(*key);
      auto again = crypto::BytesToKey(form);
      if (!again || crypto::KeyToBytes(*again) != form) __builtin_trap();
      (void)crypto::BytesToAddress(form);
      break;
    }
    case 1: {
      auto key = crypto::BytesToRSA(in);
      if (!key) break;
      auto again = crypto::BytesToRSA(crypto::RSAToBytes(*key));
      if (!again || !(*again == *key)) __builtin_trap();
      break;
    }
    case 2: {
      // A wrapped key of the length its first byte gives, then the ciphertext.
      if (in.empty()) break;
      size_t n = std::min<size_t>(static_cast<uint8_t>(in[0]) * 2, in.size() - 1);
      (void)crypto::HybridDecryption(orvella::fuzz::ServerIdentity()->EncryptionKey,
                                     in.substr(1, n), in.substr(1 + n));
      break;
    }
    default: {
      auto a = tarnpost::identity::CreateAddressFromString(in);
      if (a && !a->EqualsBytes(a->Fingerprint)) __builtin_trap();
      break;
    }
  }
  return 0;
}
