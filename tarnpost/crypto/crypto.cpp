/*
 * Wraps OpenSSL for the keys and primitives of tarnpost: P-256 signing keys and RSA encryption
 * keys built from components, from OpenSSL objects or from byte forms, plus SHA-256 and RIPEMD-160
 * hashing, AES-CFB with a random IV in front, RSA-OAEP key wrapping and ECDSA over a digest the
 * caller supplies. Digests and ciphers are fetched once into a shared table. The helpers in the
 * anonymous namespace turn OpenSSL's return codes into Fail results or TaskAbort throws, and they
 * clear the thread's error queue so one failure's text never surfaces on a later call. Keys come
 * in through FromComponents, FromPkey or the byte-form readers. They leave through accessors that
 * read key parameters back as minimal big-endian bytes.
 */
#include "tarnpost/crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "lib/base/stream.h"
#include "tarnpost/crypto/crypto_internal.h"

namespace tarnpost::crypto {
namespace {

// OpenSSL's exit handler frees every thread's local state, and a detached
// thread that ends after it (a connection thread finishing as the process
// exits) then frees its own again. The process is ending anyway: leave
// OpenSSL's memory to the system.
const bool kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using orvella::Error;
using orvella::Fail;
using orvella::Ok;
using orvella::TaskAbort;

// The AES block size; encryptAES puts an IV this long in front of every ciphertext, and
// AesCfbStream requires it exactly.
constexpr size_t kIvSize = 16;
// Bytes in one P-256 coordinate; X, Y and each signature half must fit in this once their leading
// zeros are stripped.
constexpr size_t kCoordSize = 32;
// The key form: one prefix byte, then X and Y each padded to 32 bytes, 65 bytes in all.
constexpr size_t kKeyFormSize = 1 + 2 * kCoordSize;
// Upper bound, in bytes, on the modulus length BytesToRSA accepts, so a large length field cannot
// drive a huge allocation; 65536 bytes is a 524288-bit modulus.
constexpr int64_t kMaxModulusLength = 64 * 1024;
constexpr size_t kMaxPrimes = 5;  // OpenSSL's multi-prime limit
// OpenSSL's group name for P-256; CheckP256 compares against it and EC key building pushes it.
constexpr char kCurveName[] = "prime256v1";

// Each deleter lets a unique_ptr release an OpenSSL object on every early return; BIGNUMs go
// through BN_clear_free, so their values are zeroed before the memory is freed.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// Fetched once for the life of the process; fetching per call costs a
// provider lookup each time.
struct Algorithms {
  // Any of these is nullptr when no provider offers the algorithm; that is detected at use, in
  // Digest, CfbCipher and the Sha256Stream constructor, not at fetch.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  EVP_CIPHER* aes128_cfb = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  EVP_CIPHER* aes192_cfb = EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr);
  EVP_CIPHER* aes256_cfb = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
};

// A function-local static, so the fetches run once, on first use, with C++ making that first
// initialization thread-safe; the fetched objects are never freed.
const Algorithms& Algs() {
  static const Algorithms algs = [] {
    Algorithms a;
    // A failed fetch queues an error; clearing it here keeps it from being reported as the cause
    // of some later, unrelated failure on this thread.
    ERR_clear_error();
    return a;
  }();
  return algs;
}

// The first error OpenSSL queued (the root cause), as "what: reason"; the
// thread's error queue is left empty either way.
Error OsslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
  }
  ERR_clear_error();
  return Error::Text(std::move(text));
}

// Takes ownership of pkey; a nullptr gives an empty pointer, which callers reach only after
// checking for it.
PkeyPtr WrapPkey(EVP_PKEY* pkey) { return PkeyPtr(pkey, EVP_PKEY_free); }

// For example, {00,00,1f} gives {1f}; an empty or all-zero input gives an empty view.
BytesView StripLeadingZeros(BytesView b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.substr(i);
}

// Fails for inputs beyond what BN_bin2bn's int length takes.
bool BnSetBytes(BIGNUM* bn, BytesView b) {
  // The INT_MAX test comes first so the int cast never truncates; an empty input sets bn to zero.
  return b.size() <= static_cast<size_t>(INT_MAX) &&
         BN_bin2bn(orvella::U8(b), static_cast<int>(b.size()), bn) != nullptr;
}

// Returns an empty pointer on allocation or length failure, and every caller tests it before use.
BnPtr BnFromBytes(BytesView b) {
  BnPtr bn(BN_new());
  if (bn && !BnSetBytes(bn.get(), b)) bn.reset();
  return bn;
}

// Minimal big-endian form; a zero value gives an empty string, which BnSetBytes reads back as
// zero.
Bytes BnToBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, orvella::U8(out));
  return out;
}

