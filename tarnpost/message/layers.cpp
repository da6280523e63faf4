/*
 * Implements the three layers a message passes through on its way out and back. SignMessage wraps
 * a message's header, body and type in a container and signs its SHA-256. EncryptWithKey marshals
 * the signed record, seals it under a random AES key, and adds one entry per recipient holding
 * that key encrypted for them; Send frames the result and writes it to each recipient's server.
 * The way back runs CreateEncryptedMessageFromBytes, Decrypt, Verify and Unpack, which decodes the
 * container, requires the header's sender among the signers and may check the timestamp. Repeated
 * fields are counted on the raw bytes before decoding, so an oversized count is refused first.
 */
#include "tarnpost/message/layers.h"

#include <cstdint>

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/key_cache.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/wire/codes.h"
#include "tarnpost/wire/frame.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::message {

using orvella::Fail;
using orvella::Ok;

namespace {

Result<wire::Signature> SignData(const Bytes& data, const identity::Identity& id) {
  // Checked before SignBytes, so a missing key gives this plain message.
  if (!id.SigningKey) return Fail("Cannot sign without a signing key.");
  // Signs the digest, not the data; CheckSignatures hashes Data the same way.
  wire::Signature sig = ORV_TRY(id.SignBytes(crypto::HashSHA(data)));
  // Carries the public signing key, which CheckSignatures reads back with ReadSignerKey.
  sig.set_signing_key(identity::OwnSigningKeyForm(id.SigningKey.Public()));
  return sig;
}

// Refuses a repeated field counted past max before the decoder builds its
// entries; bytes that cannot be counted are no record, refused as the
// decoder refuses them.
Status CheckCount(size_t counted, size_t max, const google::protobuf::Message& record,
                  const char* too_many) {
  if (counted == wire::kUncounted) return Fail(wire::ParseError(record));
  if (counted > max) return Fail(too_many);
  return Ok();
}

Result<SignedMessage> DecodeSigned(BytesView bytes) {
  wire::SignedMessage record;
  // Counted on the raw bytes, so a record with more than kMaxSignatures signatures fails before
  // Unmarshal builds any of them.
  ORV_CHECK(CheckCount(wire::CountField(bytes, wire::SignedMessage::kSignatureFieldNumber),
                       kMaxSignatures, record, "Message has too many signatures."));
  ORV_CHECK(wire::Unmarshal(bytes, record));
  return SignedMessage::FromRecord(std::move(record));
}

constexpr const char* kTooManyRecipients = "Message has too many recipients.";

// On the wire an entry without a real recipient is named by the byte 0x00.
Bytes EntryAddress(const AddressPtr& to) {
  // A null address and the public address share the single 0x00 byte.
  if (!to || to->IsPublic()) return Bytes(1, '\0');
  return to->Fingerprint;
}

}  // namespace

Result<SignedMessage> SignMessage(const Message& message, const identity::Identity& id) {
  auto body = message.ToBytes();
  // The body's own error is replaced by this message.
  if (!body) return Fail("Unable to marshal message to bytes.");
  wire::Container container;
  *container.mutable_header() = HeaderToWire(message.Header());
  container.set_data(std::move(*body));
  container.set_type(message.Type());

  SignedMessage out;
  // Data keeps the marshalled bytes, so verification hashes exactly what was signed.
  out.Data = ORV_TRY(wire::Marshal(container));
  out.Signature.push_back(ORV_TRY(SignData(out.Data, id)));
  out.SigningFunc = Bytes(crypto::SigningECDSA);
  return out;
}

Status SignedMessage::AddSignature(const identity::Identity& id) {
  // Adds a further signer over the same Data; earlier signatures stay valid because Data is
  // unchanged.
  Signature.push_back(ORV_TRY(SignData(Data, id)));
  return Ok();
}

std::optional<std::vector<std::string>> SignedMessage::CheckSignatures() const {
  // An unsigned message counts as unverified, not as verified by nobody.
  if (Signature.empty()) return std::nullopt;
  std::vector<std::string> signers;
  signers.reserve(Signature.size());
  const Bytes digest = crypto::HashSHA(Data);
  for (const wire::Signature& sig : Signature) {
    auto signer = identity::ReadSignerKey(sig.signing_key());
    // One unreadable key or bad signature rejects the whole message; signers come back only when
    // all pass, in signature order.
    if (!signer) return std::nullopt;
    if (!crypto::VerifyPayload(signer->Key, digest, sig.r(), sig.s())) return std::nullopt;
    signers.push_back(std::move(signer->Address));
  }
  return signers;
}

