/*
 * Tests crypto.h and its internal helpers against fixed vectors made with the OpenSSL command
 * line, against an RSA fixture file of named hex fields, and through round trips with freshly
 * generated keys. Helpers at the top turn hex constants and the fixture file into Bytes and keys,
 * and each TEST then drives the public functions and compares results or error texts. The RSA
 * fixture map and the second RSA key are built once in function-local statics and shared by every
 * test, and the concurrency test uses both fixture keys from several threads at once.
 */
#include "tarnpost/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "lib/base/bytes.h"
#include "tarnpost/crypto/crypto_internal.h"

namespace tarnpost::crypto {
namespace {

using orvella::ErrorKind;
using orvella::HexEncode;

// A bad hex constant records a non-fatal failure and yields empty Bytes, so the test goes on and
// fails at its comparison instead of crashing.
Bytes Hex(std::string_view hex) {
  auto b = orvella::HexDecode(hex);
  if (!b) ADD_FAILURE() << "bad hex in test: " << hex;
  return b.value_or(Bytes());
}

// Gives the minimal big-endian form that key accessors and Signature return, e.g. the 32-byte
// Hex(kEcX) becomes 31 bytes. The result views the argument, so callers use it within the same
// full expression as any temporary they strip.
BytesView StripZeros(BytesView b) {
  while (!b.empty() && b[0] == 0) b.remove_prefix(1);
  return b;
}

// A P-256 key made with `openssl genpkey`, chosen so that X has a leading zero byte.
constexpr char kEcD[] = "86cad099bb49aa4625a8e337098373be41689338295311f8f4086038ed4cba65";
// X begins with a zero byte, so X() comes back one byte short and KeyToBytes must pad it back to
// 32.
constexpr char kEcX[] = "00f6d2c4bfd49a930fe1ec373be15138889163a9526aa1eb5ba935825fe72408";
constexpr char kEcY[] = "62faf8c8eb8d962d1849f6dc5757a5909568404745d6c3ce8037e7cf3223e4de";
// Its fingerprint by `openssl dgst`: RIPEMD-160(SHA-256(form)), then SHA-256(SHA-256(D))[0:4].
constexpr char kFingerprint[] =
    "b6764ac04b5d212b7d6bddd0072f0f0dc8a7d15b"
    "cbb27ed5";
// `openssl pkeyutl -sign` with that key over SHA-256("orvella fixture message").
constexpr char kSignedDigest[] = "6dcda8afd2da2b51012c8d7724f261cc874e0944354e34f24cf8bf2218f66684";
constexpr char kSigR[] = "05a0aa2b386432c15d121372590f4480e9c9b329fc2927ffcbfd1ede8daa6afa";
constexpr char kSigS[] = "2b29899b106d89718fadbfc537353a6d3b419ec0320f23beec9d3ce0124d382f";

// `openssl enc -aes-256-cfb -K <key> -iv <iv>` of kCfbPlain.
constexpr char kCfbKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kCfbIv[] = "f0e0d0c0b0a090807060504030201000";
// Its length is not a multiple of 16; in CFB the ciphertext is exactly as long as the plaintext,
// with no padding.
constexpr char kCfbPlain[] = "Tarnpost attachment bytes that are not a multiple of sixteen.";
constexpr char kCfbCipher[] =
    "a5e16c0c967578fd17b31256a3c67c72c8cacf599a22113aa3f69e4fe7e5d36f69e6c9a81a8fb907cb2f147c5a"
    "9fdac7ac082b70a6c8873e70e85f19b8";

// The expected 65-byte signing-key form, built by hand: prefix byte, then X with its leading zero,
// then Y.
Bytes KeyForm() { return Hex(std::string("03") + kEcX + kEcY); }

EcPrivateKey FixtureEcKey() {
  // X is passed in its minimal 31-byte form, so the key tests below show that the full width comes
  // only from padding.
  auto key = EcPrivateKey::FromComponents(Hex(kEcD), StripZeros(Hex(kEcX)), Hex(kEcY));
  // On failure an empty key is returned, so later assertions on it fail rather than crash.
  EXPECT_TRUE(key.has_value()) << key.error().text;
  return key.value_or(EcPrivateKey());
}

// The RSA fixture of testdata/rsa_oaep.txt, as name -> bytes.
const std::map<std::string, Bytes>& RsaFixture() {
  // The lambda runs once per process; a missing file gives an empty map, and then every Fx lookup
  // records a failure.
  static const std::map<std::string, Bytes> fields = [] {
    std::map<std::string, Bytes> out;
    // ORVELLA_SOURCE_DIR lets the test run from any directory; without it the path is taken
    // relative to the current one.
    const char* root = std::getenv("ORVELLA_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tarnpost/crypto/testdata/rsa_oaep.txt");
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with # are skipped; every other line is a name and a hex
      // value separated by whitespace, and a repeated name keeps the later value.
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string name, hex;
      fields >> name >> hex;
      out[name] = Hex(hex);
    }
    return out;
  }();
  return fields;
}

// A missing field records a failure and returns a static empty Bytes, so the returned reference
// always stays valid.
const Bytes& Fx(const std::string& name) {
  static const Bytes empty;
  auto it = RsaFixture().find(name);
  if (it == RsaFixture().end()) {
    ADD_FAILURE() << "fixture field missing: " << name;
    return empty;
  }
  return it->second;
}

RsaPrivateKey FixtureRsaKey() {
  // Only n, e, d and the two primes are given; the CRT values are derived by FromComponents and
  // compared with the fixture's dp, dq and qinv below.
  auto key = RsaPrivateKey::FromComponents(Fx("n"), 65537, Fx("d"), {Fx("p"), Fx("q")});
  EXPECT_TRUE(key.has_value()) << key.error().text;
  return key.value_or(RsaPrivateKey());
}

// A second, unrelated key pair, generated once.
const RsaPrivateKey& OtherRsaKey() {
  // Shared by the tests that need an RSA key unrelated to the fixture, e.g. for a wrong-key
  // decryption or a type mismatch.
  static const RsaPrivateKey key = *GenerateRsaKey(1024);
  return key;
}

// Reads a big-number parameter straight from OpenSSL, bypassing the crypto.h accessors, in minimal
// big-endian form. An absent parameter yields the text "absent", so two absent parameters compare
// equal while absent against present does not.
Bytes Param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return "absent";
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, orvella::U8(out));
  BN_free(bn);
  return out;
}

