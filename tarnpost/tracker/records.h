// The two tracker records: the query "TQE" and the registration "TRG".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tarnpost/identity/identity.h"
#include "tarnpost/message/message.h"
#include "tarnpost/routing/router.h"

namespace tarnpost::tracker {

using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

// A registration is valid for seven days from the time it is encoded.
inline constexpr int64_t kRegistrationLifetime = 604'800;

// A lookup by address text or by user name, signed by the asker.
class QueryMessage : public message::Message {
 public:
  // The header: the asker as sender, no recipients, stamped now, no alias
  // and no encryption key.
  QueryMessage(std::shared_ptr<const identity::Identity> from, std::string address,
               std::string alias);

  std::shared_ptr<const identity::Identity> From;
  std::string Address;  // lower-case hex fingerprint, or empty
  std::string Alias;    // user name, or empty
  message::Header header;

  const message::Header& Header() const override { return header; }
  // Both address and username are written, also when empty; need_key never.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "TQE"; }
};

// An address's signed entry at a tracker: where it is delivered, its RSA key,
// its user name and its redirects by lookup type.
class RegistrationMessage : public message::Message {
 public:
  RegistrationMessage() = default;
  // The header: a bare address of the fingerprint parsed from address as
  // sender (an empty one when the text is not hexadecimal), no recipients,
  // stamped now.
  RegistrationMessage(std::string address, std::string location, std::string alias,
                      std::map<std::string, routing::Redirect> redirect, Bytes key);

  std::string Address;
  std::string Location;
  std::string Alias;
  std::map<std::string, routing::Redirect> Redirect;
  Bytes Key;  // RSA public-key blob
  message::Header header;

  const message::Header& Header() const override { return header; }
  // Expires seven days after now; one Redirect record per table entry.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "TRG"; }
};

// Decodes a "TRG" body; the expiry is not read, and a later redirect of the
// same type replaces an earlier one. Nothing when the body does not decode.
std::optional<RegistrationMessage> RegistrationMessageFromBytes(BytesView body);

}  // namespace tarnpost::tracker
