/*
 * Client side of the DAP protocol: each operation builds a protobuf record, signs it with the
 * client's identity, encrypts it for the server, sends it over a fresh connection, and decrypts
 * the single reply, turns an ERR frame into a failure and parses the response. Message downloads
 * read a bounded stream of further frames after the first response and work out where the listing
 * goes on. Attachments are read three times from a rewindable source: once for the plaintext
 * digest, once for the digest of the encrypted stream, and once to send that stream after the
 * request that announces it.
 */
#include "dap/client.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "dap/wire/dap.pb.h"
#include "lib/log/diag.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/identity/key_cache.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/wire/wire.pb.h"

namespace orvella::dap {

namespace crypto = tarnpost::crypto;
namespace msg = tarnpost::message;

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program this process later execs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

Status FileSource::Rewind() {
  // Back to offset 0 so PublishDataMessage can read the whole source again.
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return Fail(SystemError("seek", errno));
  return Ok();
}

Client CreateClient(std::shared_ptr<const Identity> key, AddressPtr server,
                    std::chrono::milliseconds io_timeout) {
  // connect dials Server->Location, so a server without one is refused here, by exception rather
  // than a Result.
  if (!server || server->Location.empty()) {
    throw TaskAbort("Cannot use Server without an address component.");
  }
  if (!key || !key->Address) throw TaskAbort("Cannot use a client without its identity.");
  return Client{std::move(key), std::move(server), io_timeout};
}

// ---- Request core ----

Header Client::createHeader(std::vector<AddressPtr> to) const {
  Header header = msg::CreateHeader(Key->Address, std::move(to));
  // Every header this client makes carries its own encryption key blob alongside the recipients.
  header.EncryptionKey = tarnpost::identity::OwnEncryptionKeyBlob(Key->Address->EncryptionKey);
  return header;
}

Result<std::unique_ptr<net::Conn>> Client::connect() const {
  std::unique_ptr<net::Conn> conn = ORV_TRY(msg::ConnectToServer(Server->Location));
  // A zero or negative IoTimeout leaves the connection's own timeouts in place.
  if (IoTimeout.count() > 0) ORV_CHECK(conn->SetTimeout(IoTimeout));
  return conn;
}

Status Client::checkForError(BytesView data, const std::string& type, const Header& header) {
  if (type != "ERR") return Ok();
  // An ERR reply becomes a failure carrying the server's error code and description.
  return Fail(tarnpost::errors::CreateErrorFromBytes(data, header).AsError());
}

Result<Reconstructed> Client::decryptAndVerify(const EncryptedMessage& message,
                                               TimeWindow time) const {
  return message.Reconstruct(*Key, time);
}

Result<Response> Client::sendAndGetResponse(const RawMessage& request) const {
  // One frame out and one back, as SendMessageAndReceiveWithTimestamp does,
  // on a connection that honours IoTimeout.
  msg::SignedMessage signed_request = ORV_TRY(msg::SignMessage(request, *Key));
  EncryptedMessage encrypted = ORV_TRY(signed_request.EncryptWithKey(Server));
  std::unique_ptr<net::Conn> conn = ORV_TRY(connect());
  ORV_CHECK(encrypted.SendMessageToConnection(*conn));
  EncryptedMessage reply_frame = ORV_TRY(msg::ReadMessageFromConnection(*conn));
  // Closed once the reply frame is read, before it is decrypted.
  conn->Close();
  Reconstructed reply = ORV_TRY(decryptAndVerify(reply_frame, TimeWindow::kCheck));
  ORV_CHECK(checkForError(reply.Data, reply.Type, reply.Header));
  // Checked after the ERR test, so ERR is reported as the server's error, not as an unexpected
  // type.
  if (reply.Type != kResponseType) return Fail("Unexpected response type:" + reply.Type);
  return CreateResponseFromBytes(reply.Data, reply.Header);
}

Status Client::sendAndCheck(const RawMessage& request) const {
  Response response = ORV_TRY(sendAndGetResponse(request));
  // A response that parses but carries a non-zero code is still a failure.
  if (response.Code != 0) return Fail("Unexpected Return Type");
  return Ok();
}

Result<EncryptedMessage> Client::signAndEncryptMessage(
    const msg::Message& message, const std::vector<AddressPtr>& recipients) const {
  msg::SignedMessage signed_message = ORV_TRY(msg::SignMessage(message, *Key));
  // With no recipients the signed frame is returned without encryption.
  if (recipients.empty()) return signed_message.UnencryptedMessage();
  EncryptedMessage out = ORV_TRY(signed_message.EncryptWithKey(recipients.front()));
  // The first recipient starts the encryption; each further one is added to the same message.
  for (size_t i = 1; i < recipients.size(); ++i) ORV_CHECK(out.AddRecipient(recipients[i]));
  return out;
}

Result<Bytes> Client::signAndEncrypt(const msg::Message& message,
                                     const std::vector<AddressPtr>& recipients) const {
  EncryptedMessage encrypted = ORV_TRY(signAndEncryptMessage(message, recipients));
  return encrypted.ToBytes();
}

// ---- Operations ----

namespace {

template <typename Record>
void FillKeys(Record& record, const std::map<std::string, Bytes>& keys) {
  for (const auto& [key, value] : keys) {
    wire::Data* entry = record.add_keys();
    entry->set_key(key);
    entry->set_data(value);
  }
}

}  // namespace

Status Client::Register(const std::map<std::string, Bytes>& keys) const {
  wire::Register record;
  FillKeys(record, keys);
  return sendAndCheck(newRequest(std::move(record), kRegisterType));
}

Status Client::Unregister(const std::map<std::string, Bytes>& keys) const {
  wire::Unregister record;
  FillKeys(record, keys);
  return sendAndCheck(newRequest(std::move(record), kUnregisterType));
}

Status Client::SetData(const std::string& key, const Bytes& data) const {
  wire::Data record;
  record.set_key(key);
  record.set_data(data);
  return sendAndCheck(newRequest(std::move(record), kSetDataType));
}

Result<Bytes> Client::GetData(const std::string& key) const {
  wire::GetData record;
  record.set_key(key);
  Response response = ORV_TRY(sendAndGetResponse(newRequest(std::move(record), kGetDataType)));
  return std::move(response.Data);
}

Published Client::PublishMessage(const msg::Mail& mail, const std::vector<AddressPtr>& to,
                                 std::string name, bool alert) const {
  // A public message (no recipients) stays signed but plain, as UpdateMessage
  // leaves it: encrypted for the author alone, no follower could read it.
  std::vector<AddressPtr> recipients = to;
  // The author is appended only when there are recipients; a public message keeps the empty list
  // and stays unencrypted.
  if (!recipients.empty()) recipients.push_back(Key->Address);  // the author reads it too
  auto encrypted = signAndEncryptMessage(mail, recipients);
  // A failure carries an empty name.
  if (!encrypted) return {"", Fail(encrypted.error())};
  return PublishEncryptedMessage(*encrypted, to, std::move(name), alert);
}

Published Client::PublishEncryptedMessage(const EncryptedMessage& message,
                                          const std::vector<AddressPtr>& to, std::string name,
                                          bool alert) const {
  auto bytes = message.ToBytes();
  if (!bytes) return {"", Fail(bytes.error())};
  // The default name is the hex SHA hash of the encrypted bytes, so the same bytes give the same
  // name.
  if (name.empty()) name = HexEncode(crypto::HashSHA(*bytes));
  wire::PublishMessage record;
  record.set_data(std::move(*bytes));
  for (const AddressPtr& r : to) record.add_to(r->String());
  record.set_name(name);
  record.set_alert(alert);
  Status sent = sendAndCheck(newRequest(std::move(record), kPublishMessageType));
  return {std::move(name), std::move(sent)};
}

Status Client::UpdateMessage(const msg::Mail& mail, const std::vector<AddressPtr>& to,
                             const std::string& name) const {
  Bytes data = ORV_TRY(signAndEncrypt(mail, to));
  if (name.empty()) return Fail("A named message to update is required.");
  wire::UpdateMessage record;
  record.set_name(name);
  record.set_data(std::move(data));
  return sendAndCheck(newRequest(std::move(record), kUpdateMessageType));
}

Result<ResponseMessageList> Client::DownloadMessages(uint64_t since, bool context,
                                                     ListingCut* cut) const {
  return downloadMessages(since, context, false, cut);
}

Result<ResponseMessageList> Client::DownloadSentMessages(uint64_t since, bool context) const {
  return downloadMessages(since, context, true);
}

Result<ResponseMessageList> Client::downloadMessages(uint64_t since, bool context, bool sent,
                                                     ListingCut* cut) const {
  wire::DownloadMessages record;
  record.set_since(since);
  record.set_context(context);
  record.set_sent(sent);
  // Only received listings use places. A since that decodes as a cursor is split into plain
  // seconds plus the cursor; a plain since below kPlainSinceWithPlace also sends the cursor {since
  // + 1, 0}; any other since goes alone.
  if (!sent) {
    // Asked from a place from the first page on, so that our server marks
    // where its pages go on; since stays plain seconds for a server that
    // knows no places, and lists at least as much from it.
    if (DecodeListingCursor(since)) {
      record.set_since(PlainSince(since));
      record.set_listed_after(since);
    } else if (since < kPlainSinceWithPlace) {
      record.set_listed_after(EncodeListingCursor({since + 1, 0}));
    }
  }
  RawMessage request = newRequest(std::move(record), kDownloadMessagesType);

  // One deadline for the whole download, taken before signing and connecting.
  const auto until = std::chrono::steady_clock::now() + Lists.deadline;
  EncryptedMessage encrypted = ORV_TRY(msg::SignAndEncrypt(request, *Key, Server));
  std::unique_ptr<net::Conn> conn = ORV_TRY(connect());
  ORV_CHECK(encrypted.SendMessageToConnection(*conn));
  // The reader bounds total bytes, the overall deadline and each read; Allow grants the first
  // frame its own allowance.
  net::BoundedReader in(*conn, until, Lists.max_bytes, PerReadLimit());
  in.Allow(Lists.max_frame);

  EncryptedMessage first = ORV_TRY(msg::ReadMessageFromConnection(in));
  Reconstructed head = ORV_TRY(decryptAndVerify(first, TimeWindow::kCheck));
  ORV_CHECK(checkForError(head.Data, head.Type, head.Header));
  if (head.Type != kResponseType) {
    return Fail("Unexpected response type:" + head.Type + " expected DAP-RES");
  }
  Response response = ORV_TRY(CreateResponseFromBytes(head.Data, head.Header));

  // Length is the server's word only: the list grows with the replies that
  // actually arrive, and stops at the listing's bounds with what it has.
  ResponseMessageList out;
  // For received mail a frame that fails to decrypt fails the whole listing; for sent mail it
  // leaves an empty entry so the list still matches what arrived.
  ListingCut read = ORV_TRY(ReadListing(
      in, Lists, response.Length, Server->Location, [&](EncryptedMessage frame) -> Status {
        auto reply = decryptAndVerify(frame, TimeWindow::kCheck);
        if (!reply) {
          if (!sent) return Fail(reply.error());
          log::Println("Downloaded a message that does not container sender decryption.",
                       reply.error());
          out.emplace_back();
          return Ok();
        }
        ORV_CHECK(checkForError(reply->Data, reply->Type, reply->Header));
        if (reply->Type != kResponseMessageType) {
          return Fail("Unexpected response type:" + reply->Type + " expected DAP-RMS");
        }
        out.emplace_back(ORV_TRY(CreateResponseMessageFromBytes(reply->Data, reply->Header)));
        return Ok();
      }));
  conn->Close();
  if (!sent) {
    // Where the listing goes on: after the last entry read, when the server
    // cut its page or this reader stopped at a bound.
    std::optional<uint64_t> last;
    bool more = false;
    // Both marker keys are stripped from every entry's context; more ends up reflecting the last
    // entry present, and last the last cursor that parsed and decoded.
    for (auto& entry : out) {
      if (!entry) continue;
      auto& context = entry->Context;
      more = context.erase(std::string(kMoreListedKey)) > 0;
      auto after = context.find(std::string(kListedAfterKey));
      if (after == context.end()) continue;
      uint64_t value = 0;
      const std::string& text = after->second;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The text must be all digits and decode as a cursor; otherwise it is ignored but still
      // removed from the context.
      if (ec == std::errc() && end == text.data() + text.size() &&
          DecodeListingCursor(value)) {
        last = value;
      }
      context.erase(after);
    }
    // next is set only when the server marked more or this reader left entries out; a complete
    // listing leaves it unset.
    if (last && (more || read.left_out > 0)) read.next = last;
  }
  if (cut) *cut = read;
  return out;
}

Result<ListingCut> ReadListing(net::BoundedReader& in, const ListLimits& limits, uint64_t length,
                               const std::string& from,
                               const std::function<Status(EncryptedMessage)>& each) {
  for (uint64_t i = 0; i < length; ++i) {
    // Past max_entries the rest are left out: with length 120 and a maximum of 100, left_out is 20
    // and expired is false.
    if (i >= limits.max_entries) {
      log::Println("Stopped reading the list from", from, "after", i, "of", length,
                   "entries:", length - i, "left out");
      return ListingCut{length - i, false, std::nullopt};
    }
    // Each frame gets its own allowance rather than sharing the first frame's.
    in.Allow(limits.max_frame);
    auto frame = msg::ReadMessageFromConnection(in);
    if (!frame) {
      // A read failure not caused by the deadline or the byte bound fails the call; one caused by
      // them returns the partial cut.
      if (!in.Expired() && !in.Exceeded()) return Fail(frame.error());
      log::Println("Stopped reading the list from", from, "after", i, "of", length,
                   "entries:", length - i, "left out:", frame.error());
      return ListingCut{length - i, in.Expired(), std::nullopt};
    }
    ORV_CHECK(each(std::move(*frame)));
  }
  return ListingCut{};
}

std::chrono::milliseconds Client::PerReadLimit() const {
  // Without an IoTimeout each read falls back to the client's general deadline.
  return IoTimeout.count() > 0 ? IoTimeout : msg::ClientDeadline();
}

// ---- Attachment upload ----

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kIvSize = 16;

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n, '\0');
  // RAND_bytes returns 1 on success; the sizes used here, the AES key and the IV, fit in an int.
  if (RAND_bytes(U8(out), static_cast<int>(n)) != 1) {
    return Fail("The secure random source failed.");
  }
  return out;
}