// Published SHA-256 and RIPEMD-160 test vectors for "abc" and the empty input.
TEST(HashTest, KnownDigests) {
  EXPECT_EQ(HexEncode(HashSHA("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HashSHA("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(HashRIP("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

// Chunks of 63, 64 and 65 bytes straddle the 64-byte SHA-256 block, and 1000 feeds everything in
// one piece.
TEST(HashTest, StreamMatchesTheOneShotDigestWhateverTheChunking) {
  const Bytes data(1000, 'x');
  for (size_t chunk : {1u, 63u, 64u, 65u, 1000u}) {
    Sha256Stream stream;
    // A fresh stream already holds the digest of the empty input.
    EXPECT_EQ(stream.Digest(), HashSHA(""));
    for (size_t at = 0; at < data.size(); at += chunk) {
      stream.Update(BytesView(data).substr(at, chunk));
      // A digest taken midway leaves the stream running.
      if (at == 0) {
        // After the first Update the digest covers just the first chunk; for chunk 1000 that chunk
        // is all of data.
        EXPECT_EQ(stream.Digest(), HashSHA(data.substr(0, chunk)));
      }
    }
    // A moved stream carries its state with it.
    Sha256Stream moved = std::move(stream);
    EXPECT_EQ(moved.Digest(), HashSHA(data)) << "chunk " << chunk;
    // Updating after a Digest call keeps extending the same hash.
    moved.Update("y");
    EXPECT_EQ(moved.Digest(), HashSHA(data + "y"));
  }
}

// The fingerprint is deterministic and its last four bytes can be recomputed from its first
// twenty.
TEST(FingerprintTest, MatchesOpensslAndCarriesItsCheckValue) {
  Bytes fp = BytesToAddress(KeyForm());
  ASSERT_EQ(fp.size(), 24u);
  EXPECT_EQ(HexEncode(fp), kFingerprint);
  EXPECT_EQ(BytesToAddress(KeyForm()), fp);
  // Recomputes the check value by hand: the first 4 bytes of SHA-256 applied twice to the 20-byte
  // digest.
  EXPECT_EQ(fp.substr(20), HashSHA(HashSHA(fp.substr(0, 20))).substr(0, 4));
  EXPECT_EQ(fp.substr(20), generateChecksum(fp.substr(0, 20)));
  // Any bytes are hashed, even ones that are no key form.
  EXPECT_EQ(BytesToAddress("").size(), 24u);
}

// Shorter input gets zero bytes in front, equal length passes unchanged, and longer input yields
// the empty string.
TEST(PaddingTest, Cases) {
  struct Case {
    Bytes in;
    size_t length;
    Bytes want;
  } cases[] = {
      {"", 3, Bytes(3, '\0')},
      {"ab", 4, Bytes("\0\0ab", 4)},
      {"abc", 3, "abc"},
      {"abcd", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(padding(c.in, c.length), c.want) << c.in;
}

TEST(KeyFormTest, LeadingZeroCoordinateIsPaddedInFront) {
  EcPrivateKey key = FixtureEcKey();
  ASSERT_TRUE(key);
  // The accessor returns X minimally, 31 bytes, since the fixture X begins with zero.
  EXPECT_EQ(key.X().size(), 31u);  // minimal form drops the zero byte
  EXPECT_EQ(key.D(), Hex(kEcD));
  EXPECT_EQ(key.Y(), Hex(kEcY));
  Bytes form = KeyToBytes(key.Public());
  EXPECT_EQ(form.size(), 65u);
  EXPECT_EQ(form, KeyForm());
}

// A form read back compares equal by point, and writing it again reproduces the exact bytes.
TEST(KeyFormTest, ReadsBackTheSameKey) {
  auto pub = BytesToKey(KeyForm());
  ASSERT_TRUE(pub) << pub.error().text;
  EXPECT_TRUE(*pub == FixtureEcKey().Public());
  EXPECT_EQ(KeyToBytes(*pub), KeyForm());

  auto fresh = GenerateEcKey();
  ASSERT_TRUE(fresh);
  auto again = BytesToKey(KeyToBytes(fresh->Public()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == fresh->Public());
  // A freshly generated point differs from the fixture point, so equality is not trivially true.
  EXPECT_FALSE(*again == pub.value());
}

TEST(KeyFormTest, BadForms) {
  Bytes good = KeyForm();
  Bytes prefix4 = good;
  // 0x04 is the usual uncompressed prefix, and this form refuses it.
  prefix4[0] = 0x04;
  Bytes off_curve = good;
  // Flipping the lowest bit of Y leaves a point that is not on the curve.
  off_curve[64] ^= 1;
  struct Case {
    const char* name;
    Bytes form;
    const char* error;
  } cases[] = {
      {"empty", "", "The key is not the correct length."},
      {"64 bytes", good.substr(0, 64), "The key is not the correct length."},
      {"66 bytes", good + "x", "The key is not the correct length."},
      {"66 bytes with 0x04", prefix4 + "x", "The key is not the correct length."},
      {"0x04 prefix", prefix4, "The key does not contain the correct prefix."},
      {"off the curve", off_curve, "The key is not a point on the curve."},
      {"zero point", "\x03" + Bytes(64, '\0'), "The key is not a point on the curve."},
  };
  // The length is judged before the prefix: the 66-byte form with 0x04 reports length, not prefix.
  for (const Case& c : cases) {
    auto key = BytesToKey(c.form);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().text, c.error) << c.name;
  }
}

// Each case breaks one rule of FromComponents while keeping the others.
TEST(EcComponentsTest, RefusesInvalidComponents) {
  Bytes d = Hex(kEcD), x = Hex(kEcX), y = Hex(kEcY);
  // Flipping the scalar's low bit keeps it in range but no longer matches the given point.
  Bytes other_d = d;
  other_d.back() ^= 1;
  // The group order n of P-256.
  Bytes order = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    const char* name;
    Bytes d, x, y;
  } cases[] = {
      {"zero scalar", "", x, y},
      {"scalar equal to the order", order, x, y},
      {"scalar of another key", other_d, x, y},
      {"point off the curve", d, x, y.substr(0, 31) + "\x01"},
      {"coordinate too long", d, "\x01" + Bytes(32, 'a'), y},
      {"missing point", d, "", ""},
  };
  // A coordinate of 35 bytes with three leading zeros is accepted, so the 32-byte limit applies to
  // the value, not the raw length.
  for (const Case& c : cases) {
    auto key = EcPrivateKey::FromComponents(c.d, c.x, c.y);
    EXPECT_FALSE(key) << c.name;
  }
  // Leading zeros in a coordinate are accepted.
  EXPECT_TRUE(EcPrivateKey::FromComponents(d, Bytes(3, '\0') + x, y));
}

// Each FromPkey refuses a key of the other algorithm, a null pointer, and for private keys a
// public-only key.
TEST(KeyTypeTest, FromPkeyChecksTheKind) {
  EXPECT_FALSE(EcPublicKey::FromPkey(OtherRsaKey().pkey()));
  EXPECT_FALSE(EcPrivateKey::FromPkey(OtherRsaKey().pkey()));
  EXPECT_FALSE(RsaPublicKey::FromPkey(FixtureEcKey().pkey()));
  EXPECT_FALSE(RsaPrivateKey::FromPkey(FixtureEcKey().pkey()));
  EXPECT_FALSE(EcPublicKey::FromPkey(nullptr));
  // A public-only key is no private key.
  EXPECT_FALSE(EcPrivateKey::FromPkey(BytesToKey(KeyForm())->pkey()));
  // An RSA key read back from its blob holds only the public part, so it is refused as a private
  // key.
  auto pub = BytesToRSA(RSAToBytes(OtherRsaKey().Public()));
  ASSERT_TRUE(pub);
  EXPECT_FALSE(RsaPrivateKey::FromPkey(pub->pkey()));
  EXPECT_TRUE(RsaPublicKey::FromPkey(OtherRsaKey().pkey()));
}

// Accessors of empty keys return empty values; the two serialisers throw TaskAbort, while signing,
// verifying, wrapping and decrypting just fail.
TEST(KeyTypeTest, EmptyKeys) {
  EcPrivateKey ec;
  RsaPrivateKey rsa;
  EXPECT_FALSE(ec);
  EXPECT_FALSE(rsa.Public());
  EXPECT_EQ(ec.X(), "");
  EXPECT_EQ(rsa.E(), 0);
  EXPECT_TRUE(rsa.Primes().empty());
  EXPECT_THROW(KeyToBytes(ec.Public()), orvella::TaskAbort);
  EXPECT_THROW(RSAToBytes(rsa.Public()), orvella::TaskAbort);
  EXPECT_FALSE(SignPayload(ec, Bytes(32, 'd')));
  EXPECT_FALSE(VerifyPayload(ec.Public(), Bytes(32, 'd'), "r", "s"));
  EXPECT_FALSE(EncryptAESKey(Bytes(32, 'k'), rsa.Public()));
  EXPECT_FALSE(HybridDecryption(rsa, "x", Bytes(20, 'c')));
}

TEST(RsaBlobTest, LayoutAndRoundTrip) {
  RsaPublicKey pub = FixtureRsaKey().Public();
  Bytes blob = RSAToBytes(pub);
  // 278 bytes: 6 of prefix, 4 of size, 8 of exponent, 4 of modulus length and the 256-byte modulus
  // of the 2048-bit key.
  ASSERT_EQ(blob.size(), 278u);
  // The integers are big-endian: size 8, exponent 65537 as 0x010001 in eight bytes, length 256 as
  // 0x00000100.
  EXPECT_EQ(blob.substr(0, 22), Bytes("TP-RSA\0\0\0\x08\0\0\0\0\0\x01\0\x01\0\0\x01\0", 22));
  EXPECT_EQ(blob.substr(22), Fx("n"));
  auto back = BytesToRSA(blob);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->N(), Fx("n"));
  EXPECT_EQ(back->E(), 65537);
  EXPECT_TRUE(*back == pub);
}

TEST(RsaBlobTest, LenientReading) {
  Bytes blob = RSAToBytes(FixtureRsaKey().Public());
  Bytes size_not_8 = blob;
  // Byte 9 is the last byte of the size field (bytes 6 to 9); a value other than 8 is still read.
  size_not_8[9] = 0x05;
  auto odd_size = BytesToRSA(size_not_8);
  ASSERT_TRUE(odd_size);
  EXPECT_EQ(odd_size->N(), Fx("n"));

  auto extra = BytesToRSA(blob + "trailing bytes");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->N(), Fx("n"));

  // A short modulus is completed with zero bytes at the end.
  auto short_n = BytesToRSA(blob.substr(0, 22 + 100));
  ASSERT_TRUE(short_n) << short_n.error().text;
  EXPECT_EQ(short_n->N(), Fx("n").substr(0, 100) + Bytes(156, '\0'));
}

// Builds the 22-byte head with any exponent and length; negative values are written as their
// two's-complement bits, which is how the negative cases below are made.
Bytes BlobHead(int64_t e, int32_t length) {
  Bytes b("TP-RSA");
  orvella::PutUint32(b, 8);
  orvella::PutUint64(b, static_cast<uint64_t>(e));
  orvella::PutUint32(b, static_cast<uint32_t>(length));
  return b;
}

// A blob that ends exactly at a field boundary gives kEndOfData, one that ends inside a field
// gives kUnexpectedEnd; e.g. 8 bytes stop two bytes into the size field, 10 bytes stop right after
// it.
TEST(RsaBlobTest, BadBlobs) {
  Bytes head = BlobHead(65537, 256);
  struct Case {
    const char* name;
    Bytes blob;
    ErrorKind kind;
    const char* text;  // checked when kind is kGeneric
  } cases[] = {
      {"empty", "", ErrorKind::kGeneric, "RSA Key had the wrong prefix."},
      {"short prefix", "TP-RS", ErrorKind::kGeneric, "RSA Key had the wrong prefix."},
      {"wrong prefix", "TP-DSA" + head.substr(6), ErrorKind::kGeneric,
       "RSA Key had the wrong prefix."},
      {"prefix only", "TP-RSA", ErrorKind::kEndOfData, ""},
      {"inside size", head.substr(0, 8), ErrorKind::kUnexpectedEnd, ""},
      {"before exponent", head.substr(0, 10), ErrorKind::kEndOfData, ""},
      {"inside exponent", head.substr(0, 17), ErrorKind::kUnexpectedEnd, ""},
      {"before length", head.substr(0, 18), ErrorKind::kEndOfData, ""},
      {"inside length", head.substr(0, 21), ErrorKind::kUnexpectedEnd, ""},
      {"negative length", BlobHead(65537, -1) + "abc", ErrorKind::kGeneric,
       "RSA Key had a negative modulus length."},
      {"huge length", BlobHead(65537, 0x7fffffff), ErrorKind::kGeneric,
       "RSA Key modulus length is too large."},
      {"empty modulus", BlobHead(65537, 0), ErrorKind::kGeneric, "The RSA modulus is zero."},
      {"zero exponent", BlobHead(0, 1) + "\x0b", ErrorKind::kGeneric,
       "The RSA public exponent is not positive."},
      {"negative exponent", BlobHead(-3, 1) + "\x0b", ErrorKind::kGeneric,
       "The RSA public exponent is not positive."},
  };
  // The prefix is checked first, so even "TP-RS" reports the prefix rather than an end of data.
  for (const Case& c : cases) {
    auto key = BytesToRSA(c.blob);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().kind, c.kind) << c.name << ": " << key.error().text;
    if (c.kind == ErrorKind::kGeneric) {
      EXPECT_EQ(key.error().text, c.text) << c.name;
    }
  }
}

// Param returns minimal forms, so the fixture values are stripped before comparing; N is compared
// unstripped and so must have no leading zero in the fixture.
TEST(RsaComponentsTest, DerivesTheCrtValuesOpensslDerives) {
  RsaPrivateKey key = FixtureRsaKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1), StripZeros(Fx("dp")));
  EXPECT_EQ(Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2), StripZeros(Fx("dq")));
  EXPECT_EQ(Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1), StripZeros(Fx("qinv")));
  EXPECT_EQ(key.N(), Fx("n"));
  EXPECT_EQ(key.D(), StripZeros(Fx("d")));
  EXPECT_EQ(key.E(), 65537);
  EXPECT_EQ(key.Primes(), (std::vector<Bytes>{Fx("p"), Fx("q")}));
}

