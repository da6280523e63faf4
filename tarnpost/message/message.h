// What every Tarnpost message has: a header, a body encoding and a type code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::message {

using identity::AddressPtr;
using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

using orvella::Clock;
using orvella::UnixNow;

// Fresh exchanges accept a header time within this many seconds of now.
inline constexpr int64_t kTimestampWindow = 600;

// Whether unpacking a message checks that its header time is recent: fresh
// request and reply exchanges check, stored messages fetched later do not.
enum class TimeWindow { kCheck, kIgnore };

struct Header {
  AddressPtr From;
  std::vector<AddressPtr> To;
  int64_t Timestamp = 0;
  // The sender's RSA public-key blob, so that a server can answer a sender it
  // cannot look up; written only when non-empty.
  Bytes EncryptionKey;
  std::string Alias;
};

// A header from sender to recipients, stamped now, with the sender's alias.
Header CreateHeader(const AddressPtr& from, std::vector<AddressPtr> to);

// The signed wire form. The public address (or a missing one) is written as
// an empty fingerprint; the alias is always written.
wire::Header HeaderToWire(const Header& header);
// Rebuilds a header: every address holds only its fingerprint; a non-empty
// alias and encryption key also go into the sender's address. An encryption
// key that cannot be parsed is an error.
Result<Header> HeaderFromWire(const wire::Header& record);

class Message {
 public:
  virtual ~Message() = default;
  virtual const message::Header& Header() const = 0;
  // The encoded body. Failing means the body could not be encoded; an empty
  // result is a valid body (a record with no fields present).
  virtual Result<Bytes> ToBytes() const = 0;
  // The type code ("MAI", "ERR", "DAP-MSG", ...).
  virtual std::string Type() const = 0;
};

}  // namespace tarnpost::message
