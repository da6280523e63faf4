/*
 * Keeps a peer's identity: an ECDSA signing key and an RSA encryption key, whose public halves
 * make up an Address whose fingerprint is derived from the signing key. Private keys go to and
 * from disk as one objenc record laid out by KeyTypes, with GobEncodeKey and GobDecodeKey as
 * inverse steps and the file functions wrapped around them. Addresses encode as a four-field
 * record. The public address is a single shared instance that is recognised by pointer.
 * LoadOrCreateKeyFile makes and saves a new identity only when the file is absent.
 */
#include "tarnpost/identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/objenc/decoder.h"
#include "lib/objenc/encoder.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::identity {

namespace objenc = orvella::objenc;
using objenc::BigInt;
using objenc::Value;
using orvella::Fail;
using orvella::Ok;

namespace {

// The private-key record. Field order fixes the type numbers a fresh encoder
// gives: encodedTPKey 65, encodedECDSAKey 66, the big integer 67,
// encodedRSAKey 68, the list of big integers 69.
struct KeyTypes {
  objenc::TypePtr big = objenc::BigIntType("Int");
  objenc::TypePtr bigs = objenc::ListType("[]*big.Int", big);
  objenc::TypePtr ecdsa =
      objenc::RecordType("encodedECDSAKey", {{"D", big}, {"X", big}, {"Y", big}});
  objenc::TypePtr rsa = objenc::RecordType(
      "encodedRSAKey", {{"D", big}, {"N", big}, {"P", bigs}, {"E", objenc::IntType()}});
  objenc::TypePtr key = objenc::RecordType("encodedTPKey", {{"ECDSA", ecdsa}, {"RSA", rsa}});
};
// Positions of the fields within the records above; they must follow the order given to
// RecordType.
enum { kEcdsa, kRsa };
enum { kEcD, kEcX, kEcY };
enum { kRsaD, kRsaN, kRsaP, kRsaE };

// A function-local static builds the types once, on first use, so every encoder and decoder shares
// the same definitions.
const KeyTypes& Key() {
  static const KeyTypes types;
  return types;
}

const objenc::TypePtr& AddressType() {
  static const objenc::TypePtr type =
      objenc::RecordType("encodedAddress", {{"Encryption", objenc::BytesType()},
                                            {"Signing", objenc::BytesType()},
                                            {"Location", objenc::TextType()},
                                            {"Alias", objenc::TextType()}});
  return type;
}

Value Big(BytesView unsigned_be) { return Value::Big(BigInt::FromUnsigned(unsigned_be)); }

// The magnitude of a non-negative big integer; an absent one reads as zero.
Result<Bytes> Magnitude(const Value& v, const char* what) {
  const BigInt* b = v.AsBig();
  // A value that is not a big integer gives an empty magnitude, that is, zero.
  if (b == nullptr) return Bytes();
  if (b->negative) return Fail(std::string("The key record's ") + what + " is negative.");
  return b->magnitude;
}

}  // namespace

std::string Address::String() const { return orvella::HexEncode(Fingerprint); }

// Compares pointers: only the instance Public returns is public, and a copy with equal fields is
// not.
bool Address::IsPublic() const { return this == Public().get(); }

bool Address::EqualsBytes(BytesView fingerprint) const {
  // Comparing hex texts means a match exactly when the bytes are equal.
  return orvella::HexEncode(fingerprint) == String();
}

bool Address::CanSend() const { return EncryptionKey.valid(); }

Result<Bytes> Address::Encode() const {
  Value v = Value::Record({
      Value::Bytes(EncryptionKey ? crypto::RSAToBytes(EncryptionKey) : Bytes()),
      Value::Bytes(SigningKey ? crypto::KeyToBytes(SigningKey) : Bytes()),
      Value::Text(Location),
      Value::Text(Alias),
  });
  return objenc::EncodeToBytes(AddressType(), v);
}

const AddressPtr& Public() {
  static const AddressPtr instance = std::make_shared<const Address>();
  return instance;
}

std::shared_ptr<Address> CreateAddressFromString(std::string_view text) {
  auto fingerprint = orvella::HexDecode(text);
  if (!fingerprint) return nullptr;
  auto a = std::make_shared<Address>();
  a->Fingerprint = std::move(*fingerprint);
  return a;
}

void Identity::PopulateAddress() {
  auto a = std::make_shared<identity::Address>();
  a->EncryptionKey = EncryptionKey.Public();
  a->SigningKey = SigningKey.Public();
  // The fingerprint depends only on the signing key's bytes.
  a->Fingerprint = crypto::BytesToAddress(crypto::KeyToBytes(a->SigningKey));
  Address = std::move(a);
}

void Identity::SetLocation(std::string location) {
  // Copies the current address before setting Location, so anyone holding the old pointer does not
  // see the change.
  auto a = Address ? std::make_shared<identity::Address>(*Address)
                   : std::make_shared<identity::Address>();
  a->Location = std::move(location);
  Address = std::move(a);
}