// The lvalue form copies the message and then uses the rvalue form.
Result<VerifiedMessage> SignedMessage::Verify() const& { return SignedMessage(*this).Verify(); }

Result<VerifiedMessage> SignedMessage::Verify() && {
  auto signers = CheckSignatures();
  if (!signers) return Fail("Unable to Verify Message");
  return VerifiedMessage(std::move(*this), std::move(*signers));
}

Result<Reconstructed> VerifiedMessage::Unpack(const Clock* now, int64_t window) const {
  wire::Container container;
  // Counts the to_addr entries nested in the container's header before decoding.
  ORV_CHECK(CheckCount(wire::CountNestedField(message_.Data, wire::Container::kHeaderFieldNumber,
                                              wire::Header::kToAddrFieldNumber),
                       kMaxRecipients, container, kTooManyRecipients));
  ORV_CHECK(wire::Unmarshal(message_.Data, container));
  message::Header header = ORV_TRY(HeaderFromWire(container.header()));

  const std::string sender = header.From->String();
  bool signed_by_sender = false;
  // One matching signer is enough; the other signers may be anyone.
  for (const std::string& signer : signers_) signed_by_sender |= signer == sender;
  if (!signed_by_sender) return Fail("Can't reconstruct message without a valid header.");

  if (now != nullptr) {
    const int64_t t = orvella::UnixSeconds((*now)());
    // Wide arithmetic: an injected clock or a hostile timestamp cannot overflow.
    const __int128 diff = static_cast<__int128>(header.Timestamp) - t;
    // With a window of 300 and now at 1000, timestamps 700 through 1300 pass and 699 fails.
    if (diff < -static_cast<__int128>(window) || diff > static_cast<__int128>(window)) {
      return Fail("Couldn't verify timestamp. Now: " + std::to_string(t) +
                  ", Got: " + std::to_string(header.Timestamp));
    }
  }
  Reconstructed out;
  out.Data = std::move(*container.mutable_data());
  out.Type = std::move(*container.mutable_type());
  out.Header = std::move(header);
  return out;
}

Result<Reconstructed> VerifiedMessage::ReconstructMessage() const { return Unpack(nullptr, 0); }

Result<Reconstructed> VerifiedMessage::ReconstructMessageWithTimestamp(const Clock& now,
                                                                       int64_t window) const {
  return Unpack(&now, window);
}

Result<Reconstructed> VerifiedMessage::Reconstruct(TimeWindow time, const Clock& now,
                                                   int64_t window) const {
  // kIgnore disregards now and window.
  return time == TimeWindow::kCheck ? Unpack(&now, window) : Unpack(nullptr, 0);
}

wire::SignedMessage SignedMessage::ToRecord() const {
  wire::SignedMessage record;
  record.set_data(Data);
  for (const wire::Signature& sig : Signature) *record.add_signature() = sig;
  // An empty SigningFunc leaves the field unset.
  if (!SigningFunc.empty()) record.set_signing_func(SigningFunc);
  return record;
}

SignedMessage SignedMessage::FromRecord(wire::SignedMessage record) {
  SignedMessage out;
  out.Data = std::move(*record.mutable_data());
  out.Signature.reserve(record.signature_size());
  for (wire::Signature& sig : *record.mutable_signature()) out.Signature.push_back(std::move(sig));
  out.SigningFunc = std::move(*record.mutable_signing_func());
  return out;
}

Result<EncryptedMessage> SignedMessage::UnencryptedMessage() const {
  EncryptedMessage out;
  out.Data = ORV_TRY(wire::Marshal(ToRecord()));
  return out;
}

Result<EncryptedMessage> SignedMessage::EncryptWithKey(const AddressPtr& to) const {
  // The public address gets no key and no entries; Send later refuses such a message.
  if (to && to->IsPublic()) return UnencryptedMessage();
  if (!to || !to->CanSend()) return Fail("Cannot encrypt without encryption key.");
  Bytes plain = ORV_TRY(wire::Marshal(ToRecord()));
  auto sealed = crypto::EncryptDataWithRandomAESKey(plain);
  // Wiped right after sealing, whether or not sealing worked.
  orvella::Wipe(plain);
  if (!sealed) return Fail(sealed.error());
  EncryptedMessage out;
  out.Data = std::move(sealed->ciphertext);
  out.key_ = std::move(sealed->key);
  // The first entry; AddRecipient can add more with the same key_.
  ORV_CHECK(out.AddRecipient(to));
  return out;
}