// A big-integer parameter of a key as minimal big-endian bytes; "" when absent.
Bytes GetBnParam(EVP_PKEY* pkey, const char* name) {
  if (pkey == nullptr) return {};
  BIGNUM* raw = nullptr;
  // An absent parameter is an ordinary answer here, so its queued error is dropped rather than
  // left for the next call.
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ERR_clear_error();
    return {};
  }
  BnPtr bn(raw);
  return BnToBytes(bn.get());
}

// Like GetBnParam but only asks whether the parameter exists and frees the value at once; it tells
// private keys from public ones and ends the factor scan in Primes.
bool HasBnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ERR_clear_error();
    return false;
  }
  BN_clear_free(raw);
  return true;
}

// Accepts only an EC key on prime256v1 that carries a public point; both EcPublicKey::FromPkey and
// EcPrivateKey::FromPkey run this before wrapping.
Status CheckP256(EVP_PKEY* pkey) {
  if (pkey == nullptr) return Fail("No key given.");
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return Fail("The key is not an EC key.");
  char name[64];
  size_t len = 0;
  // len is the returned name's length, so the comparison does not rely on a terminator.
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1 ||
      std::string_view(name, len) != kCurveName) {
    ERR_clear_error();
    return Fail("The key is not on the P-256 curve.");
  }
  if (!HasBnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X)) return Fail("The key has no public point.");
  return Ok();
}

// Requires an RSA key whose public exponent has at most 63 bits, so GetExponent's cast to int64_t
// cannot turn negative for keys that pass.
Status CheckRsa(EVP_PKEY* pkey) {
  if (pkey == nullptr) return Fail("No key given.");
  if (EVP_PKEY_is_a(pkey, "RSA") != 1) return Fail("The key is not an RSA key.");
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
    ERR_clear_error();
    return Fail("The RSA key has no public exponent.");
  }
  BnPtr e(raw);
  if (BN_num_bits(e.get()) > 63) return Fail("The RSA public exponent is too large.");
  return Ok();
}

// Returns 0 for an empty key or a missing exponent, a value no key built here can have, since
// FromComponents rejects e below 1.
int64_t GetExponent(EVP_PKEY* pkey) {
  if (pkey == nullptr) return 0;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
    ERR_clear_error();
    return 0;
  }
  BnPtr e(raw);
  return static_cast<int64_t>(BN_get_word(e.get()));
}

// selection decides what is imported: EVP_PKEY_PUBLIC_KEY for n and e only, EVP_PKEY_KEYPAIR for
// private parts too; on failure OpenSSL's reason is appended to what.
Result<PkeyPtr> PkeyFromParams(const char* type, int selection, OSSL_PARAM* params,
                               std::string_view what) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) != 1) {
    return Fail(OsslError(what));
  }
  return WrapPkey(raw);
}

// AES with the key size deciding the variant, as AES itself does.
Result<const EVP_CIPHER*> CfbCipher(size_t key_size) {
  const Algorithms& a = Algs();
  const EVP_CIPHER* cipher = nullptr;
  switch (key_size) {
    case 16:
      cipher = a.aes128_cfb;
      break;
    case 24:
      cipher = a.aes192_cfb;
      break;
    case 32:
      cipher = a.aes256_cfb;
      break;
    // A wrong length is the caller's input and fails as a Result; a missing algorithm throws below
    // instead, because then no key could succeed.
    default:
      return Fail("Invalid AES key size " + std::to_string(key_size) + ".");
  }
  if (cipher == nullptr) throw TaskAbort("AES-CFB is not available.");
  return cipher;
}

// One pass of CFB over in into out (same length), through ctx set up by the caller.
Status CipherChunks(EVP_CIPHER_CTX* ctx, BytesView in, char* out) {
  // EVP takes int lengths, so input is fed in 1 GiB pieces; a 3 GiB input takes three updates. CFB
  // gives one output byte per input byte, so out advances by n each time.
  constexpr size_t kChunk = size_t{1} << 30;  // EVP takes int lengths
  while (!in.empty()) {
    size_t n = std::min(in.size(), kChunk);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out), &outl, orvella::U8(in),
                         static_cast<int>(n)) != 1) {
      return Fail(OsslError("AES-CFB failed"));
    }
    in.remove_prefix(n);
    out += n;
  }
  return Ok();
}

// enc is 1 to encrypt and 0 to decrypt; out must hold in.size() bytes.
Status CfbOneShot(BytesView key, BytesView iv, BytesView in, char* out, int enc) {
  const EVP_CIPHER* cipher = ORV_TRY(CfbCipher(key.size()));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, orvella::U8(key), orvella::U8(iv), enc, nullptr) != 1) {
    return Fail(OsslError("AES-CFB setup failed"));
  }
  return CipherChunks(ctx.get(), in, out);
}