Result<wire::Signature> Identity::SignBytes(BytesView digest) const {
  crypto::Signature sig = ORV_TRY(crypto::SignPayload(SigningKey, digest));
  wire::Signature out;
  out.set_r(std::move(sig.r));
  out.set_s(std::move(sig.s));
  return out;
}

Status Identity::GobEncodeKey(orvella::Writer& out) const {
  std::vector<Value> primes;
  for (const Bytes& p : EncryptionKey.Primes()) primes.push_back(Big(p));
  Value record = Value::Record({
      Value::Record({Big(SigningKey.D()), Big(SigningKey.X()), Big(SigningKey.Y())}),
      Value::Record({Big(EncryptionKey.D()), Big(EncryptionKey.N()), Value::List(std::move(primes)),
                     Value::Int(EncryptionKey.E())}),
  });
  objenc::Encoder enc(out);  // fresh, so the record carries its own definitions
  return enc.Encode(Key().key, record);
}

Status Identity::SaveKeyToFile(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(orvella::SystemError("open " + path, errno));
  // Not owned, so the stream leaves closing to the explicit close below, and a failure there can
  // be reported.
  orvella::FdStream file(fd, /*owned=*/false);
  // An existing file keeps its mode through open; narrow it before the key
  // goes in, and only then drop the old content.
  Status st = Ok();
  if (::fchmod(fd, 0600) != 0) {
    st = Fail(orvella::SystemError("chmod " + path, errno));
  } else if (::ftruncate(fd, 0) != 0) {
    st = Fail(orvella::SystemError("truncate " + path, errno));
  } else {
    st = GobEncodeKey(file);
  }
  // A close failure is reported only when every earlier step succeeded, so the first error is the
  // one returned.
  if (::close(fd) != 0 && st) st = Fail(orvella::SystemError("close " + path, errno));
  return st;
}

Result<std::shared_ptr<Identity>> CreateIdentity() {
  auto id = std::make_shared<Identity>();
  id->SigningKey = ORV_TRY(crypto::GenerateEcKey());
  id->EncryptionKey = ORV_TRY(crypto::GenerateRsaKey(2048));
  id->PopulateAddress();
  return id;
}

Result<std::shared_ptr<Identity>> GobDecodeKey(orvella::Reader& in) {
  objenc::Decoder dec(in);
  // Decodes against the same record type the encoder used, so the type numbers written in the file
  // must agree with it.
  Value v = ORV_TRY(dec.Decode(*Key().key));
  const objenc::RecordValue& rec = *v.AsRecord();
  const objenc::RecordValue* ec = rec.at(kEcdsa).AsRecord();
  if (ec == nullptr) return Fail("The key record has no ECDSA key.");
  const objenc::RecordValue* rsa = rec.at(kRsa).AsRecord();
  if (rsa == nullptr) return Fail("The key record has no RSA key.");

  auto id = std::make_shared<Identity>();
  id->SigningKey = ORV_TRY(crypto::EcPrivateKey::FromComponents(
      ORV_TRY(Magnitude(ec->at(kEcD), "ECDSA D")), ORV_TRY(Magnitude(ec->at(kEcX), "ECDSA X")),
      ORV_TRY(Magnitude(ec->at(kEcY), "ECDSA Y"))));

  std::vector<Bytes> primes;
  // An absent prime list leaves primes empty and is passed on that way rather than failing.
  if (const objenc::ListValue* p = rsa->at(kRsaP).AsList()) {
    for (const Value& prime : p->items) primes.push_back(ORV_TRY(Magnitude(prime, "RSA prime")));
  }
  // An absent public exponent is passed on as 0.
  const int64_t* e = rsa->at(kRsaE).AsInt();
  id->EncryptionKey = ORV_TRY(
      crypto::RsaPrivateKey::FromComponents(ORV_TRY(Magnitude(rsa->at(kRsaN), "RSA N")), e ? *e : 0,
                                            ORV_TRY(Magnitude(rsa->at(kRsaD), "RSA D")), primes));
  // The address is not stored in the file; it is rebuilt from the decoded keys.
  id->PopulateAddress();
  return id;
}

Result<std::shared_ptr<Identity>> LoadKeyFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(orvella::SystemError("open " + path, errno));
  // Owned, so the stream closes the descriptor once decoding is done.
  orvella::FdStream file(fd, /*owned=*/true);
  return GobDecodeKey(file);
}

Result<std::shared_ptr<Identity>> LoadOrCreateKeyFile(const std::string& path) {
  struct stat st;
  // Only an empty path, or a stat that fails with ENOENT, counts as missing. Any other stat
  // failure takes the load path and is reported there.
  bool missing = path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT);
  if (!missing) {
    auto id = LoadKeyFromFile(path);
    if (!id) {
      // A file that exists but cannot be read is never overwritten, so a stored identity is not
      // silently replaced.
      return Fail("Cannot load the key file " + path + " (" + id.error().text +
                  "); it is left as it is rather than replaced by a new identity.");
    }
    return id;
  }
  auto id = ORV_TRY(CreateIdentity());
  // With an empty path the new identity lives only in memory.
  if (!path.empty()) ORV_CHECK(id->SaveKeyToFile(path));
  return id;
}

}  // namespace tarnpost::identity