// GenerateRsaKey makes only two primes, so the three-prime key is generated through OpenSSL
// directly, and the rebuilt key must derive the same third exponent and second coefficient.
TEST(RsaComponentsTest, ThreePrimeKeyRebuildsWithOpensslsCoefficients) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  ASSERT_NE(ctx, nullptr);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3), 1);
  ASSERT_EQ(EVP_PKEY_generate(ctx, &raw), 1);
  EVP_PKEY_CTX_free(ctx);
  auto generated = RsaPrivateKey::FromPkey(PkeyPtr(raw, EVP_PKEY_free));
  ASSERT_TRUE(generated);
  ASSERT_EQ(generated->Primes().size(), 3u);

  auto rebuilt = RsaPrivateKey::FromComponents(generated->N(), generated->E(), generated->D(),
                                               generated->Primes());
  ASSERT_TRUE(rebuilt) << rebuilt.error().text;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT3,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2}) {
    EXPECT_EQ(Param(rebuilt->get(), name), Param(generated->get(), name)) << name;
  }
  // Wrapping with the generated key and unwrapping with the rebuilt one shows the two keys are
  // interchangeable.
  auto sealed = EncryptDataWithRandomAESKey("three primes");
  ASSERT_TRUE(sealed);
  auto wrapped = EncryptAESKey(sealed->key, generated->Public());
  ASSERT_TRUE(wrapped);
  auto plain = HybridDecryption(*rebuilt, *wrapped, sealed->ciphertext);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, "three primes");
}