// Digests with one context per thread, reused across calls.
Bytes Digest(const EVP_MD* md, BytesView data) {
  // Throws rather than returning a Result: digest failure has no input-dependent cause. The
  // thread_local context serves each thread without locking, and EVP_DigestInit_ex2 resets it on
  // every call, so no state carries over.
  if (md == nullptr) throw TaskAbort("The digest algorithm is not available.");
  thread_local MdCtxPtr ctx(EVP_MD_CTX_new());
  // 32 bytes for SHA-256, 20 for RIPEMD-160.
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), orvella::U8(out), &len) != 1) {
    ERR_clear_error();
    throw TaskAbort("Digest computation failed.");
  }
  return out;
}

// RSA-OAEP with SHA-256 for both the label hash and MGF1, empty label.
void OaepParams(OSSL_PARAM (&params)[4]) {
  // Static arrays, because OSSL_PARAM_construct_utf8_string takes a non-const pointer that the
  // params keep, and the strings must outlive this call.
  static char pad[] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
  static char sha256[] = "SHA256";
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, pad, 0);
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, sha256, 0);
  params[2] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, sha256, 0);
  params[3] = OSSL_PARAM_construct_end();
}

}  // namespace

// ---- keys ----

Result<EcPublicKey> EcPublicKey::FromPkey(PkeyPtr pkey) {
  ORV_CHECK(CheckP256(pkey.get()));
  return EcPublicKey(std::move(pkey));
}

Bytes EcPublicKey::X() const { return GetBnParam(get(), OSSL_PKEY_PARAM_EC_PUB_X); }
Bytes EcPublicKey::Y() const { return GetBnParam(get(), OSSL_PKEY_PARAM_EC_PUB_Y); }

bool EcPublicKey::operator==(const EcPublicKey& other) const {
  // Two empty keys compare equal and an empty key never equals a set one; otherwise EVP_PKEY_eq
  // compares the key material.
  if (!valid() || !other.valid()) return valid() == other.valid();
  bool eq = EVP_PKEY_eq(get(), other.get()) == 1;
  ERR_clear_error();
  return eq;
}

