/*
 * Encodes and decodes the four account-server records. Each ToBytes fills every field of its wire
 * record, zero values included, and marshals through MarshalOrAbort, which throws TaskAbort on
 * failure. Each FromBytes function unmarshals the body and attaches the header its caller
 * supplies. The XFM and XFL builders go through RequestHeader so the header carries the sender's
 * RSA key blob; CreateMessageDescription uses a plain CreateHeader.
 */
#include "tarnpost/server/records.h"

#include "lib/base/result.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/identity/key_cache.h"
#include "tarnpost/wire/frame.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::server {

namespace {

// The records are built here with every required field set, so an encoding
// failure is a programming error.
Bytes MarshalOrAbort(const google::protobuf::Message& record, const char* abort_text) {
  auto bytes = wire::Marshal(record);
  if (!bytes) throw orvella::TaskAbort(abort_text);
  // Moves the bytes out of the Result, so the Result returned by each ToBytes always holds a
  // value.
  return std::move(*bytes);
}

// A null author is written as empty text. Decoding empty text yields an address with an empty
// fingerprint, so a null author comes back non-null.
std::string AuthorText(const AddressPtr& author) { return author ? author->String() : ""; }

// The request header of a client: like CreateHeader, plus the sender's RSA
// key blob, which the server encrypts its answer to.
message::Header RequestHeader(const AddressPtr& from, const AddressPtr& to) {
  // The header always has exactly one recipient, even when to is null.
  message::Header header = message::CreateHeader(from, {to});
  // The requester is this process's own identity: its blob is made once.
  if (from && from->EncryptionKey) {
    header.EncryptionKey = identity::OwnEncryptionKeyBlob(from->EncryptionKey);
  }
  return header;
}

}  // namespace

Result<Bytes> MessageDescription::ToBytes() const {
  wire::MessageDescription record;
  record.set_location(Location);
  record.set_name(Name);
  // Nonce is written even when it is 0, because peers require every field.
  record.set_nonce(Nonce);
  return MarshalOrAbort(record, "Can't marshal MessageDescription.");
}

Result<Bytes> TransferMessage::ToBytes() const {
  wire::TransferMessage record;
  // A null Author still sets the field, to empty text, so the field is present.
  record.set_author(AuthorText(Author));
  record.set_name(Name);
  record.set_data(Data);
  return MarshalOrAbort(record, "Can't marshal TransferMessage.");
}

Result<Bytes> TransferMessageList::ToBytes() const {
  wire::TransferMessageList record;
  record.set_author(AuthorText(Author));
  // Since is carried in the wire field last_updated.
  record.set_last_updated(Since);
  return MarshalOrAbort(record, "Can't marshal TransferMessageList.");
}

Result<Bytes> MessageList::ToBytes() const {
  wire::MessageList record;
  record.set_length(Length);
  return MarshalOrAbort(record, "Can't marshal MessageList.");
}

MessageDescription CreateMessageDescription(std::string name, std::string location,
                                            const AddressPtr& from, const AddressPtr& to) {
  // A plain header without a key blob: an MDE is an alert, not a request the server answers.
  MessageDescription m(message::CreateHeader(from, {to}));
  m.Name = std::move(name);
  m.Location = std::move(location);
  return m;
}

TransferMessage CreateTransferMessage(std::string name, const AddressPtr& from,
                                      const AddressPtr& to, const AddressPtr& author) {
  // The request header holds the sender's key blob, and Data stays false unless the caller sets
  // it.
  TransferMessage m(RequestHeader(from, to));
  m.Name = std::move(name);
  m.Author = author;
  return m;
}

TransferMessageList CreateTransferMessageList(uint64_t since, const AddressPtr& from,
                                              const AddressPtr& to, const AddressPtr& author) {
  TransferMessageList m(RequestHeader(from, to));
  m.Since = since;
  m.Author = author;
  return m;
}

Result<MessageDescription> CreateMessageDescriptionFromBytes(BytesView body,
                                                             const message::Header& header) {
  wire::MessageDescription record;
  // Garbage bytes or a missing required field end the function with an error before any field is
  // read.
  ORV_CHECK(wire::Unmarshal(body, record));
  MessageDescription m(header);
  m.Name = record.name();
  m.Location = record.location();
  m.Nonce = record.nonce();
  return m;
}

Result<TransferMessage> CreateTransferMessageFromBytes(BytesView body,
                                                       const message::Header& header) {
  wire::TransferMessage record;
  ORV_CHECK(wire::Unmarshal(body, record));
  TransferMessage m(header);
  m.Name = record.name();
  // Author text that is not hexadecimal gives a null Author, not an error.
  m.Author = identity::CreateAddressFromString(record.author());
  m.Data = record.data();
  return m;
}

Result<TransferMessageList> CreateTransferMessageListFromBytes(BytesView body,
                                                               const message::Header& header) {
  wire::TransferMessageList record;
  ORV_CHECK(wire::Unmarshal(body, record));
  TransferMessageList m(header);
  m.Author = identity::CreateAddressFromString(record.author());
  // last_updated becomes Since unchanged; both are unsigned 64-bit.
  m.Since = record.last_updated();
  return m;
}

Result<MessageList> CreateMessageListFromBytes(BytesView body, const message::Header& header) {
  wire::MessageList record;
  ORV_CHECK(wire::Unmarshal(body, record));
  MessageList m(header);
  // Length is the count of stored messages that follow on the connection.
  m.Length = record.length();
  return m;
}

}  // namespace tarnpost::server
