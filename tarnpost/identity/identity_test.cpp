/*
 * Tests Tarnpost's addresses and identities: an address parsed from hexadecimal text, the one
 * public instance, the address's encoded record, a created identity's keys, signing, and the
 * private-key record as written, read back and refused when malformed, plus key files on disk. Two
 * identities made once per test program are shared by every test, so a test that changes one works
 * on a copy. The KeyFile fixture gives each file test its own temporary directory and removes it
 * afterwards. The bad-record cases build records field by field with the objenc encoder, so that
 * each case carries just one fault.
 */
#include "tarnpost/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/objenc/decoder.h"
#include "lib/objenc/encoder.h"
#include "lib/objenc/wire.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::identity {
namespace {

namespace fs = std::filesystem;
namespace objenc = orvella::objenc;
using objenc::BigInt;
using objenc::Value;

// RSA key generation is slow; each test program shares two identities.
const std::shared_ptr<Identity>& Alice() {
  // A function-local static: created on the first call only, then shared by every later test.
  static const auto id = *CreateIdentity();
  return id;
}
const std::shared_ptr<Identity>& Bob() {
  static const auto id = *CreateIdentity();
  return id;
}

// Serializes the whole private-key record, type definitions included, into memory; an encode
// failure marks the calling test failed but still returns whatever was written.
Bytes Encoded(const Identity& id) {
  orvella::StringWriter w;
  EXPECT_TRUE(id.GobEncodeKey(w));
  return w.data();
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/identity_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all takes the directory and every file a test left in it.
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Keeps only the permission bits, so a test can compare directly against 0600 whatever the
  // file-type bits are.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST(Address, FromText) {
  struct Case {
    const char* text;
    bool valid;
    const char* string;
  };
  // Empty text is valid and gives an empty fingerprint; odd length, or a non-hexadecimal character
  // in either position, gives nullptr.
  for (const Case& c : std::vector<Case>{{"ABCDEF0123", true, "abcdef0123"},
                                         {"abcdef0123", true, "abcdef0123"},
                                         {"", true, ""},
                                         {"abc", false, ""},
                                         {"zz", false, ""},
                                         {"0g", false, ""}}) {
    auto a = CreateAddressFromString(c.text);
    ASSERT_EQ(a != nullptr, c.valid) << c.text;
    if (!a) continue;
    // Upper-case input comes back in lower case, because String() re-encodes the decoded
    // fingerprint bytes.
    EXPECT_EQ(a->String(), c.string);
    EXPECT_FALSE(a->IsPublic()) << c.text;  // even with an empty fingerprint
    EXPECT_FALSE(a->CanSend());
    EXPECT_FALSE(a->cached);
  }
}

TEST(Address, PublicIsOneInstance) {
  EXPECT_TRUE(Public()->IsPublic());
  EXPECT_EQ(Public()->String(), "");
  EXPECT_FALSE(Public()->CanSend());
  Address copy = *Public();
  EXPECT_FALSE(copy.IsPublic());
}

TEST(Address, EqualsBytes) {
  auto a = CreateAddressFromString("00ff10");
  // The text 00ff10 decodes to three bytes, the first of them zero; a two-byte prefix of the
  // fingerprint must not match.
  EXPECT_TRUE(a->EqualsBytes(Bytes("\x00\xff\x10", 3)));
  EXPECT_FALSE(a->EqualsBytes(Bytes("\x00\xff", 2)));
  // Two empty fingerprints compare equal.
  EXPECT_TRUE(CreateAddressFromString("")->EqualsBytes(""));
}

TEST(Address, EncodeCarriesKeysLocationAndAlias) {
  auto with = std::make_shared<Address>(*Alice()->Address);
  with->Location = "example.org:2048";
  with->Alias = "alice";
  // The test declares the record's type itself, so decoding against it also checks the field
  // order: encryption key, signing key, location, alias.
  objenc::TypePtr type = objenc::RecordType("encodedAddress", {{"Encryption", objenc::BytesType()},
                                                               {"Signing", objenc::BytesType()},
                                                               {"Location", objenc::TextType()},
                                                               {"Alias", objenc::TextType()}});
  Value v = *objenc::DecodeFromBytes(*with->Encode(), *type);
  const objenc::RecordValue& r = *v.AsRecord();
  EXPECT_EQ(*r.at(0).AsBytes(), crypto::RSAToBytes(with->EncryptionKey));
  EXPECT_EQ(*r.at(1).AsBytes(), crypto::KeyToBytes(with->SigningKey));
  EXPECT_EQ(*r.at(2).AsBytes(), "example.org:2048");
  EXPECT_EQ(*r.at(3).AsBytes(), "alice");
  // An address without keys encodes too, leaving them out.
  Value bare = *objenc::DecodeFromBytes(*CreateAddressFromString("00")->Encode(), *type);
  // Field 0 is Encryption, absent because an address made from text has no keys.
  EXPECT_TRUE(bare.AsRecord()->at(0).IsAbsent());
}

TEST(Identity, CreatedIdentityIsConsistent) {
  const Identity& id = *Alice();
  ASSERT_TRUE(id.Address);
  // The fingerprint comes from the signing key's public form, and its 48 hexadecimal characters
  // are 24 bytes.
  EXPECT_EQ(id.Address->Fingerprint,
            crypto::BytesToAddress(crypto::KeyToBytes(id.SigningKey.Public())));
  EXPECT_EQ(id.Address->String().size(), 48u);
  EXPECT_TRUE(id.Address->CanSend());
  EXPECT_TRUE(id.Address->EncryptionKey == id.EncryptionKey.Public());
  // A 256-byte modulus is 2048 bits, made from two primes.
  EXPECT_EQ(id.EncryptionKey.N().size(), 256u);
  EXPECT_EQ(id.EncryptionKey.E(), 65537);
  EXPECT_EQ(id.EncryptionKey.Primes().size(), 2u);
  EXPECT_TRUE(id.Address->Location.empty());
  EXPECT_TRUE(id.Address->Alias.empty());
  EXPECT_NE(Alice()->Address->Fingerprint, Bob()->Address->Fingerprint);
}

TEST(Identity, SetLocationLeavesSharedAddressesAlone) {
  // A copy of the shared identity, so SetLocation cannot disturb Alice for other tests; at first
  // the copy still points to the same Address.
  Identity id = *Alice();
  AddressPtr before = id.Address;
  id.SetLocation("localhost:5000");
  EXPECT_EQ(id.Address->Location, "localhost:5000");
  EXPECT_EQ(id.Address->Fingerprint, before->Fingerprint);
  // SetLocation swapped in a new address rather than editing the shared one, so the pointer taken
  // beforehand still shows no location.
  EXPECT_TRUE(before->Location.empty());
}

TEST(Identity, SignBytesHoldsRAndSOnly) {
  // SignBytes does no hashing, so the payload is hashed here and the same digest is verified.
  Bytes digest = crypto::HashSHA("payload");
  wire::Signature sig = *Alice()->SignBytes(digest);
  // The signature carries no key, so it is checked against a key obtained separately, here the
  // signer's address.
  EXPECT_FALSE(sig.has_signing_key());
  EXPECT_TRUE(crypto::VerifyPayload(Alice()->Address->SigningKey, digest, sig.r(), sig.s()));
  // Bob's key must reject it, which shows the check depends on who signed.
  EXPECT_FALSE(crypto::VerifyPayload(Bob()->Address->SigningKey, digest, sig.r(), sig.s()));
}

TEST(KeyRecord, RoundTripKeepsKeysAndDropsLocationAndAlias) {
  // The location is not part of the key record, so the decoded identity must come back without it.
  Identity id = *Alice();
  id.SetLocation("example.org:1");
  Bytes stream = Encoded(id);
  // The first message is the definition of encodedTPKey, numbered 65.
  EXPECT_EQ(orvella::HexEncode(stream.substr(0, 4)), "2eff8103");
  EXPECT_NE(stream.find(Bytes("\x01\xfd\x02\x00\x02\x00", 6)), Bytes::npos);  // E = 65537

  orvella::MemoryReader r(stream);
  auto back = GobDecodeKey(r);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ((*back)->Address->Fingerprint, id.Address->Fingerprint);
  EXPECT_TRUE((*back)->Address->Location.empty());
  EXPECT_TRUE((*back)->Address->Alias.empty());
  // The private parts are compared directly, because the fingerprint depends only on the public
  // signing key.
  EXPECT_EQ((*back)->EncryptionKey.D(), id.EncryptionKey.D());
  EXPECT_EQ((*back)->EncryptionKey.Primes(), id.EncryptionKey.Primes());
  EXPECT_EQ((*back)->SigningKey.D(), id.SigningKey.D());
  // The rebuilt keys work: a signature by the copy verifies against the original.
  Bytes digest = crypto::HashSHA("x");
  wire::Signature sig = *(*back)->SignBytes(digest);
  EXPECT_TRUE(crypto::VerifyPayload(id.Address->SigningKey, digest, sig.r(), sig.s()));
}

TEST(KeyRecord, RecordsBackToBackEachCarryTheirDefinitions) {
  Bytes first = Encoded(*Alice()), second = Encoded(*Bob());
  // Each stream repeats the same definitions, and the test expects the first 47 bytes of both to
  // agree.
  EXPECT_EQ(first.substr(0, 47), second.substr(0, 47));
  Bytes both = first + second;
  // One reader over both records: each GobDecodeKey call must take exactly one record with its
  // definitions, leaving the next one whole.
  orvella::MemoryReader r(both);
  EXPECT_EQ((*GobDecodeKey(r))->Address->String(), Alice()->Address->String());
  EXPECT_EQ((*GobDecodeKey(r))->Address->String(), Bob()->Address->String());
  // Once the second record is read the reader is empty, and this is reported as end of data rather
  // than as a format error.
  EXPECT_TRUE(GobDecodeKey(r).error().IsEndOfData());
}

// A key record whose parts the test picks, written with the record's own types.
Bytes CustomRecord(Value ecdsa, Value rsa) {
  // Names, types and field order follow the record's own (D, X, Y for the EC key; D, N, P, E for
  // RSA) so that the decoder accepts the result.
  objenc::TypePtr big = objenc::BigIntType();
  objenc::TypePtr bigs = objenc::ListType("[]*big.Int", big);
  objenc::TypePtr ec = objenc::RecordType("encodedECDSAKey", {{"D", big}, {"X", big}, {"Y", big}});
  objenc::TypePtr rs = objenc::RecordType(
      "encodedRSAKey", {{"D", big}, {"N", big}, {"P", bigs}, {"E", objenc::IntType()}});
  objenc::TypePtr key = objenc::RecordType("encodedTPKey", {{"ECDSA", ec}, {"RSA", rs}});
  // Callers pass Value() for a part they want left out.
  return *objenc::EncodeToBytes(key, Value::Record({std::move(ecdsa), std::move(rsa)}));
}

// Wraps unsigned magnitude bytes as a big integer; the sign flag lets a test build a negative
// private exponent.
Value Big(const Bytes& b, bool negative = false) {
  return Value::Big(BigInt::FromUnsigned(b, negative));
}

// The definitions of a key record stream followed by a value message of our own.
Bytes WithValueBody(const Bytes& stream, const Bytes& body) {
  // Walks the length-prefixed messages: each one starts with its byte count n, and next is where
  // the message after it begins. The loop stops at the last message, the value, leaving at on that
  // message's length prefix.
  size_t at = 0;
  while (true) {
    objenc::Cursor c(BytesView(stream).substr(at));
    uint64_t n = *c.Uint();
    size_t next = stream.size() - c.remaining() + n;
    if (next == stream.size()) break;
    at = next;
  }
  Bytes msg;
  // The new value message is the record's type number 65, then the caller's body, under its own
  // length prefix, and it takes the place of the original value message.
  objenc::PutInt(msg, 65);
  msg += body;
  Bytes out = stream.substr(0, at);
  objenc::PutUint(out, msg.size());
  return out + msg;
}

TEST(KeyRecord, BadRecordsAreRefused) {
  const Identity& id = *Alice();
  Value ec =
      Value::Record({Big(id.SigningKey.D()), Big(id.SigningKey.X()), Big(id.SigningKey.Y())});
  std::vector<Value> primes;
  for (const Bytes& p : id.EncryptionKey.Primes()) primes.push_back(Big(p));
  auto rsa = [&](Value d, Value e, std::vector<Value> p) {
    return Value::Record(
        {std::move(d), Big(id.EncryptionKey.N()), Value::List(std::move(p)), std::move(e)});
  };
  // The public exponent 65537 matches the one the created key holds.
  Value good_rsa = rsa(Big(id.EncryptionKey.D()), Value::Int(65537), primes);
  // The same builder with good parts decodes, so each case fails for its own fault.
  Bytes good = CustomRecord(ec, good_rsa);
  orvella::MemoryReader good_reader(good);
  auto decoded = GobDecodeKey(good_reader);
  ASSERT_TRUE(decoded) << decoded.error().text;

  // The real stream supplies the type definitions for the hand-written bodies below.
  Bytes stream = Encoded(id);
  // ECDSA's D claiming 1000 bytes; RSA's P claiming 1000 primes.
  Bytes long_length = WithValueBody(stream, *orvella::HexDecode("0101fe03e80200"));
  Bytes many_primes = WithValueBody(stream, *orvella::HexDecode("0203fe03e802020000"));
  // Flipping one bit keeps the prime's length but changes its value, so the product no longer
  // equals N.
  Bytes wrong_prime = id.EncryptionKey.Primes()[0];
  wrong_prime.back() ^= 2;

  struct Case {
    const char* what;
    Bytes record;
    const char* error;
  };
  std::vector<Case> cases = {
      {"no ECDSA part", CustomRecord(Value(), good_rsa), "no ECDSA"},
      {"no RSA part", CustomRecord(ec, Value()), "no RSA"},
      {"negative private exponent",
       CustomRecord(ec, rsa(Big(id.EncryptionKey.D(), true), Value::Int(65537), primes)),
       "negative"},
      {"no public exponent", CustomRecord(ec, rsa(Big(id.EncryptionKey.D()), Value(), primes)),
       "exponent is not positive"},
      {"primes not of the modulus",
       CustomRecord(
           ec, rsa(Big(id.EncryptionKey.D()), Value::Int(65537), {primes[0], Big(wrong_prime)})),
       "do not multiply"},
      {"ECDSA without its scalar",
       CustomRecord(Value::Record({Value(), Big(id.SigningKey.X()), Big(id.SigningKey.Y())}),
                    good_rsa),
       "valid P-256"},
      {"truncated", stream.substr(0, stream.size() - 1), "stream ends"},
      {"empty", "", "EOF"},
      {"length past the end", long_length, "longer than the rest"},
      {"prime count past the end", many_primes, "count larger"},
  };
  // Each case gets its own reader over its own bytes.
  for (const Case& c : cases) {
    orvella::MemoryReader r(c.record);
    auto got = GobDecodeKey(r);
    ASSERT_FALSE(got) << c.what;
    // The expected text only has to appear somewhere in the decoder's message.
    EXPECT_NE(got.error().text.find(c.error), std::string::npos)
        << c.what << ": " << got.error().text;
  }
}

TEST_F(KeyFile, KeyFileRoundTrip) {
  std::string path = Path("key");
  ASSERT_TRUE(Alice()->SaveKeyToFile(path));
  // Owner read and write only, as SaveKeyToFile promises.
  EXPECT_EQ(Mode(path), 0600u);
  // The file holds exactly one record and nothing after it.
  EXPECT_EQ(fs::file_size(path), Encoded(*Alice()).size());
  auto back = LoadKeyFromFile(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ((*back)->Address->String(), Alice()->Address->String());
}

TEST_F(KeyFile, SavingOverALongerWideOpenFile) {
  std::string path = Path("key");
  {
    std::ofstream f(path);
    // Far longer than a key record, so bytes left over from an untruncated file would show.
    f << std::string(20000, 'x');
  }
  // The file starts out readable by group and others; the save must narrow that to 0600 even
  // though the file already exists.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(Bob()->SaveKeyToFile(path));
  EXPECT_EQ(Mode(path), 0600u);
  std::ifstream f(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Byte-for-byte equality proves truncation: none of the x bytes remain.
  EXPECT_EQ(content, Encoded(*Bob()));
  EXPECT_EQ((*LoadKeyFromFile(path))->Address->String(), Bob()->Address->String());
}

TEST_F(KeyFile, FileSystemErrorsPassThrough) {
  auto missing = LoadKeyFromFile(Path("absent"));
  ASSERT_FALSE(missing);
  // The system's error text is passed through, so the message for a missing file appears.
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos) << missing.error().text;
  // Saving does not create missing parent directories.
  auto uncreatable = Alice()->SaveKeyToFile(Path("no/such/dir/key"));
  ASSERT_FALSE(uncreatable);
  EXPECT_NE(uncreatable.error().text.find("No such file"), std::string::npos);
  {
    std::ofstream f(Path("junk"));
    f << "not a key";
  }
  // A file holding text that is not a record is refused.
  EXPECT_FALSE(LoadKeyFromFile(Path("junk")));
}

}  // namespace
}  // namespace tarnpost::identity