Result<EcPrivateKey> EcPrivateKey::FromComponents(BytesView d, BytesView x, BytesView y) {
  // Stripping first lets a 33-byte coordinate with a leading zero byte still fit in 32.
  x = StripLeadingZeros(x);
  y = StripLeadingZeros(y);
  if (x.size() > kCoordSize || y.size() > kCoordSize) {
    return Fail("The EC key coordinates are too long.");
  }
  // SEC1 uncompressed form: the 0x04 marker, then X and Y each left-padded to 32 bytes, so a
  // 31-byte X gets one zero byte in front.
  Bytes point = "\x04" + padding(x, kCoordSize) + padding(y, kCoordSize);
  // The private scalar lives in OpenSSL's secure heap; D's length is not checked here and is left
  // to EVP_PKEY_check below.
  BnPtr priv(BN_secure_new());
  if (priv && !BnSetBytes(priv.get(), d)) priv.reset();
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
    return Fail(OsslError("Cannot build the EC key"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(OsslError("Cannot build the EC key"));
  // EVP_PKEY_KEYPAIR imports the curve name, the public point and the private scalar together.
  PkeyPtr pkey = ORV_TRY(PkeyFromParams("EC", EVP_PKEY_KEYPAIR, params.get(), "Invalid EC key"));
  // Range of D, the point on the curve, and the point being D times the generator.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
    ERR_clear_error();
    return Fail("The EC key components do not form a valid P-256 key.");
  }
  return EcPrivateKey(std::move(pkey));
}

Result<EcPrivateKey> EcPrivateKey::FromPkey(PkeyPtr pkey) {
  ORV_CHECK(CheckP256(pkey.get()));
  // Only D's presence is checked here, not that it matches the point.
  if (!HasBnParam(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY)) {
    return Fail("The EC key has no private part.");
  }
  return EcPrivateKey(std::move(pkey));
}

Bytes EcPrivateKey::D() const { return GetBnParam(get(), OSSL_PKEY_PARAM_PRIV_KEY); }
// X and Y come from the public half, the same source EcPublicKey reads.
Bytes EcPrivateKey::X() const { return Public().X(); }
Bytes EcPrivateKey::Y() const { return Public().Y(); }

Result<RsaPublicKey> RsaPublicKey::FromComponents(BytesView n, int64_t e) {
  // An empty modulus, or one made only of zero bytes, is rejected before any big number is built.
  if (StripLeadingZeros(n).empty()) return Fail("The RSA modulus is zero.");
  if (e < 1) return Fail("The RSA public exponent is not positive.");
  BnPtr bn_n = BnFromBytes(n);
  BnPtr bn_e(BN_new());
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || BN_set_word(bn_e.get(), static_cast<BN_ULONG>(e)) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Fail(OsslError("Cannot build the RSA key"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(OsslError("Cannot build the RSA key"));
  PkeyPtr pkey =
      ORV_TRY(PkeyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, params.get(), "Invalid RSA key"));
  return RsaPublicKey(std::move(pkey));
}

Result<RsaPublicKey> RsaPublicKey::FromPkey(PkeyPtr pkey) {
  ORV_CHECK(CheckRsa(pkey.get()));
  return RsaPublicKey(std::move(pkey));
}

// Minimal big-endian bytes, with no leading zeros.
Bytes RsaPublicKey::N() const { return GetBnParam(get(), OSSL_PKEY_PARAM_RSA_N); }
int64_t RsaPublicKey::E() const { return GetExponent(get()); }

bool RsaPublicKey::operator==(const RsaPublicKey& other) const {
  if (!valid() || !other.valid()) return valid() == other.valid();
  bool eq = EVP_PKEY_eq(get(), other.get()) == 1;
  ERR_clear_error();
  return eq;
}

namespace {

// Parameter names by prime index: five factors and five exponents, but only four coefficients
// because the first prime has none; kCoefficientNames[i - 1] belongs to prime i.
constexpr const char* kFactorNames[kMaxPrimes] = {
    OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
    OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5};
constexpr const char* kExponentNames[kMaxPrimes] = {
    OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT3,
    OSSL_PKEY_PARAM_RSA_EXPONENT4, OSSL_PKEY_PARAM_RSA_EXPONENT5};
constexpr const char* kCoefficientNames[kMaxPrimes - 1] = {
    OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT3, OSSL_PKEY_PARAM_RSA_COEFFICIENT4};

// Pushes the factors with their CRT exponents d mod (r_i - 1) and
// coefficients: q^-1 mod p for the first two, then (r_1 ... r_{i-1})^-1 mod r_i.
Status PushCrtParams(OSSL_PARAM_BLD* bld, const BIGNUM* n, const BIGNUM* d,
                     const std::vector<Bytes>& primes, std::vector<BnPtr>& keep) {
  // Needs at least two primes, since factors[0] is read without a guard; FromComponents ensures
  // this. keep receives every BIGNUM pushed into bld, because the builder refers to them until
  // OSSL_PARAM_BLD_to_param copies them.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr product(BN_new());
  if (!ctx || !product || BN_one(product.get()) != 1) return Fail(OsslError("Out of memory"));
  std::vector<const BIGNUM*> factors;
  for (const Bytes& p : primes) {
    BnPtr bn = BnFromBytes(p);
    if (!bn) return Fail(OsslError("Out of memory"));
    // A prime of 0 or 1 would make r_i - 1 zero or negative in the exponent step below.
    if (BN_cmp(bn.get(), BN_value_one()) <= 0) return Fail("An RSA prime is below 2.");
    if (BN_mul(product.get(), product.get(), bn.get(), ctx.get()) != 1) {
      return Fail(OsslError("Cannot build the RSA key"));
    }
    factors.push_back(bn.get());
    keep.push_back(std::move(bn));
  }
  // For example, primes 11 and 13 need n = 143; any other n fails here, before any factor is
  // pushed.
  if (BN_cmp(product.get(), n) != 0) return Fail("The RSA primes do not multiply to the modulus.");

  // prefix starts as r_1 and gains each prime after its own coefficient is pushed, so at prime i
  // it holds r_1 through r_{i-1}.
  BnPtr prefix(BN_new());  // product of the primes before the current one
  if (!prefix || BN_copy(prefix.get(), factors[0]) == nullptr) {
    return Fail(OsslError("Out of memory"));
  }
  for (size_t i = 0; i < factors.size(); ++i) {
    // Each prime's CRT exponent is d mod (r_i - 1); with d = 103 and p = 11 that gives 103 mod 10
    // = 3.
    BnPtr pm1(BN_dup(factors[i]));
    BnPtr exp(BN_secure_new());
    if (!pm1 || !exp || BN_sub_word(pm1.get(), 1) != 1 ||
        BN_mod(exp.get(), d, pm1.get(), ctx.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld, kFactorNames[i], factors[i]) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld, kExponentNames[i], exp.get()) != 1) {
      return Fail(OsslError("Cannot build the RSA key"));
    }
    keep.push_back(std::move(exp));
    if (i == 0) continue;
    BnPtr coeff(BN_secure_new());
    if (!coeff) return Fail(OsslError("Out of memory"));
    // With primes 11 and 13, i = 1 inverts 13 mod 11, giving 6 (13 * 6 = 78 = 7 * 11 + 1). With a
    // third prime 7, prefix is 143 and 143^-1 mod 7 is 5, since 143 mod 7 is 3 and 3 * 5 = 15.
    const BIGNUM* inverted = i == 1 ? factors[1] : prefix.get();
    const BIGNUM* modulus = i == 1 ? factors[0] : factors[i];
    // No inverse exists when two primes share a factor, such as the same prime listed twice.
    if (BN_mod_inverse(coeff.get(), inverted, modulus, ctx.get()) == nullptr) {
      ERR_clear_error();
      return Fail("The RSA primes are not coprime.");
    }
    if (OSSL_PARAM_BLD_push_BN(bld, kCoefficientNames[i - 1], coeff.get()) != 1 ||
        BN_mul(prefix.get(), prefix.get(), factors[i], ctx.get()) != 1) {
      return Fail(OsslError("Cannot build the RSA key"));
    }
    keep.push_back(std::move(coeff));
  }
  return Ok();
}

}  // namespace

Result<RsaPrivateKey> RsaPrivateKey::FromComponents(BytesView n, int64_t e, BytesView d,
                                                    const std::vector<Bytes>& primes) {
  if (StripLeadingZeros(n).empty()) return Fail("The RSA modulus is zero.");
  if (e < 1) return Fail("The RSA public exponent is not positive.");
  if (StripLeadingZeros(d).empty()) return Fail("The RSA private exponent is zero.");
  // Zero primes means a key with no CRT values; one is rejected; two to five are pushed with their
  // exponents and coefficients.
  if (primes.size() == 1 || primes.size() > kMaxPrimes) {
    return Fail("Unsupported number of RSA primes: " + std::to_string(primes.size()) + ".");
  }
  BnPtr bn_n = BnFromBytes(n);
  BnPtr bn_e(BN_new());
  BnPtr bn_d(BN_secure_new());
  // d goes into the secure heap, like the EC scalar.
  if (bn_d && !BnSetBytes(bn_d.get(), d)) bn_d.reset();
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bn_d || !bld || BN_set_word(bn_e.get(), static_cast<BN_ULONG>(e)) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) != 1) {
    return Fail(OsslError("Cannot build the RSA key"));
  }
  std::vector<BnPtr> keep;  // the builder refers to these until to_param
  if (!primes.empty()) ORV_CHECK(PushCrtParams(bld.get(), bn_n.get(), bn_d.get(), primes, keep));
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(OsslError("Cannot build the RSA key"));
  PkeyPtr pkey = ORV_TRY(PkeyFromParams("RSA", EVP_PKEY_KEYPAIR, params.get(), "Invalid RSA key"));
  return RsaPrivateKey(std::move(pkey));
}