// With no primes given, decryption works from n and d alone.
TEST(RsaComponentsTest, KeyWithoutPrimesStillDecrypts) {
  auto key = RsaPrivateKey::FromComponents(Fx("n"), 65537, Fx("d"), {});
  ASSERT_TRUE(key) << key.error().text;
  auto plain = HybridDecryption(*key, Fx("wrapped"), Fx("ciphertext"));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, Fx("plaintext"));
}

// One prime and six primes fall outside the accepted counts; {p, p} does not multiply to n; 1
// times n and 0 times n are refused as bad factors.
TEST(RsaComponentsTest, RefusesInvalidComponents) {
  Bytes n = Fx("n"), d = Fx("d"), p = Fx("p"), q = Fx("q");
  struct Case {
    const char* name;
    Bytes n;
    int64_t e;
    Bytes d;
    std::vector<Bytes> primes;
  } cases[] = {
      {"zero modulus", "", 65537, d, {p, q}},
      {"zero exponent", n, 0, d, {p, q}},
      {"zero private exponent", n, 65537, Bytes(4, '\0'), {p, q}},
      {"one prime", n, 65537, d, {p}},
      {"six primes", n, 65537, d, {p, q, p, q, p, q}},
      {"wrong prime", n, 65537, d, {p, p}},
      {"prime one", n, 65537, d, {"\x01", n}},
      {"prime zero", n, 65537, d, {"", n}},
  };
  for (const Case& c : cases) {
    auto key = RsaPrivateKey::FromComponents(c.n, c.e, c.d, c.primes);
    EXPECT_FALSE(key) << c.name;
  }
}