// Encrypts exactly n bytes of source into sink, chunk by chunk. A source
// that no longer holds n bytes fails rather than sending a short stream.
template <typename Sink>
Status EncryptSource(Reader& source, uint64_t n, BytesView key, BytesView iv, Sink&& sink) {
  crypto::AesCfbStream cipher =
      ORV_TRY(crypto::AesCfbStream::Create(key, iv, crypto::AesCfbStream::Mode::kEncrypt));
  std::array<char, kChunk> buffer;
  uint64_t left = n;
  while (left > 0) {
    // Reads at most one chunk: n = 100000 takes 65536, then 34464.
    size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    size_t got = ORV_TRY(source.Read(std::span<char>(buffer.data(), want)));
    // A source that ends before n bytes fails; bytes past n are never read.
    if (got == 0) return Fail("The attachment became shorter while it was being sent.");
    std::span<char> piece(buffer.data(), got);
    ORV_CHECK(cipher.Update(piece));
    // The sink receives the same buffer after Update, so the cipher works on it in place and the
    // sink gets ciphertext.
    ORV_CHECK(sink(BytesView(piece.data(), piece.size())));
    left -= got;
  }
  return Ok();
}

}  // namespace

Published Client::PublishDataMessage(RewindableReader& source, const std::vector<AddressPtr>& to,
                                     const std::string& data_type, const std::string& name,
                                     const std::string& file_name) const {
  // Every failure returns an empty name with the error.
  auto fail = [](Error e) { return Published{"", Fail(std::move(e))}; };

  // Pass 1: the plaintext's digest and length.
  crypto::Sha256Stream plain_hash;
  uint64_t n = 0;
  {
    std::array<char, kChunk> buffer;
    while (true) {
      // Reads to end of file, so n is the plaintext's full length.
      auto got = source.Read(buffer);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      plain_hash.Update(BytesView(buffer.data(), *got));
      n += *got;
    }
  }
  // The source is at its end after pass 1 and must start over for pass 2.
  if (auto rewound = source.Rewind(); !rewound) return fail(rewound.error());

  auto key = RandomBytes(crypto::AESKeySize / 8);
  if (!key) return fail(key.error());
  // Wipes the key on every return path, failures included.
  struct WipeOnExit {
    Bytes& secret;
    ~WipeOnExit() { Wipe(secret); }
  } wipe_key{*key};
  const Bytes plain_digest = plain_hash.Digest();
  // For example name "report" becomes "report:" followed by the 64 hex digits of the plaintext's
  // SHA-256.
  const std::string full_name = name + ":" + HexEncode(plain_digest);
  // The stream sent is the IV followed by the ciphertext, so 1000 plaintext bytes give a length of
  // 1016.
  const uint64_t length = n + kIvSize;

  // The data header, readable by the recipients alone (or by anyone when
  // there are none).
  tarnpost::wire::Data data_record;
  data_record.set_hash(plain_digest);
  data_record.set_length(length);
  data_record.set_key(*key);
  data_record.set_type(data_type);
  data_record.set_name(full_name);
  data_record.set_file(file_name);
  // The header carries the AES key, so it is encrypted for the recipients, or left signed but
  // plain when to is empty.
  auto header_bytes =
      signAndEncrypt(RawMessage(std::move(data_record), "DAT", createHeader(to)), to);
  if (!header_bytes) return fail(header_bytes.error());

  // Pass 2: the digest of the stream as it will be sent (IV, ciphertext).
  auto iv = RandomBytes(kIvSize);
  if (!iv) return fail(iv.error());
  crypto::Sha256Stream stream_hash;
  // Hashing starts with the IV, the order in which pass 3 writes the stream.
  stream_hash.Update(*iv);
  Status hashed = EncryptSource(source, n, *key, *iv, [&](BytesView piece) -> Status {
    stream_hash.Update(piece);
    return Ok();
  });
  if (!hashed) return fail(hashed.error());
  // Rewound again so pass 3 encrypts the same bytes pass 2 hashed.
  if (auto rewound = source.Rewind(); !rewound) return fail(rewound.error());

  // Connects only after both hashing passes, so no connection waits through two reads of the
  // source.
  auto conn = connect();
  if (!conn) return fail(conn.error());

  wire::PublishDataMessage record;
  record.set_header(std::move(*header_bytes));
  for (const AddressPtr& r : to) record.add_to(r->String());
  record.set_name(full_name);
  record.set_length(length);
  record.set_hash(stream_hash.Digest());
  auto request =
      signAndEncryptMessage(newRequest(std::move(record), kPublishDataMessageType), {Server});
  if (!request) return fail(request.error());
  if (auto sent = request->SendMessageToConnection(**conn); !sent) return fail(sent.error());

  // Pass 3: the stream itself.
  net::Conn& out = **conn;
  // A server that refuses the upload may answer and close before the
  // stream has gone: its reason says more than the failed write.
  bool write_failed = false;
  // write_failed tells a connection failure apart from a source or cipher failure in
  // EncryptSource.
  auto write = [&](BytesView piece) -> Status {
    Status wrote = out.Write(piece);
    write_failed = !wrote;
    return wrote;
  };
  Status streamed = write(*iv);
  // Same key, IV and plaintext as pass 2, so the bytes written match the announced hash and
  // length.
  if (streamed) streamed = EncryptSource(source, n, *key, *iv, write);
  if (!streamed) {
    if (write_failed) {
      // After a failed write the server's answer, when it reports an error, replaces the write
      // error.
      if (Status answer = tarnpost::errors::CheckConnectionForError(out); !answer) {
        streamed = std::move(answer);
      }
    }
    out.Close();
    return fail(streamed.error());
  }

  // The server's answer after the stream decides the result; the name is returned even when that
  // answer is an error.
  Status result = tarnpost::errors::CheckConnectionForError(out);
  out.Close();
  return {full_name, std::move(result)};
}

}  // namespace orvella::dap
