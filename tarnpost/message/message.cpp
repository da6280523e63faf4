/*
 * Builds message headers and converts them to and from wire::Header. On the wire, addresses travel
 * only as fingerprints. HeaderFromWire therefore returns fresh addresses holding a fingerprint,
 * and gives only the sender the alias and the parsed encryption key as well.
 */
#include "tarnpost/message/message.h"

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/key_cache.h"

namespace tarnpost::message {

Header CreateHeader(const AddressPtr& from, std::vector<AddressPtr> to) {
  Header h;
  h.From = from;
  h.To = std::move(to);
  h.Timestamp = UnixNow();
  // A null sender leaves the alias empty.
  if (from) h.Alias = from->Alias;
  return h;
}

namespace {

const Bytes& FingerprintOf(const AddressPtr& a) {
  // The empty value is static so the returned reference stays valid after the function returns.
  static const Bytes kNone;
  if (!a || a->IsPublic()) return kNone;
  return a->Fingerprint;
}

}  // namespace

wire::Header HeaderToWire(const Header& header) {
  wire::Header out;
  out.set_from_addr(FingerprintOf(header.From));
  for (const AddressPtr& to : header.To) out.add_to_addr(FingerprintOf(to));
  // The cast back at the end of HeaderFromWire restores the same int64 value, including negative
  // ones.
  out.set_timestamp(static_cast<uint64_t>(header.Timestamp));
  out.set_alias(header.Alias);
  // An empty key leaves the optional field absent rather than present and empty.
  if (!header.EncryptionKey.empty()) out.set_encryption_key(header.EncryptionKey);
  return out;
}

Result<Header> HeaderFromWire(const wire::Header& record) {
  Header h;
  auto from = std::make_shared<identity::Address>();
  from->Fingerprint = record.from_addr();
  h.Alias = record.alias();
  from->Alias = h.Alias;
  h.EncryptionKey = record.encryption_key();
  if (!h.EncryptionKey.empty()) {
    // A blob that fails to parse makes the whole header an error.
    from->EncryptionKey = ORV_TRY(identity::ReadEncryptionKey(h.EncryptionKey));
  }
  h.From = std::move(from);
  h.To.reserve(record.to_addr_size());
  // An empty fingerprint, which is how the public address is written, becomes an Address with an
  // empty fingerprint, not a null pointer.
  for (const Bytes& fp : record.to_addr()) {
    auto to = std::make_shared<identity::Address>();
    to->Fingerprint = fp;
    h.To.push_back(std::move(to));
  }
  h.Timestamp = static_cast<int64_t>(record.timestamp());
  return h;
}

}  // namespace tarnpost::message
