// The signed and the encrypted layer of every Tarnpost message. Outgoing:
// SignMessage, optionally AddSignature, EncryptWithKey (or
// UnencryptedMessage), optionally AddRecipient, then Send. Incoming:
// CreateEncryptedMessageFromBytes (or ReadMessageFromConnection), then
// Reconstruct, or Decrypt, Verify and ReconstructMessage in that order: only
// the VerifiedMessage that Verify returns can be unpacked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/stream.h"
#include "tarnpost/message/message.h"
#include "tarnpost/routing/router.h"

namespace tarnpost::message {

// What an incoming message unpacks to; the caller decodes Data by Type.
struct Reconstructed {
  Bytes Data;
  std::string Type;
  message::Header Header;
};

class EncryptedMessage;
class VerifiedMessage;

class SignedMessage {
 public:
  Bytes Data;                              // the encoded Container
  std::vector<wire::Signature> Signature;  // r, s and the signer's 65-byte key form
  Bytes SigningFunc;                       // 0x00 for ECDSA; not examined

  // Countersigns Data; earlier signatures stay as they are.
  Status AddSignature(const identity::Identity& id);
  // Checks every signature: with at least one, all valid, the message is
  // verified; otherwise the error "Unable to Verify Message".
  Result<VerifiedMessage> Verify() const&;
  Result<VerifiedMessage> Verify() &&;

  // Encrypts for one recipient; for the public address, leaves it plain.
  Result<EncryptedMessage> EncryptWithKey(const AddressPtr& to) const;
  // Looks the recipient up (lookup type "_") and encrypts for it.
  Result<EncryptedMessage> Encrypt(const std::string& to, routing::Router& router) const;
  // The encoded record as plain data, without recipients.
  Result<EncryptedMessage> UnencryptedMessage() const;

  wire::SignedMessage ToRecord() const;
  static SignedMessage FromRecord(wire::SignedMessage record);

 private:
  // The text form of each signer's address in signature order, or nothing
  // when a signature is missing or invalid.
  std::optional<std::vector<std::string>> CheckSignatures() const;
};

// A signed message whose signatures all checked out; only it can be unpacked.
class VerifiedMessage {
 public:
  const SignedMessage& Signed() const { return message_; }
  // The text form of each signer's address, in signature order.
  const std::vector<std::string>& VerifiedSigners() const { return signers_; }

  // Unpacks the container; the header's sender must be a verified signer.
  Result<Reconstructed> ReconstructMessage() const;
  // The same, and the header time must lie within window seconds of now().
  Result<Reconstructed> ReconstructMessageWithTimestamp(const Clock& now = orvella::SystemClock(),
                                                        int64_t window = kTimestampWindow) const;
  // One of the two above, as the time window says.
  Result<Reconstructed> Reconstruct(TimeWindow time, const Clock& now = orvella::SystemClock(),
                                    int64_t window = kTimestampWindow) const;

 private:
  friend class SignedMessage;
  VerifiedMessage(SignedMessage message, std::vector<std::string> signers)
      : message_(std::move(message)), signers_(std::move(signers)) {}
  Result<Reconstructed> Unpack(const Clock* now, int64_t window) const;

  SignedMessage message_;
  std::vector<std::string> signers_;
};

// Signs message with the identity's signing key. Fails only when the body
// cannot be encoded: an empty body is valid.
Result<SignedMessage> SignMessage(const Message& message, const identity::Identity& id);

struct EncryptionHeader {
  Bytes EncryptionKey;                  // the AES key wrapped for To
  std::optional<Bytes> EncryptionType;  // 0x01 0x01 (RSA) or 0x00 0x00 (plain); absent on the wire
  AddressPtr To;
};

// Recipient entries by text form, in the order they were first put; putting
// an address again replaces its entry in place. The order is kept so that a
// message read from bytes encodes back to exactly those bytes.
class RecipientTable {
 public:
  using Entry = std::pair<std::string, EncryptionHeader>;

  void Put(std::string key, EncryptionHeader entry);
  const EncryptionHeader* Find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

class EncryptedMessage {
 public:
  EncryptedMessage() = default;
  EncryptedMessage(const EncryptedMessage& other) = default;
  EncryptedMessage(EncryptedMessage&& other) noexcept = default;
  EncryptedMessage& operator=(const EncryptedMessage& other) = default;
  EncryptedMessage& operator=(EncryptedMessage&& other) noexcept = default;
  ~EncryptedMessage();

  Bytes Data;  // ciphertext of the encoded SignedMessage (IV first), or it plain
  RecipientTable Header;

  // Wraps this message's key for one more recipient. Only a message that
  // this process encrypted holds a key.
  Status AddRecipient(const AddressPtr& to);
  bool HasKey() const { return !key_.empty(); }

  Result<Bytes> ToBytes() const;
  Result<SignedMessage> Decrypt(const identity::Identity& id) const;
  // Data decoded as a signed message as it stands, whatever the entries say.
  Result<SignedMessage> UnencryptedMessage() const;
  // Decrypt, Verify, then ReconstructMessage, or with TimeWindow::kCheck the
  // timestamp variant.
  Result<Reconstructed> Reconstruct(const identity::Identity& id, TimeWindow time,
                                    const Clock& now = orvella::SystemClock(),
                                    int64_t window = kTimestampWindow) const;

  // Sends one frame to each recipient's location in table order, then reads
  // each server's answer, stopping at the first failure: a server that
  // closes without a word took it, one that answers "ERR" refused it (its
  // protocol error is returned), and one that does not answer in the client
  // deadline (or resets) is returned as that failure.
  Status Send() const;
  // Writes the message as one frame.
  Status SendMessageToConnection(orvella::Writer& conn) const;

 private:
  friend class SignedMessage;
  Bytes key_;  // the AES key of Data, wiped with the message
};

// The most recipients one message may name, in its recipient entries and in
// its header: a private message goes to a few hundred people at most, and
// each entry costs its reader an address object; a frame of millions of
// empty entries would cost gigabytes. Such a message is refused before any
// entry is built.
inline constexpr size_t kMaxRecipients = 4096;

// The most signatures one message may carry: a message is signed by its
// sender, now and then by a few more; each signature costs its reader an
// ECDSA check, so a frame of hundreds of thousands would cost minutes.
// Such a message is refused, with "Message has too many signatures.",
// before any signature is decoded.
inline constexpr size_t kMaxSignatures = 64;

// Refuses, with "Message has too many recipients.", more than kMaxRecipients
// entries; otherwise the codec's error, if any.
Result<EncryptedMessage> CreateEncryptedMessageFromBytes(BytesView bytes);

}  // namespace tarnpost::message