// The default 2048 bits give a 256-byte modulus with two primes; 0 and 100 bits are refused.
TEST(GenerateTest, KeysHaveTheAgreedParameters) {
  auto rsa = GenerateRsaKey();
  ASSERT_TRUE(rsa) << rsa.error().text;
  EXPECT_EQ(rsa->E(), 65537);
  EXPECT_EQ(rsa->N().size(), 256u);
  EXPECT_EQ(rsa->Primes().size(), 2u);
  EXPECT_FALSE(GenerateRsaKey(0));
  EXPECT_FALSE(GenerateRsaKey(100));

  auto ec = GenerateEcKey();
  ASSERT_TRUE(ec);
  EXPECT_EQ(KeyToBytes(ec->Public()).size(), 65u);
  // A generated key's accessor outputs rebuild the same key, so minimal forms round-trip.
  auto rebuilt = EcPrivateKey::FromComponents(ec->D(), ec->X(), ec->Y());
  ASSERT_TRUE(rebuilt) << rebuilt.error().text;
  EXPECT_TRUE(rebuilt->Public() == ec->Public());
}

// decryptAES takes the IV in front of the ciphertext, so the CLI output is prefixed with the IV
// here.
TEST(AesTest, MatchesOpensslCommandLine) {
  Bytes key = Hex(kCfbKey);
  Bytes ciphertext = Hex(kCfbIv) + Hex(kCfbCipher);
  auto plain = decryptAES(key, ciphertext);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, kCfbPlain);

  // The stream gives the same bytes whatever the chunking.
  for (size_t chunk : {1u, 3u, 15u, 16u, 17u, 1000u}) {
    auto enc = AesCfbStream::Create(key, Hex(kCfbIv), AesCfbStream::Mode::kEncrypt);
    ASSERT_TRUE(enc);
    Bytes data = kCfbPlain;
    for (size_t at = 0; at < data.size(); at += chunk) {
      size_t n = std::min(chunk, data.size() - at);
      ASSERT_TRUE(enc->Update(std::span(data.data() + at, n)));  // in place
    }
    EXPECT_EQ(HexEncode(data), kCfbCipher) << "chunk " << chunk;

    auto dec = AesCfbStream::Create(key, Hex(kCfbIv), AesCfbStream::Mode::kDecrypt);
    ASSERT_TRUE(dec);
    Bytes in = Hex(kCfbCipher), out(in.size(), '\0');
    for (size_t at = 0; at < in.size(); at += chunk) {
      size_t n = std::min(chunk, in.size() - at);
      ASSERT_TRUE(dec->Update(BytesView(in).substr(at, n), std::span(out.data() + at, n)));
    }
    EXPECT_EQ(out, kCfbPlain) << "chunk " << chunk;
  }

  // A stream moved midway goes on with the same key stream.
  auto first = AesCfbStream::Create(key, Hex(kCfbIv), AesCfbStream::Mode::kEncrypt);
  ASSERT_TRUE(first);
  Bytes data = kCfbPlain;
  ASSERT_TRUE(first->Update(std::span(data.data(), 5)));
  // The moved-to stream continues the key stream at byte 5, so the whole output still matches the
  // CLI vector.
  AesCfbStream second = std::move(*first);
  ASSERT_TRUE(second.Update(std::span(data.data() + 5, data.size() - 5)));
  EXPECT_EQ(HexEncode(data), kCfbCipher);
  // Moving back and updating with zero bytes succeeds.
  first = std::move(second);
  EXPECT_TRUE(first->Update(std::span(data.data(), 0)));
}

