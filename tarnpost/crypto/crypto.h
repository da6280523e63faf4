// The fixed cryptographic vocabulary of Tarnpost: key forms, fingerprints,
// hybrid encryption (RSA-OAEP-wrapped AES-256-CFB) and ECDSA P-256
// signatures over a caller-supplied digest. Everything here is safe to call
// from any number of threads at once.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace tarnpost::crypto {

using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

// First byte of the 65-byte signing-key form (not the usual 0x04).
inline constexpr BytesView ECDSAPrefix{"\x03", 1};
// First bytes of the RSA public-key blob.
inline constexpr BytesView RSAPrefix{"TP-RSA", 6};
// Recipient-entry markers: key field holds an RSA-OAEP-wrapped AES key / data is plain.
inline constexpr BytesView EncryptionRSA{"\x01\x01", 2};
inline constexpr BytesView EncryptionNone{"\x00\x00", 2};
// Signing-function marker written into every signed message.
inline constexpr BytesView SigningECDSA{"\x00", 1};
// Size in bits of every generated AES key.
inline constexpr int AESKeySize = 256;

// A raw AES key (32 bytes when generated here) and its RSA-OAEP ciphertext.
using AESKey = Bytes;
using EncryptedAESKey = Bytes;

// Shared ownership of an OpenSSL key; copies are cheap and share the key,
// which is never modified after construction.
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Big integers below are unsigned big-endian magnitudes without leading zero
// bytes; zero is the empty string. Accessors of an empty key return "".

class EcPublicKey {
 public:
  EcPublicKey() = default;
  // Takes a P-256 key (public or key pair); anything else is refused.
  static Result<EcPublicKey> FromPkey(PkeyPtr pkey);

  bool valid() const { return pkey_ != nullptr; }
  explicit operator bool() const { return valid(); }
  EVP_PKEY* get() const { return pkey_.get(); }
  const PkeyPtr& pkey() const { return pkey_; }

  Bytes X() const;
  Bytes Y() const;

  // Same public point (two empty keys are equal).
  bool operator==(const EcPublicKey& other) const;

 private:
  friend class EcPrivateKey;
  friend Result<EcPublicKey> BytesToKey(BytesView form);
  explicit EcPublicKey(PkeyPtr pkey) : pkey_(std::move(pkey)) {}
  PkeyPtr pkey_;
};

class EcPrivateKey {
 public:
  EcPrivateKey() = default;
  // Refuses a scalar outside [1, n-1], a point off the curve, coordinates
  // longer than 32 bytes, or a point that is not D times the generator.
  static Result<EcPrivateKey> FromComponents(BytesView d, BytesView x, BytesView y);
  // Takes a P-256 key pair; anything else is refused.
  static Result<EcPrivateKey> FromPkey(PkeyPtr pkey);

  bool valid() const { return pkey_ != nullptr; }
  explicit operator bool() const { return valid(); }
  EVP_PKEY* get() const { return pkey_.get(); }
  const PkeyPtr& pkey() const { return pkey_; }

  // Shares this key's EVP_PKEY (which holds the public point too).
  EcPublicKey Public() const { return EcPublicKey(pkey_); }
  Bytes D() const;
  Bytes X() const;
  Bytes Y() const;

 private:
  explicit EcPrivateKey(PkeyPtr pkey) : pkey_(std::move(pkey)) {}
  PkeyPtr pkey_;
};

class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  // Refuses a zero modulus and an exponent below 1.
  static Result<RsaPublicKey> FromComponents(BytesView n, int64_t e);
  // Takes an RSA key (public or key pair) whose exponent fits in int64.
  static Result<RsaPublicKey> FromPkey(PkeyPtr pkey);

  bool valid() const { return pkey_ != nullptr; }
  explicit operator bool() const { return valid(); }
  EVP_PKEY* get() const { return pkey_.get(); }
  const PkeyPtr& pkey() const { return pkey_; }

  Bytes N() const;
  int64_t E() const;  // 0 for an empty key

  bool operator==(const RsaPublicKey& other) const;

 private:
  friend class RsaPrivateKey;
  explicit RsaPublicKey(PkeyPtr pkey) : pkey_(std::move(pkey)) {}
  PkeyPtr pkey_;
};

