// Protocol errors: a failure travels between peers as a signed, unencrypted
// "ERR" message with a numeric code and a sentence, and reads on the
// receiving side as the error "TPError <code>: <description>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "tarnpost/message/message.h"
#include "tarnpost/wire/codes.h"

namespace tarnpost::errors {

using message::AddressPtr;
using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

// Codes in use: 1 bad signature, 4 no registration, 5 no such stored message,
// 6 request unreadable or not handled, 7 answer cannot be built or sent,
// 8 not now, try again later (kTryLater),
// 10 undecodable "ERR" body (made locally, never sent).
using Code = uint32_t;

// Not now: the same request may pass when sent again later.
inline constexpr Code kTryLater = wire::kTryLater;

class Error : public message::Message {
 public:
  Error() = default;
  Error(errors::Code code, std::string description)
      : Code(code), Description(std::move(description)) {}

  errors::Code Code = 0;
  std::string Description;

  // Addresses the error from the sender to the public address, stamped now.
  void Prepare(const AddressPtr& from);
  // Signs with from (whose address prepared the header) and writes one
  // unencrypted frame on conn.
  Status Send(const identity::Identity& from, orvella::Writer& conn) const;

  // "TPError <code>: <description>".
  std::string String() const;
  // As an error value of kind kProtocol carrying the code and that text.
  orvella::Error AsError() const;

  // Aborts the running task (orvella::TaskAbort) when the error has neither
  // been prepared nor received.
  const message::Header& Header() const override;
  // Always writes both fields, the description even when empty.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "ERR"; }

 private:
  friend Error CreateErrorFromBytes(BytesView body, const message::Header& header);
  std::optional<message::Header> header_;
};

// A new error from the given address, prepared for sending.
Error CreateError(errors::Code code, std::string description, const AddressPtr& from);
// A received error with the header of the message that carried it. Never
// fails: an undecodable body gives code 10 "Unable to unmarshal Error message.".
Error CreateErrorFromBytes(BytesView body, const message::Header& header);

// The reply check of exchanges whose success is answered by silence. Reads at
// most one frame; only a well-formed, verified "ERR" reply is a failure (the
// error, as AsError). A closed connection, an unreadable or undecodable frame,
// an encrypted reply, a bad signature or any other type all count as success.
// The connection is left open.
Status CheckConnectionForError(orvella::Reader& conn);

// Error values for the package's users. Plain texts: they carry no code and
// are not Error records.
inline const orvella::Error TPSigningError =
    orvella::Error::Text("TPSigningError: Message is not properly signed.");
inline const orvella::Error TPUnmarshallingError =
    orvella::Error::Text("TPUnmarshallingError: Message could not be unmarshalled.");
inline const orvella::Error TPTimeoutError = orvella::Error::Text(
    "TPTimeoutError: Operation was not able to be completed in the timeout period");
inline const orvella::Error TPUnexpectedMessageTypeError = orvella::Error::Text(
    "TPUnexpectedMessageTypeError: Received a different type of message than expected.");
inline const orvella::Error TPTrackerVerificationError = orvella::Error::Text(
    "TPTrackerVerificationError: Could not verify the tracker is who you should be talking to.");
inline const orvella::Error TPTrackerListQueryError = orvella::Error::Text(
    "TPTrackerListQueryError: The address queried for could not be located in the tracker list "
    "provided.");
inline const orvella::Error TPDecryptionError = orvella::Error::Text(
    "TPDecryptionError: The payload of the Mail cannot be decrypted because the TPKey was not "
    "passed in correctly.");
inline const orvella::Error TPIncorrectParameterError = orvella::Error::Text(
    "TPIncorrectParameterError: One of the parameters of this function is out of bounds.");

}  // namespace tarnpost::errors