// Keys and IVs of the wrong size are refused at creation, and an output shorter than the input
// fails the update.
TEST(AesTest, BadKeysAndIvs) {
  EXPECT_EQ(decryptAES(Bytes(5, 'k'), Bytes(40, 'c')).error().text, "Invalid AES key size 5.");
  EXPECT_EQ(encryptAES("", "x").error().text, "Invalid AES key size 0.");
  EXPECT_FALSE(AesCfbStream::Create(Bytes(31, 'k'), Bytes(16, 'i'), AesCfbStream::Mode::kDecrypt));
  EXPECT_FALSE(AesCfbStream::Create(Bytes(32, 'k'), Bytes(15, 'i'), AesCfbStream::Mode::kDecrypt));
  auto stream = AesCfbStream::Create(Bytes(32, 'k'), Bytes(16, 'i'), AesCfbStream::Mode::kEncrypt);
  ASSERT_TRUE(stream);
  char small[2];
  EXPECT_FALSE(stream->Update("abc", std::span(small, 2)));
  // A size of 12 bits is refused, while 256 bits gives 32 bytes and two calls give different keys.
  EXPECT_FALSE(generateRandomAESKey(12));
  EXPECT_EQ(generateRandomAESKey(AESKeySize)->size(), 32u);
  EXPECT_NE(*generateRandomAESKey(AESKeySize), *generateRandomAESKey(AESKeySize));
}

