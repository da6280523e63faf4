// Who takes part in Tarnpost: an Address as others see a participant, an
// Identity as it sees itself (its address and its two private keys), and the
// private-key record that is the one stored form of an identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "tarnpost/crypto/crypto.h"

namespace tarnpost::wire {
class Signature;  // tarnpost/wire/wire.pb.h, which callers of SignBytes include
}  // namespace tarnpost::wire

namespace tarnpost::identity {

using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

// Addresses are shared as std::shared_ptr<const Address>: whether an address
// is the public one is a question of which instance it is, and a shared
// immutable address can be handed to any number of tasks.
class Address {
 public:
  Bytes Fingerprint;                   // 24 bytes for a real participant
  std::string Location;                // "host:port"; empty while unknown
  crypto::RsaPublicKey EncryptionKey;  // empty while unknown
  crypto::EcPublicKey SigningKey;      // empty while unknown
  std::string Alias;
  bool cached = false;

  // The fingerprint as lower-case hexadecimal.
  std::string String() const;
  // True only for the one Public instance, never for a copy of it.
  bool IsPublic() const;
  // True when fingerprint's hexadecimal form equals String().
  bool EqualsBytes(BytesView fingerprint) const;
  // True when the encryption key is known.
  bool CanSend() const;
  // The public record of the address (keys, location, alias), in the object
  // encoding; an unknown key is left out.
  Result<Bytes> Encode() const;
};

using AddressPtr = std::shared_ptr<const Address>;

// The address that stands for everyone: no fingerprint, no keys.
const AddressPtr& Public();

// An address holding only the fingerprint the hexadecimal text decodes to
// (either case); nullptr for odd length or a non-hexadecimal character.
std::shared_ptr<Address> CreateAddressFromString(std::string_view text);

struct Identity {
  AddressPtr Address;  // public halves of the keys below, fingerprint from SigningKey
  crypto::RsaPrivateKey EncryptionKey;
  crypto::EcPrivateKey SigningKey;

  // Replaces Address with one built from the keys' public halves, with no
  // location and no alias.
  void PopulateAddress();
  // Gives the identity a new address that differs only in its location.
  // Call before the identity is handed to other tasks.
  void SetLocation(std::string location);
  // Signs digest as it stands (no hashing); the record holds r and s only.
  Result<wire::Signature> SignBytes(BytesView digest) const;
  // Writes the private-key record, with its own type definitions.
  Status GobEncodeKey(orvella::Writer& out) const;
  // Creates or truncates path, readable and writable by its owner only, and
  // writes one private-key record.
  Status SaveKeyToFile(const std::string& path) const;
};

// A new identity with fresh P-256 and 2048-bit RSA keys.
Result<std::shared_ptr<Identity>> CreateIdentity();
// Reads one private-key record, and nothing after it. The identity has no
// location and no alias; a record lacking its ECDSA or RSA part is refused.
Result<std::shared_ptr<Identity>> GobDecodeKey(orvella::Reader& in);
Result<std::shared_ptr<Identity>> LoadKeyFromFile(const std::string& path);
// A server's identity: read from its key file; a new one when the path is
// empty or no file is there (saved to the path, if any). A file that exists
// but holds no readable key is an error and is left untouched, so that a
// server never loses its identity by writing a new one over it.
Result<std::shared_ptr<Identity>> LoadOrCreateKeyFile(const std::string& path);

}  // namespace tarnpost::identity