class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;
  // Builds a key from modulus, public and private exponent and its prime
  // factors (two for keys generated here; up to five accepted, or none for a
  // key without factors). The CRT values are derived here. Refuses zero or
  // inconsistent components (primes whose product is not the modulus).
  static Result<RsaPrivateKey> FromComponents(BytesView n, int64_t e, BytesView d,
                                              const std::vector<Bytes>& primes);
  // Takes an RSA key pair whose exponent fits in int64.
  static Result<RsaPrivateKey> FromPkey(PkeyPtr pkey);

  bool valid() const { return pkey_ != nullptr; }
  explicit operator bool() const { return valid(); }
  EVP_PKEY* get() const { return pkey_.get(); }
  const PkeyPtr& pkey() const { return pkey_; }

  // Shares this key's EVP_PKEY.
  RsaPublicKey Public() const { return RsaPublicKey(pkey_); }
  Bytes N() const;
  int64_t E() const;
  Bytes D() const;
  // The prime factors in the key's order.
  std::vector<Bytes> Primes() const;

 private:
  explicit RsaPrivateKey(PkeyPtr pkey) : pkey_(std::move(pkey)) {}
  PkeyPtr pkey_;
};

// A P-256 key pair from the system's random source.
Result<EcPrivateKey> GenerateEcKey();
// An RSA key pair with public exponent 65537.
Result<RsaPrivateKey> GenerateRsaKey(int bits = 2048);

// SHA-256 (32 bytes) and RIPEMD-160 (20 bytes) digests.
Bytes HashSHA(BytesView data);
Bytes HashRIP(BytesView data);

// The 24-byte fingerprint of a signing-key form: RIPEMD-160(SHA-256(form))
// followed by a 4-byte check value. Hashes whatever bytes it is given.
Bytes BytesToAddress(BytesView key_form);

// The 65-byte signing-key form: 0x03, X and Y each left-padded to 32 bytes.
// Throws orvella::TaskAbort for an empty key.
Bytes KeyToBytes(const EcPublicKey& key);
// Reads a signing-key form. A point that is not on P-256 is refused.
Result<EcPublicKey> BytesToKey(BytesView form);

// The RSA public-key blob: "TP-RSA", int32 8, int64 exponent, int32 modulus
// length, modulus. Throws orvella::TaskAbort for an empty key.
Bytes RSAToBytes(const RsaPublicKey& key);
// Reads an RSA public-key blob. Blobs that end inside a fixed-size field give
// orvella's end-of-data / unexpected-end errors; bytes after the modulus are
// ignored; a short modulus is completed with zero bytes.
Result<RsaPublicKey> BytesToRSA(BytesView blob);

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) of an AES key.
Result<EncryptedAESKey> EncryptAESKey(BytesView key, const RsaPublicKey& pub);

struct HybridCiphertext {
  Bytes ciphertext;  // 16-byte IV, then AES-256-CFB of the plaintext
  AESKey key;        // the fresh key
};
Result<HybridCiphertext> EncryptDataWithRandomAESKey(BytesView plaintext);

// Unwraps the AES key with the private key and decrypts IV-first ciphertext.
Result<Bytes> HybridDecryption(const RsaPrivateKey& key, BytesView encrypted_key,
                               BytesView ciphertext);

struct Signature {
  Bytes r;  // unsigned big-endian, no leading zero bytes
  Bytes s;
};
// ECDSA over the given digest (not hashed again).
Result<Signature> SignPayload(const EcPrivateKey& key, BytesView digest);
// True only for a valid signature; r and s are unsigned big-endian of any length.
bool VerifyPayload(const EcPublicKey& key, BytesView digest, BytesView r, BytesView s);

// Free OpenSSL contexts; defined out of line so that users of this header
// need not include OpenSSL's.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const;
};

// AES-CFB128 over a stream of arbitrary chunks. The key size picks AES-128,
// -192 or -256 (32 bytes for every key generated here); the IV is 16 bytes.
class AesCfbStream {
 public:
  enum class Mode { kEncrypt, kDecrypt };

  static Result<AesCfbStream> Create(BytesView key, BytesView iv, Mode mode);

  // Transforms in into out (out.size() >= in.size(); out may be in itself).
  Status Update(BytesView in, std::span<char> out);
  // Transforms data in place.
  Status Update(std::span<char> data) { return Update(BytesView(data.data(), data.size()), data); }

 private:
  explicit AesCfbStream(std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx)
      : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_;
};

// A running SHA-256 over data that arrives in pieces, so that an attachment
// is hashed without being held. OpenSSL fails here only when it runs out of
// memory; that aborts the running task (orvella::TaskAbort).
class Sha256Stream {
 public:
  Sha256Stream();

  void Update(BytesView data);
  // The digest of everything so far; the stream goes on accepting data.
  Bytes Digest() const;

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

}  // namespace tarnpost::crypto