Result<RsaPrivateKey> RsaPrivateKey::FromPkey(PkeyPtr pkey) {
  ORV_CHECK(CheckRsa(pkey.get()));
  if (!HasBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D)) {
    return Fail("The RSA key has no private part.");
  }
  return RsaPrivateKey(std::move(pkey));
}

Bytes RsaPrivateKey::N() const { return GetBnParam(get(), OSSL_PKEY_PARAM_RSA_N); }
int64_t RsaPrivateKey::E() const { return GetExponent(get()); }
Bytes RsaPrivateKey::D() const { return GetBnParam(get(), OSSL_PKEY_PARAM_RSA_D); }

// Reads FACTOR1 onward and stops at the first missing one, so a two-prime key gives {p, q}, a key
// without factors gives an empty vector, and an empty key returns early.
std::vector<Bytes> RsaPrivateKey::Primes() const {
  static constexpr const char* kAllFactors[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
      OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
      OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
      OSSL_PKEY_PARAM_RSA_FACTOR10};
  std::vector<Bytes> out;
  if (!valid()) return out;
  for (const char* name : kAllFactors) {
    if (!HasBnParam(get(), name)) break;
    out.push_back(GetBnParam(get(), name));
  }
  return out;
}

Result<EcPrivateKey> GenerateEcKey() {
  // Returns through FromPkey, so a generated key passes the same curve and private-part checks as
  // an imported one.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName);
  if (raw == nullptr) return Fail(OsslError("EC key generation failed"));
  return EcPrivateKey::FromPkey(WrapPkey(raw));
}

Result<RsaPrivateKey> GenerateRsaKey(int bits) {
  // The public exponent is always 65537; bits is checked only for being positive and passed to
  // OpenSSL as given.
  if (bits <= 0) return Fail("Invalid RSA key size " + std::to_string(bits) + ".");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BnPtr e(BN_new());
  EVP_PKEY* raw = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), 65537) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return Fail(OsslError("RSA key generation failed"));
  }
  return RsaPrivateKey::FromPkey(WrapPkey(raw));
}

// ---- hashes and fingerprints ----

Bytes HashSHA(BytesView data) { return Digest(Algs().sha256, data); }
// 20 bytes of RIPEMD-160.
Bytes HashRIP(BytesView data) { return Digest(Algs().ripemd160, data); }

// The first four bytes of SHA-256 applied twice to digest.
Bytes generateChecksum(BytesView digest) { return HashSHA(HashSHA(digest)).substr(0, 4); }

Bytes padding(BytesView in, size_t length) {
  // Input longer than length gives an empty string, not a truncation; KeyToBytes relies on that to
  // detect an oversized coordinate. A 3-byte input padded to 5 gives two zero bytes, then the
  // input.
  if (in.size() > length) return {};
  Bytes out(length - in.size(), '\0');
  out.append(in);
  return out;
}