Result<EncryptedMessage> SignedMessage::Encrypt(const std::string& to,
                                                routing::Router& router) const {
  AddressPtr address = ORV_TRY(router.Lookup(to, "_"));
  return EncryptWithKey(address);
}

void RecipientTable::Put(std::string key, EncryptionHeader entry) {
  // try_emplace keeps a key's first index, so a repeated Put replaces the entry in place and keeps
  // its position: Put a, b, a leaves the order a, b with a's new entry.
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted) {
    entries_.emplace_back(std::move(key), std::move(entry));
  } else {
    entries_[it->second].second = std::move(entry);
  }
}

const EncryptionHeader* RecipientTable::Find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

EncryptedMessage::~EncryptedMessage() { orvella::Wipe(key_); }

Status EncryptedMessage::AddRecipient(const AddressPtr& to) {
  // key_ is set only by EncryptWithKey, so decoded or unencrypted messages cannot take new
  // recipients.
  if (key_.empty()) return Fail("Can't add recipient to a message that won't be encrypted.");
  if (!to || !to->CanSend()) return Fail("Cannot encrypt without encryption key.");
  EncryptionHeader entry;
  // The same AES key is sealed separately for each recipient.
  entry.EncryptionKey = ORV_TRY(crypto::EncryptAESKey(key_, to->EncryptionKey));
  entry.EncryptionType = Bytes(crypto::EncryptionRSA);
  entry.To = to;
  // Keyed by to->String(), so adding the same address again replaces its entry.
  Header.Put(to->String(), std::move(entry));
  return Ok();
}

Result<Bytes> EncryptedMessage::ToBytes() const {
  wire::EncryptedMessage record;
  record.set_data(Data);
  for (const auto& [name, entry] : Header) {
    wire::EncryptedHeader* h = record.add_header();
    h->set_to_addr(EntryAddress(entry.To));
    h->set_key(entry.EncryptionKey);
    // An entry without a type omits enc_fun.
    if (entry.EncryptionType) h->set_enc_fun(*entry.EncryptionType);
  }
  return wire::Marshal(record);
}

Result<EncryptedMessage> CreateEncryptedMessageFromBytes(BytesView bytes) {
  wire::EncryptedMessage record;
  ORV_CHECK(CheckCount(wire::CountField(bytes, wire::EncryptedMessage::kHeaderFieldNumber),
                       kMaxRecipients, record, kTooManyRecipients));
  ORV_CHECK(wire::Unmarshal(bytes, record));
  EncryptedMessage out;
  out.Data = std::move(*record.mutable_data());
  for (wire::EncryptedHeader& h : *record.mutable_header()) {
    // The wire gives only the fingerprint, so this address has no key and an empty location.
    auto to = std::make_shared<identity::Address>();
    to->Fingerprint = std::move(*h.mutable_to_addr());
    EncryptionHeader entry;
    entry.EncryptionKey = std::move(*h.mutable_key());
    if (h.has_enc_fun()) entry.EncryptionType = std::move(*h.mutable_enc_fun());
    // The name is taken before to is moved into the entry.
    std::string name = to->String();
    entry.To = std::move(to);
    out.Header.Put(std::move(name), std::move(entry));
  }
  return out;
}

Result<SignedMessage> EncryptedMessage::UnencryptedMessage() const { return DecodeSigned(Data); }

Result<SignedMessage> EncryptedMessage::Decrypt(const identity::Identity& id) const {
  // A message without entries is the unencrypted form, and any identity may read it.
  if (Header.empty()) return DecodeSigned(Data);
  // An identity without an address can never match an entry.
  const EncryptionHeader* entry = id.Address ? Header.Find(id.Address->String()) : nullptr;
  if (entry == nullptr) return Fail("Can't decrypt message that isn't for you.");
  // An entry marked as unencrypted means Data is the plain signed record.
  if (entry->EncryptionType == crypto::EncryptionNone) return DecodeSigned(Data);
  Bytes plain = ORV_TRY(crypto::HybridDecryption(id.EncryptionKey, entry->EncryptionKey, Data));
  auto out = DecodeSigned(plain);
  // Wiped after decoding, whatever the result.
  orvella::Wipe(plain);
  return out;
}

Result<Reconstructed> EncryptedMessage::Reconstruct(const identity::Identity& id, TimeWindow time,
                                                    const Clock& now, int64_t window) const {
  // Verify runs on the temporary SignedMessage, so it takes the rvalue form without a copy.
  VerifiedMessage verified = ORV_TRY(ORV_TRY(Decrypt(id)).Verify());
  return verified.Reconstruct(time, now, window);
}

