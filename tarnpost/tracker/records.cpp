/*
 * Encodes the tracker's two records into their protobuf wire forms and decodes a registration
 * back. The constructors fill each record's header: the sender is the asking identity's address or
 * the address parsed from the registration's text, and the timestamp is taken at construction.
 * ToBytes writes the fields the tracker reads, and the registration's expiry is computed when it
 * is encoded.
 */
#include "tarnpost/tracker/records.h"

#include <utility>

#include "tarnpost/tracker/wire/tracker.pb.h"
#include "tarnpost/wire/frame.h"

namespace tarnpost::tracker {

QueryMessage::QueryMessage(std::shared_ptr<const identity::Identity> from, std::string address,
                           std::string alias)
    : From(std::move(from)), Address(std::move(address)), Alias(std::move(alias)) {
  // A query without an identity has no sender in its header.
  header.From = From ? From->Address : nullptr;
  header.Timestamp = message::UnixNow();
}

Result<Bytes> QueryMessage::ToBytes() const {
  wire::TrackerQuery record;
  record.set_address(Address);
  record.set_username(Alias);
  return tarnpost::wire::Marshal(record);
}

RegistrationMessage::RegistrationMessage(std::string address, std::string location,
                                         std::string alias,
                                         std::map<std::string, routing::Redirect> redirect,
                                         Bytes key)
    : Address(std::move(address)),
      Location(std::move(location)),
      Alias(std::move(alias)),
      Redirect(std::move(redirect)),
      Key(std::move(key)) {
  std::shared_ptr<identity::Address> from = identity::CreateAddressFromString(Address);
  // Address text that does not parse still gives a sender, namely an empty address, so the header
  // never holds null.
  header.From = from ? std::move(from) : std::make_shared<identity::Address>();
  header.Timestamp = message::UnixNow();
}

Result<Bytes> RegistrationMessage::ToBytes() const {
  wire::TrackerRegister record;
  record.set_address(Address);
  record.set_encryption_key(Key);
  record.set_location(Location);
  // The expiry is stamped at encoding, not at construction. An encoding at Unix time 1,000,000
  // expires at 1,604,800.
  record.set_expires(static_cast<uint64_t>(message::UnixNow() + kRegistrationLifetime));
  for (const auto& [type, redirect] : Redirect) {
    wire::Redirect* r = record.add_redirect();
    // The table key is written as the redirect's types, and decoding uses it as the key again.
    r->set_types(type);
    r->set_alias(redirect.Alias);
    r->set_address(redirect.Fingerprint);
  }
  record.set_username(Alias);
  return tarnpost::wire::Marshal(record);
}

std::optional<RegistrationMessage> RegistrationMessageFromBytes(BytesView body) {
  wire::TrackerRegister record;
  // A body that does not decode gives nothing, never a partly filled record.
  if (!tarnpost::wire::Unmarshal(body, record)) return std::nullopt;
  RegistrationMessage reg;
  reg.Address = record.address();
  reg.Location = record.location();
  reg.Key = record.encryption_key();
  reg.Alias = record.username();
  for (const wire::Redirect& r : record.redirect()) {
    reg.Redirect[r.types()] = routing::Redirect{r.types(), r.address(), r.alias()};
  }
  return reg;
}

}  // namespace tarnpost::tracker