TEST(HybridTest, DecryptsWhatOpensslWrapped) {
  auto plain = HybridDecryption(FixtureRsaKey(), Fx("wrapped"), Fx("ciphertext"));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, Fx("plaintext"));
}

// Sizes from zero to 100000 include block-edge lengths; the ciphertext is the plaintext plus the
// 16-byte IV, and the wrapped key is as long as the 256-byte modulus.
TEST(HybridTest, RoundTripsAndLengths) {
  RsaPrivateKey key = FixtureRsaKey();
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 1024u, 100000u}) {
    Bytes plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
    auto sealed = EncryptDataWithRandomAESKey(plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->key.size(), 32u);
    EXPECT_EQ(sealed->ciphertext.size(), size + 16);
    auto wrapped = EncryptAESKey(sealed->key, key.Public());
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size(), 256u);
    auto back = HybridDecryption(key, *wrapped, sealed->ciphertext);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain) << size;
  }
  // Fresh key and IV every time.
  auto a = EncryptDataWithRandomAESKey("same");
  auto b = EncryptDataWithRandomAESKey("same");
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->ciphertext.substr(0, 16), b->ciphertext.substr(0, 16));
}

TEST(HybridTest, Failures) {
  RsaPrivateKey key = FixtureRsaKey();
  auto wrap = [&](BytesView aes_key) { return *EncryptAESKey(aes_key, key.Public()); };
  Bytes good_wrapped = wrap(Bytes(32, 'k'));
  Bytes corrupt = good_wrapped;
  // Flipping a bit inside the OAEP ciphertext must make the padding check fail.
  corrupt[100] ^= 0x40;
  struct Case {
    const char* name;
    RsaPrivateKey key;
    Bytes wrapped;
    Bytes ciphertext;
    std::string error_start;
  } cases[] = {
      {"too short", key, good_wrapped, Bytes(15, 'c'), "Ciphertext was too short."},
      {"empty", key, good_wrapped, "", "Ciphertext was too short."},
      {"wrong private key", OtherRsaKey(), good_wrapped, Bytes(20, 'c'), "RSA decryption failed"},
      {"corrupt wrapped key", key, corrupt, Bytes(20, 'c'), "RSA decryption failed"},
      {"garbage wrapped key", key, "junk", Bytes(20, 'c'), "RSA decryption failed"},
      // The key size is looked at before the ciphertext length.
      {"unusable AES key", key, wrap("12345"), "", "Invalid AES key size 5."},
  };
  for (const Case& c : cases) {
    auto plain = HybridDecryption(c.key, c.wrapped, c.ciphertext);
    ASSERT_FALSE(plain) << c.name;
    // Error texts are compared by prefix: rfind at position 0 returns 0 only when the text starts
    // with error_start.
    EXPECT_EQ(plain.error().text.rfind(c.error_start, 0), 0u)
        << c.name << ": " << plain.error().text;
  }
  // AES accepts 128-bit keys too.
  Bytes short_key(16, 's');
  auto ct = encryptAES(short_key, "sixteen-byte key");
  ASSERT_TRUE(ct);
  auto plain = HybridDecryption(key, wrap(short_key), *ct);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "sixteen-byte key");
  // Too much to wrap under a 2048-bit key with OAEP.
  EXPECT_FALSE(EncryptAESKey(Bytes(300, 'k'), key.Public()));
}