Bytes BytesToAddress(BytesView key_form) {
  // RIPEMD-160 of SHA-256 gives 20 bytes; the 4-byte checksum makes the address 24 bytes.
  Bytes digest = HashRIP(HashSHA(key_form));
  digest += generateChecksum(digest);
  return digest;
}

// ---- key forms ----

Bytes KeyToBytes(const EcPublicKey& key) {
  if (!key) throw TaskAbort("Cannot encode an empty signing key.");
  // The encoded point is X and Y already padded to 32 bytes: one parameter
  // read instead of two big-number conversions.
  unsigned char point[kKeyFormSize + 16];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &len) == 1 &&
      len == kKeyFormSize && point[0] == POINT_CONVERSION_UNCOMPRESSED) {
    Bytes out(reinterpret_cast<const char*>(point), len);
    // Swaps the SEC1 0x04 marker for this form's own prefix byte; BytesToKey swaps it back.
    out[0] = ECDSAPrefix[0];
    return out;
  }
  ERR_clear_error();
  Bytes out(ECDSAPrefix);
  out += padding(key.X(), kCoordSize);
  out += padding(key.Y(), kCoordSize);
  // Reached when a coordinate is longer than 32 bytes, because padding then returns an empty
  // string.
  if (out.size() != kKeyFormSize) throw TaskAbort("Cannot encode the signing key.");
  return out;
}

namespace {

// A P-256 public key to copy: setting the curve up from its name for every
// key read costs more than half a verification.
EVP_PKEY* P256Model() {
  // Built once and never freed; if building fails, the static stays nullptr for the life of the
  // process and every BytesToKey call fails.
  static EVP_PKEY* model = [] {
    // A local array because construct_utf8_string takes a non-const pointer; it names the same
    // curve as kCurveName.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
      ERR_clear_error();
      return static_cast<EVP_PKEY*>(nullptr);
    }
    return raw;
  }();
  return model;
}

}  // namespace

Result<EcPublicKey> BytesToKey(BytesView form) {
  // Exactly 65 bytes with the key-form prefix; the prefix byte is then replaced by 0x04 so OpenSSL
  // reads the rest as an uncompressed point.
  if (form.size() != kKeyFormSize) return Fail("The key is not the correct length.");
  if (form[0] != ECDSAPrefix[0]) return Fail("The key does not contain the correct prefix.");
  unsigned char point[kKeyFormSize];
  std::memcpy(point, form.data(), kKeyFormSize);
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  EVP_PKEY* model = P256Model();
  // EVP_PKEY_dup gives each key its own object, leaving the shared model without a point.
  PkeyPtr key = model ? WrapPkey(EVP_PKEY_dup(model)) : nullptr;
  // OpenSSL holds no off-curve points; such a key could never verify anyway.
  if (!key || EVP_PKEY_set1_encoded_public_key(key.get(), point, sizeof point) != 1) {
    ERR_clear_error();
    return Fail("The key is not a point on the curve.");
  }
  // A copy of the P-256 model with a point set: the checks of FromPkey hold,
  // and reading the point back costs half as much as the rest.
  return EcPublicKey(std::move(key));
}

Bytes RSAToBytes(const RsaPublicKey& key) {
  if (!key) throw TaskAbort("Cannot encode an empty encryption key.");
  // N is minimal, so a 2048-bit modulus is 256 bytes and the form is the prefix, then 16 header
  // bytes, then those 256.
  Bytes n = key.N();
  // The length must fit the signed 32-bit field BytesToRSA reads back.
  if (n.size() > static_cast<size_t>(INT32_MAX)) throw TaskAbort("Cannot encode the RSA key.");
  Bytes out(RSAPrefix);
  out.reserve(RSAPrefix.size() + 4 + 8 + 4 + n.size());
  // Layout: prefix, an exponent-size field holding 8, the exponent in 8 bytes, the modulus length
  // in 4, then the modulus.
  orvella::PutUint32(out, 8);
  orvella::PutUint64(out, static_cast<uint64_t>(key.E()));
  orvella::PutUint32(out, static_cast<uint32_t>(n.size()));
  out += n;
  return out;
}