namespace {

Result<Bytes> Frame(const EncryptedMessage& m) {
  Bytes payload = ORV_TRY(m.ToBytes());
  // Lengths above INT32_MAX are refused before the length prefix is added.
  if (payload.size() > static_cast<size_t>(INT32_MAX)) return Fail("Message is too long to send.");
  return wire::PrefixBytes(payload);
}

}  // namespace

Status EncryptedMessage::SendMessageToConnection(orvella::Writer& conn) const {
  Bytes frame = ORV_TRY(Frame(*this));
  return conn.Write(frame);
}

namespace {

// The most a server's answer to a sent message may be: an "ERR" of a line.
constexpr size_t kMaxSendReply = 64 << 10;

// What the server at the other end made of a message sent to it. It takes
// one frame and closes without a word when it keeps it, and answers "ERR"
// when it refuses it (the protocol error comes back with its code); an
// answer that does not come (a time-out, a reset, a cut frame) says
// nothing, and comes back as that failure.
Status ReadSendReply(orvella::Reader& conn) {
  char head[wire::kFrameHeaderSize];
  if (Status read = orvella::ReadFull(conn, head); !read) {
    // End of data before any header byte is the server's silent close, which means it kept the
    // frame.
    if (read.error().IsEndOfData()) return Ok();
    return read;
  }
  // Any answer that does not start like a frame counts as kept.
  if (BytesView(head, 2) != wire::Prefix) return Ok();  // not an answer we can read
  const uint32_t length = orvella::GetUint32(BytesView(head + 2, 4));
  // An empty answer, or one over 64 KiB, is not read and counts as kept.
  if (length == 0 || length > kMaxSendReply) return Ok();
  Bytes body = ORV_TRY(orvella::ReadExactly(conn, length));
  auto reply = CreateEncryptedMessageFromBytes(body);
  if (!reply) return Ok();
  auto signed_reply = reply->UnencryptedMessage();
  // Only unencrypted replies can be read here, because the sender holds no reply key.
  if (!signed_reply) return Ok();
  auto verified = std::move(*signed_reply).Verify();
  if (!verified) return Ok();
  auto unpacked = verified->ReconstructMessage();
  // Any reply that is not an "ERR" counts as kept.
  if (!unpacked || unpacked->Type != "ERR") return Ok();
  wire::Error error;
  if (!wire::Unmarshal(unpacked->Data, error)) {
    // Code 10 stands for an error body that cannot be decoded.
    return Fail(orvella::Error::Protocol(10, "TPError 10: Unable to unmarshal Error message."));
  }
  orvella::Error refused = orvella::Error::Protocol(
      static_cast<int>(error.code()),
      "TPError " + std::to_string(error.code()) + ": " + error.description());
  // Only "not now" says that the same frame may pass later; every other
  // refusal holds for it.
  if (error.code() == wire::kTryLater) refused.later = true;
  return Fail(std::move(refused));
}

}  // namespace

Status EncryptedMessage::Send() const {
  if (Header.empty()) return Fail("Can't send message without a receipient.");
  // Framed once; the same bytes go to every recipient.
  Bytes frame = ORV_TRY(Frame(*this));
  // Connections stay open until every recipient has been handled.
  std::vector<std::unique_ptr<orvella::net::Conn>> open;
  for (const auto& [name, entry] : Header) {
    // A missing location fails the whole send, but recipients handled before it have already been
    // written to.
    if (!entry.To || entry.To->Location.empty()) {
      return Fail("Cannot send to address without location.");
    }
    // All connections are opened and written before any answer is read, so the servers work on the
    // frame at the same time.
    open.push_back(ORV_TRY(ConnectToServer(entry.To->Location)));
    ORV_CHECK(open.back()->Write(frame));
  }
  // Written is not kept: each server's answer says whether it took it. A
  // close says it was taken; a reset does not (a server that ended with the
  // frame unread, its queued connections reset).
  for (const auto& conn : open) {
    Status answer = ReadSendReply(*conn);
    // A refusal from any server is returned at once, and later servers are left unread.
    if (!answer && answer.error().kind == orvella::ErrorKind::kProtocol) return answer;
    // Checked even when the answer read as Ok, so a reset is never taken as kept.
    if (conn->WasReset()) {
      return Fail(orvella::Error::Closed("read tcp " + conn->RemoteAddress() +
                                         ": connection reset by peer before it answered")
                      .Later());
    }
    // An answer that did not come whole says nothing of the frame.
    if (!answer) return Fail(std::move(answer.error()).Later());
  }
  // Every server closed in silence or gave an answer that is not a refusal.
  return Ok();
}

}  // namespace tarnpost::message
