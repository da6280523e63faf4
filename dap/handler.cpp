/*
 * Decodes each "DAP-" request from its protobuf payload, picks the branch by type code and answers
 * through the storage Delegate or the link manager. Every reply built here names Key's address as
 * its sender. HandleMessage is the one entry point: it needs header.From and passes that address's
 * text as the user to every delegate call. A data upload hands the connection itself to the
 * delegate, wrapped in a DataReader that bounds and hashes the bytes. Linking state lives in
 * links_, the manager given at construction or the process-wide one.
 */
#include "dap/handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "dap/link.h"
#include "dap/wire/dap.pb.h"
#include "tarnpost/wire/frame.h"

namespace orvella::dap {

using tarnpost::message::CreateEncryptedMessageFromBytes;
using tarnpost::wire::Unmarshal;

// Holds only a reference to source, which must outlive the reader; left_ starts at the announced
// length and counts down to zero.
DataReader::DataReader(Reader& source, uint64_t length, Bytes expected_hash)
    : source_(source), left_(length), expected_hash_(std::move(expected_hash)) {}

DataReader::~DataReader() = default;

Result<size_t> DataReader::Read(std::span<char> buf) {
  // Returning 0 signals the end to callers such as ReadAll, so the reader stops at length even
  // when source has more.
  if (left_ == 0 || buf.empty()) return 0;
  // Shrinking buf keeps anything past the announced length in source: with 10 bytes left and a 64
  // KiB buffer, only 10 are asked for.
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  // A failed source read returns its error and leaves left_ and the hash unchanged.
  size_t n = ORV_TRY(source_.Read(buf));
  left_ -= n;
  // Only the n bytes actually read are hashed, so short reads still feed the hash an exact prefix.
  running_hash_.Update(BytesView(buf.data(), n));
  return n;
}

// Compares the digest of everything read so far, so before the end it sees only a prefix and
// fails; the size check comes first because CRYPTO_memcmp compares only the length it is given.
bool DataReader::Verify() {
  Bytes digest = running_hash_.Digest();
  return digest.size() == expected_hash_.size() &&
         CRYPTO_memcmp(digest.data(), expected_hash_.data(), digest.size()) == 0;
}

std::unique_ptr<DataReader> createDataReader(Reader& source, uint64_t length, Bytes hash) {
  return std::make_unique<DataReader>(source, length, std::move(hash));
}

// links_ is a reference, so a manager passed in must outlive the handler.
Handler::Handler(std::shared_ptr<const Identity> key, std::shared_ptr<dap::Delegate> delegate,
                 LinkManager* links)
    : Key(std::move(key)),
      Delegate(std::move(delegate)),
      links_(links ? *links : TheLinkManager()) {}

// Case-sensitive prefix test: "DAP-" alone is claimed, "dap-MSG" and "DAP" are not.
bool Handler::HandlesType(const std::string& type) {
  return type.size() >= 4 && type.compare(0, 4, "DAP-") == 0;
}

// Code 0 with message "OK"; any following replies go out after this head.
Replies Handler::OkReply(const AddressPtr& to, Replies following) const {
  return CreateResponse(0, "OK", Key->Address, to, std::move(following));
}

namespace {

// Assignment into the map means a later entry with the same key replaces an earlier one.
template <typename Record>
std::map<std::string, Bytes> KeysOf(const Record& record) {
  std::map<std::string, Bytes> keys;
  for (const wire::Data& entry : record.keys()) keys[entry.key()] = entry.data();
  return keys;
}

std::vector<std::string> ListOf(const google::protobuf::RepeatedPtrField<std::string>& to) {
  return std::vector<std::string>(to.begin(), to.end());
}

}  // namespace

Result<Replies> Handler::HandleMessage(const std::string& type, BytesView payload,
                                       const Header& header, net::Stream& conn) {
  // Every branch below uses From, so a request without it fails before its payload is decoded.
  if (!header.From) return Fail("A request without a sender cannot be handled.");
  const AddressPtr& requester = header.From;
  const std::string user = requester->String();

  if (type == kRegisterType || type == kUnregisterType) {
    Status done;
    if (type == kRegisterType) {
      wire::Register record;
      // A payload that does not parse fails the request before the delegate is called.
      ORV_CHECK(Unmarshal(payload, record));
      // The connection's remote address goes along so a delegate can bound registrations per
      // source.
      done = Delegate->RegisterFrom(conn.RemoteAddress(), user, KeysOf(record));
    } else {
      wire::Unregister record;
      ORV_CHECK(Unmarshal(payload, record));
      done = Delegate->Unregister(user, KeysOf(record));
    }
    ORV_CHECK(done);
    return OkReply(requester);
  }
  if (type == kDownloadMessagesType) {
    wire::DownloadMessages record;
    ORV_CHECK(Unmarshal(payload, record));
    ResponseMessageList list;
    // The sent flag wins over listed_after, which wins over since: a record with both sent and
    // listed_after lists sent messages from since.
    if (record.sent()) {
      list = ORV_TRY(Delegate->GetSentMessages(record.since(), user, record.context()));
    } else if (record.has_listed_after()) {
      list = ORV_TRY(Delegate->GetMessagesFrom(record.listed_after(), user, record.context()));
    } else {
      list = ORV_TRY(Delegate->GetMessages(record.since(), user, record.context()));
    }
    // Entries the store could not rebuild are left out; Length counts only
    // the replies that follow.
    Replies following;
    for (auto& m : list) {
      if (m) following.push_back(std::make_unique<ResponseMessage>(std::move(*m)));
    }
    return OkReply(requester, std::move(following));
  }
  if (type == kPublishMessageType) {
    wire::PublishMessage record;
    ORV_CHECK(Unmarshal(payload, record));
    EncryptedMessage message = ORV_TRY(CreateEncryptedMessageFromBytes(record.data()));
    ORV_CHECK(Delegate->PublishMessage(record.name(), ListOf(record.to()), user, std::move(message),
                                       record.alert()));
    return OkReply(requester);
  }
  if (type == kUpdateMessageType) {
    wire::UpdateMessage record;
    ORV_CHECK(Unmarshal(payload, record));
    EncryptedMessage message = ORV_TRY(CreateEncryptedMessageFromBytes(record.data()));
    ORV_CHECK(Delegate->UpdateMessage(record.name(), user, std::move(message)));
    return OkReply(requester);
  }
  if (type == kPublishDataMessageType) {
    wire::PublishDataMessage record;
    ORV_CHECK(Unmarshal(payload, record));
    EncryptedMessage data_header = ORV_TRY(CreateEncryptedMessageFromBytes(record.header()));
    // The reader pulls the attachment bytes straight off the connection, at most record.length of
    // them.
    auto reader = createDataReader(conn, record.length(), record.hash());
    Status published = Delegate->PublishDataMessage(
        record.name(), ListOf(record.to()), user, std::move(data_header), record.length(), *reader);
    if (!published) {
      // The requester is still sending the stream: read the rest off, or
      // closing with unread bytes resets the connection before it reads the
      // refusal. Only so much, and for so long: past that the connection is
      // reset after the refusal was sent, and the requester finds it when
      // its write fails.
      char sink[64 * 1024];
      // Draining stops at 16 MiB or 30 seconds, whichever comes first; the deadline is checked
      // only between reads.
      const auto until = std::chrono::steady_clock::now() + kRefusedStreamDrainTime;
      uint64_t drained = 0;
      while (drained < kRefusedStreamDrainBytes && std::chrono::steady_clock::now() < until) {
        auto n = reader->Read(sink);
        // A read error or the end of the stream stops the drain; neither changes the reply.
        if (!n || *n == 0) break;
        drained += *n;
      }
      // The delegate's refusal is what the requester gets, not anything from the drain.
      return std::unexpected(published.error());
    }
    return OkReply(requester);
  }
  if (type == kSetDataType) {
    wire::Data record;
    ORV_CHECK(Unmarshal(payload, record));
    ORV_CHECK(Delegate->SetData(user, record.key(), record.data()));
    return OkReply(requester);
  }
  if (type == kGetDataType) {
    wire::GetData record;
    ORV_CHECK(Unmarshal(payload, record));
    Bytes data = ORV_TRY(Delegate->GetData(user, record.key()));
    // The data travels inside the response itself rather than as following replies.
    return CreateDataResponse(0, "OK", Key->Address, requester, std::move(data));
  }
  if (type == kEnableLinkType) return EnableLink(header);  // nothing in it to read
  if (type == kLinkRequestType || type == kLinkKeyType) {
    wire::LinkData record;
    ORV_CHECK(Unmarshal(payload, record));
    return type == kLinkRequestType ? LinkRequest(record, header) : LinkKey(record, header);
  }
  if (type == kLinkTransferType) {
    wire::LinkTransfer record;
    ORV_CHECK(Unmarshal(payload, record));
    return LinkTransfer(record, header);
  }
  // Reached by any code HandlesType claims but no branch knows, "DAP-" itself included.
  return Fail("Cannot handle type (" + type + "). That shouldn't happen.");
}

// ---- Device linking ----

Result<Replies> Handler::EnableLink(const Header& header) {
  // Opens the window for the requester's own address; the manager's refusal, such as its bound
  // being reached, is returned as is.
  ORV_CHECK(links_.Enable(header.From->String()));
  return OkReply(header.From);
}

Result<Replies> Handler::LinkRequest(const wire::LinkData& record, const Header& header) {
  // The request is stored under the account it names, not under the requester.
  if (!record.has_for_()) return Fail("A link request must name the account it is for.");
  ORV_CHECK(links_.StoreRequest(record.for_(), record.payload()));
  return OkReply(header.From);
}

Result<Replies> Handler::LinkKey(const wire::LinkData& record, const Header& header) {
  if (!record.has_for_()) return Fail("A key transfer must name the device it is for.");
  // Only the device can fetch it, by the text of its 24-byte fingerprint:
  // under any other name it would wait for nobody.
  constexpr size_t kFingerprintSize = 24;
  auto device = tarnpost::identity::CreateAddressFromString(record.for_());
  // Parsing and printing back must give the same text, so names that parse but print differently,
  // such as an uppercased fingerprint, are refused.
  if (!device || device->Fingerprint.size() != kFingerprintSize ||
      device->String() != record.for_()) {
    return Fail("A key transfer must name the device it is for.");
  }
  ORV_CHECK(links_.StoreKeyTransfer(record.for_(), record.payload()));
  return OkReply(header.From);
}

Result<Replies> Handler::LinkTransfer(const wire::LinkTransfer& record, const Header& header) {
  const AddressPtr& requester = header.From;
  const std::string who = requester->String();
  // Presence decides, not value: request set to false still fetches, and when both are set the
  // request is served.
  if (record.has_request()) {
    // Taking removes the entry, so a second fetch gets code 12.
    if (auto payload = links_.TakeRequest(who)) {
      return CreateDataResponse(10, "Request Found", Key->Address, requester, std::move(*payload));
    }
    return CreateResponse(12, "No request for that address", Key->Address, requester);
  }
  if (record.has_approved()) {
    if (auto payload = links_.TakeKeyTransfer(who)) {
      return CreateDataResponse(10, "Key Transfer Found", Key->Address, requester,
                                std::move(*payload));
    }
    return CreateResponse(12, "No key transfer for that address", Key->Address, requester);
  }
  return CreateResponse(11, "No type of transfer specified.", Key->Address, requester);
}

}  // namespace orvella::dap