// Signature components come back minimal: at most 32 bytes with no leading zero byte.
TEST(SignatureTest, SignsAndVerifies) {
  EcPrivateKey key = FixtureEcKey();
  Bytes digest = HashSHA("payload");
  auto sig = SignPayload(key, digest);
  ASSERT_TRUE(sig) << sig.error().text;
  EXPECT_LE(sig->r.size(), 32u);
  EXPECT_NE(sig->r[0], 0);
  EXPECT_TRUE(VerifyPayload(key.Public(), digest, sig->r, sig->s));
  // Leading zero bytes in r or s do not change the integers.
  EXPECT_TRUE(VerifyPayload(key.Public(), digest, Bytes(2, '\0') + sig->r, sig->s));

  Bytes bad_r = sig->r;
  bad_r.back() ^= 1;
  auto other = GenerateEcKey();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    EcPublicKey key;
    Bytes digest, r, s;
  } bad[] = {
      {"other digest", key.Public(), HashSHA("payload!"), sig->r, sig->s},
      {"other key", other->Public(), digest, sig->r, sig->s},
      {"changed r", key.Public(), digest, bad_r, sig->s},
      {"swapped", key.Public(), digest, sig->s, sig->r},
      {"empty r and s", key.Public(), digest, "", ""},
      {"r far too long", key.Public(), digest, Bytes(5000, '\xff'), sig->s},
      {"s of 33 bytes", key.Public(), digest, sig->r, "\x01" + Bytes(32, '\0')},
  };
  for (const Case& c : bad) EXPECT_FALSE(VerifyPayload(c.key, c.digest, c.r, c.s)) << c.name;
}

TEST(SignatureTest, VerifiesOpensslSignature) {
  auto pub = BytesToKey(KeyForm());
  ASSERT_TRUE(pub);
  // s is passed stripped and r at full width, so verification accepts both forms.
  EXPECT_TRUE(VerifyPayload(*pub, Hex(kSignedDigest), Hex(kSigR), StripZeros(Hex(kSigS))));
  // r starts with 0x05: the minimal form is still 32 bytes here; short forms are tested below.
  EXPECT_FALSE(VerifyPayload(*pub, HashSHA("other"), Hex(kSigR), Hex(kSigS)));
}

TEST(SignatureTest, ShortComponentsAreMinimalAndVerify) {
  EcPrivateKey key = FixtureEcKey();
  Bytes digest = HashSHA("short components");
  // About one signature in 128 has r or s below 2^248; stop at the first.
  bool found = false;
  for (int i = 0; i < 20000 && !found; ++i) {
    auto sig = SignPayload(key, digest);
    ASSERT_TRUE(sig);
    if (sig->r.size() < 32 || sig->s.size() < 32) {
      found = true;
      EXPECT_NE(sig->r[0], 0);
      EXPECT_NE(sig->s[0], 0);
      EXPECT_TRUE(VerifyPayload(key.Public(), digest, sig->r, sig->s));
    }
  }
  EXPECT_TRUE(found);
}

// Eight threads each run 20 rounds of sealing, wrapping, unwrapping, signing, verifying and
// fingerprinting with the same key objects; failures are counted in an atomic and checked once
// after all threads join.
TEST(ConcurrencyTest, ParallelUseOfSharedKeys) {
  RsaPrivateKey rsa = FixtureRsaKey();
  EcPrivateKey ec = FixtureEcKey();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Bytes plain = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto sealed = EncryptDataWithRandomAESKey(plain);
        auto wrapped = EncryptAESKey(sealed->key, rsa.Public());
        auto back = HybridDecryption(rsa, *wrapped, sealed->ciphertext);
        Bytes digest = HashSHA(plain);
        auto sig = SignPayload(ec, digest);
        if (!back || *back != plain || !sig ||
            !VerifyPayload(ec.Public(), digest, sig->r, sig->s) ||
            HexEncode(BytesToAddress(KeyForm())) != kFingerprint) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarnpost::crypto