Result<RsaPublicKey> BytesToRSA(BytesView blob) {
  // substr clamps, so a blob shorter than the prefix fails this comparison.
  if (blob.substr(0, RSAPrefix.size()) != RSAPrefix) return Fail("RSA Key had the wrong prefix.");
  orvella::MemoryReader reader(blob.substr(RSAPrefix.size()));
  char field[8];
  // The exponent-size field is read past; its value is not checked.
  ORV_CHECK(orvella::ReadFull(reader, std::span(field, 4)));  // exponent size, always 8
  ORV_CHECK(orvella::ReadFull(reader, std::span(field, 8)));
  // Read as unsigned, so a value with the top bit set becomes a negative e, which FromComponents
  // then rejects.
  int64_t e = static_cast<int64_t>(orvella::GetUint64(BytesView(field, 8)));
  ORV_CHECK(orvella::ReadFull(reader, std::span(field, 4)));
  // The cast through int32_t makes a field above INT32_MAX come out negative, so it is caught
  // below instead of being taken as a huge size.
  int64_t length = static_cast<int32_t>(orvella::GetUint32(BytesView(field, 4)));
  if (length < 0) return Fail("RSA Key had a negative modulus length.");
  if (length > kMaxModulusLength) return Fail("RSA Key modulus length is too large.");
  // The modulus starts where the reader stopped, and bytes past the stated length are ignored.
  BytesView rest = blob.substr(blob.size() - reader.Remaining());
  // A short modulus is completed with zero bytes at the end.
  Bytes n(rest.substr(0, static_cast<size_t>(length)));
  n.resize(static_cast<size_t>(length), '\0');
  return RsaPublicKey::FromComponents(n, e);
}

// ---- AES ----

Result<AESKey> generateRandomAESKey(int bits) {
  // Only whole-byte sizes: 256 bits gives 32 bytes. A size that passes here but is not 128, 192 or
  // 256 bits still fails in encryptAES.
  if (bits <= 0 || bits % 8 != 0) {
    return Fail("Invalid AES key size " + std::to_string(bits) + " bits.");
  }
  AESKey key(static_cast<size_t>(bits / 8), '\0');
  if (RAND_bytes(orvella::U8(key), static_cast<int>(key.size())) != 1) {
    return Fail(OsslError("Reading the random source failed"));
  }
  return key;
}

Result<Bytes> encryptAES(BytesView key, BytesView plaintext) {
  // Checks the key size before anything is allocated or drawn from the random source; CfbOneShot
  // looks the cipher up again.
  ORV_TRY(CfbCipher(key.size()));
  // IV followed by ciphertext of the plaintext's length: 100 bytes in gives 116 bytes out.
  Bytes out(kIvSize + plaintext.size(), '\0');
  if (RAND_bytes(orvella::U8(out), kIvSize) != 1) {
    return Fail(OsslError("Reading the random source failed"));
  }
  // A fresh random IV per call makes the output differ between calls even for the same key and
  // plaintext.
  ORV_CHECK(CfbOneShot(key, BytesView(out.data(), kIvSize), plaintext, out.data() + kIvSize, 1));
  return out;
}

Result<Bytes> decryptAES(BytesView key, BytesView ciphertext) {
  ORV_TRY(CfbCipher(key.size()));
  // The key size is checked before the length, so a bad key is reported first; exactly 16 bytes
  // decrypts to an empty result.
  if (ciphertext.size() < kIvSize) return Fail("Ciphertext was too short.");
  Bytes out(ciphertext.size() - kIvSize, '\0');
  ORV_CHECK(
      CfbOneShot(key, ciphertext.substr(0, kIvSize), ciphertext.substr(kIvSize), out.data(), 0));
  return out;
}

Result<AesCfbStream> AesCfbStream::Create(BytesView key, BytesView iv, Mode mode) {
  const EVP_CIPHER* cipher = ORV_TRY(CfbCipher(key.size()));
  // Unlike encryptAES, the caller supplies the IV, which must be a full block.
  if (iv.size() != kIvSize) return Fail("The AES IV must be 16 bytes.");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, orvella::U8(key), orvella::U8(iv),
                                 mode == Mode::kEncrypt ? 1 : 0, nullptr) != 1) {
    return Fail(OsslError("AES-CFB setup failed"));
  }
  return AesCfbStream(std::move(ctx));
}

// The context keeps the CFB state, so Update calls continue one stream: encrypting 10 bytes then 6
// gives the same bytes as one 16-byte call.
Status AesCfbStream::Update(BytesView in, std::span<char> out) {
  if (ctx_ == nullptr) return Fail("The AES stream is not set up.");
  // out may be larger; only in.size() bytes are written.
  if (out.size() < in.size()) return Fail("The AES output buffer is too small.");
  return CipherChunks(ctx_.get(), in, out.data());
}

void CipherCtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
void MdCtxDeleter::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  // Throws when SHA-256 is unavailable, since Algs().sha256 is then nullptr and the init fails.
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), Algs().sha256, nullptr) != 1) {
    ERR_clear_error();
    throw TaskAbort("Cannot start a SHA-256 digest.");
  }
}

void Sha256Stream::Update(BytesView data) {
  if (data.empty()) return;
  if (!ctx_ || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    throw TaskAbort("Cannot update a SHA-256 digest.");
  }
}

Bytes Sha256Stream::Digest() const {
  // Finishes a copy of the context, so the stream stays open: Update may follow, and a later
  // Digest covers all data so far.
  MdCtxPtr copy(EVP_MD_CTX_new());
  Bytes out(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (!ctx_ || !copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), orvella::U8(out), &size) != 1) {
    ERR_clear_error();
    throw TaskAbort("Cannot finish a SHA-256 digest.");
  }
  // EVP_MAX_MD_SIZE is the largest size any digest may need; size trims it to the 32 bytes of
  // SHA-256.
  out.resize(size);
  return out;
}

