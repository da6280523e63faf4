/*
 * Builds, sends and reads back protocol error messages. Prepare gives an Error a header addressed
 * to the public address, and Send signs it and writes it as one unencrypted frame. On the
 * receiving side CreateErrorFromBytes rebuilds an Error from a message body and the header of the
 * message that carried it. CheckConnectionForError ties the read side together: it turns only a
 * verified ERR reply into a failure value, through AsError.
 */
#include "tarnpost/errors/errors.h"

#include "tarnpost/message/exchange.h"
#include "tarnpost/wire/frame.h"

namespace tarnpost::errors {

void Error::Prepare(const AddressPtr& from) {
  header_ = message::CreateHeader(from, {identity::Public()});
}

Status Error::Send(const identity::Identity& from, orvella::Writer& conn) const {
  return message::SignAndSendToConnection(*this, from, identity::Public(), conn);
}

std::string Error::String() const { return "TPError " + std::to_string(Code) + ": " + Description; }

orvella::Error Error::AsError() const {
  return orvella::Error::Protocol(static_cast<int>(Code), String());
}

const message::Header& Error::Header() const {
  // An Error built by its constructors has no header until Prepare or CreateErrorFromBytes sets
  // one. A header whose From is null also counts as empty here.
  if (!header_ || !header_->From) throw orvella::TaskAbort("Can't return empty header.");
  return *header_;
}

Result<Bytes> Error::ToBytes() const {
  wire::Error record;
  record.set_code(Code);
  record.set_description(Description);
  auto bytes = wire::Marshal(record);
  if (!bytes) throw orvella::TaskAbort("Unable to marshal error message. What now?");
  return bytes;
}

Error CreateError(errors::Code code, std::string description, const AddressPtr& from) {
  Error e(code, std::move(description));
  e.Prepare(from);
  return e;
}

Error CreateErrorFromBytes(BytesView body, const message::Header& header) {
  Error e;
  wire::Error record;
  if (wire::Unmarshal(body, record)) {
    e.Code = record.code();
    e.Description = record.description();
  } else {
    // Only this branch produces code 10, so a receiver still gets an Error value rather than a
    // failure, and the header below is kept in both branches.
    e.Code = 10;
    e.Description = "Unable to unmarshal Error message.";
  }
  e.header_ = header;
  return e;
}

Status CheckConnectionForError(orvella::Reader& conn) {
  // Anything short of a verified "ERR" counts as success, read failures
  // included: the peer either closed or said something we cannot trust.
  auto reply = message::ReadMessageFromConnection(conn);
  if (!reply) return orvella::Ok();
  auto signed_reply = reply->UnencryptedMessage();
  if (!signed_reply) return orvella::Ok();
  // Verify consumes the signed reply, hence the move. A failed verification falls back to success
  // like every other unreadable reply.
  auto verified = std::move(*signed_reply).Verify();
  if (!verified) return orvella::Ok();
  auto unpacked = verified->ReconstructMessage();
  if (!unpacked || unpacked->Type != "ERR") return orvella::Ok();
  return std::unexpected(CreateErrorFromBytes(unpacked->Data, unpacked->Header).AsError());
}

}  // namespace tarnpost::errors