// ---- hybrid encryption ----

Result<EncryptedAESKey> EncryptAESKey(BytesView key, const RsaPublicKey& pub) {
  if (!pub) return Fail("Cannot encrypt without encryption key.");
  OSSL_PARAM params[4];
  OaepParams(params);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
  size_t len = 0;
  // The first EVP_PKEY_encrypt, with a nullptr output, only reports the buffer size needed; the
  // second call encrypts.
  if (!ctx || EVP_PKEY_encrypt_init_ex(ctx.get(), params) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, orvella::U8(key), key.size()) != 1) {
    return Fail(OsslError("RSA encryption failed"));
  }
  EncryptedAESKey out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), orvella::U8(out), &len, orvella::U8(key), key.size()) != 1) {
    return Fail(OsslError("RSA encryption failed"));
  }
  // After the second call, len holds the actual output length.
  out.resize(len);
  return out;
}

Result<HybridCiphertext> EncryptDataWithRandomAESKey(BytesView plaintext) {
  HybridCiphertext result;
  // The result carries the new AES key in clear next to the IV-prefixed ciphertext.
  result.key = ORV_TRY(generateRandomAESKey(AESKeySize));
  result.ciphertext = ORV_TRY(encryptAES(result.key, plaintext));
  return result;
}

Result<Bytes> HybridDecryption(const RsaPrivateKey& key, BytesView encrypted_key,
                               BytesView ciphertext) {
  if (!key) return Fail("Cannot decrypt without a private key.");
  OSSL_PARAM params[4];
  OaepParams(params);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The unwrapped key cannot be longer than the modulus, so a buffer of the key's byte size is
  // enough; std::max keeps a negative size from OpenSSL from turning into a huge one.
  AESKey aes_key(static_cast<size_t>(std::max(EVP_PKEY_get_size(key.get()), 0)), '\0');
  size_t len = aes_key.size();
  if (!ctx || EVP_PKEY_decrypt_init_ex(ctx.get(), params) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), orvella::U8(aes_key), &len, orvella::U8(encrypted_key),
                       encrypted_key.size()) != 1) {
    // The buffer is wiped on both paths, so the unwrapped key does not linger in freed memory.
    orvella::Wipe(aes_key);
    return Fail(OsslError("RSA decryption failed"));
  }
  aes_key.resize(len);
  // An unwrapped key that is not 16, 24 or 32 bytes fails in decryptAES on its size.
  Result<Bytes> plain = decryptAES(aes_key, ciphertext);
  orvella::Wipe(aes_key);
  return plain;
}

// ---- signatures ----

Result<Signature> SignPayload(const EcPrivateKey& key, BytesView digest) {
  if (!key) return Fail("Cannot sign without a signing key.");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  unsigned char der[80];  // a P-256 DER signature is at most 72 bytes
  size_t len = sizeof der;
  // EVP_PKEY_sign takes digest as an already-hashed value, so no hashing happens here.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &len, orvella::U8(digest), digest.size()) != 1) {
    return Fail(OsslError("ECDSA signing failed"));
  }
  const unsigned char* p = der;
  // The DER signature is parsed only to pull out r and s.
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Fail(OsslError("ECDSA signing failed"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Minimal big-endian, so r or s can be shorter than 32 bytes; VerifyPayload strips leading zeros
  // either way, so padded and unpadded halves both verify.
  return Signature{BnToBytes(r), BnToBytes(s)};
}

bool VerifyPayload(const EcPublicKey& key, BytesView digest, BytesView r, BytesView s) {
  if (!key) return false;
  r = StripLeadingZeros(r);
  s = StripLeadingZeros(s);
  // Both must lie below the group order, which is below 2^256.
  if (r.size() > kCoordSize || s.size() > kCoordSize) return false;
  SigPtr sig(ECDSA_SIG_new());
  BnPtr bn_r = BnFromBytes(r);
  BnPtr bn_s = BnFromBytes(s);
  // ECDSA_SIG_set0 takes ownership only on success, so the releases come after this check; on
  // failure bn_r and bn_s still free their values.
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r.get(), bn_s.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  bn_r.release();  // owned by sig now
  bn_s.release();
  unsigned char der[80];
  unsigned char* out = der;
  // i2d_ECDSA_SIG advances out and leaves der at the start; with r and s each at most 32 bytes,
  // the encoding fits the 80-byte buffer.
  int der_len = i2d_ECDSA_SIG(sig.get(), &out);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Every failure, including a signature that does not match, gives false with the error queue
  // cleared, so callers learn only the verdict.
  bool ok = der_len > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), orvella::U8(digest),
                            digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace tarnpost::crypto
