// The account-server client of one identity. It holds no connection: every
// operation is one request, signed with the identity's key and encrypted for
// the account server, on a fresh TCP connection that is closed at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "dap/listing.h"
#include "dap/messages.h"
#include "lib/base/stream.h"
#include "lib/channel/channel.h"
#include "lib/net/bounded_reader.h"
#include "lib/net/tcp.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/mail.h"

namespace orvella::dap {

using tarnpost::message::Reconstructed;
using tarnpost::message::TimeWindow;

// A byte stream that can be read again from its start; an upload reads its
// source three times.
class RewindableReader : public Reader {
 public:
  virtual Status Rewind() = 0;
};

// Bytes the caller keeps alive.
class MemorySource : public RewindableReader {
 public:
  explicit MemorySource(BytesView data) : reader_(data) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  Status Rewind() override {
    reader_.Rewind();
    return Ok();
  }

 private:
  MemoryReader reader_;
};

// A file read from disk as it goes, never held whole.
class FileSource : public RewindableReader {
 public:
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  Result<size_t> Read(std::span<char> buf) override { return file_.Read(buf); }
  Status Rewind() override;

 private:
  explicit FileSource(int fd) : file_(fd, /*owned=*/true) {}
  FdStream file_;
};

// A name together with the outcome of the request that used it: a publish
// reports the name it chose also when sending failed.
struct Published {
  std::string name;
  Status status;
};

// A device asking to join an account: its throw-away address (fingerprint
// and both public keys; no location, no alias) and the code it shows.
struct PendingLinkRequest {
  AddressPtr From;
  std::string Verification;
};

// The largest frame of a mail the client reads from any server: a mail is
// text (attachments are data messages and stream), and 4 MiB of text is some
// two thousand pages; 64 KiB more for its signatures and recipient entries.
inline constexpr uint64_t kMaxMailFrameBytes = (4ull << 20) + (64 << 10);

// What one listing from a server may cost. Past a bound the listing stops,
// the connection is closed and the entries read are kept.
struct ListLimits {
  // A listing since 0 holds every stored alert: years of ordinary use stay
  // well under this many.
  size_t max_entries = 10000;
  // All the frames of one listing: 10,000 alerts of a few KiB, or a handful
  // of the largest mails.
  uint64_t max_bytes = 32ull << 20;
  // One frame: the largest mail, or an alert around one.
  uint64_t max_frame = kMaxMailFrameBytes;
  // The whole listing, connect to last frame: 32 MiB at a slow 0.3 MB/s.
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
};

// What a listing left unread when it stopped at one of its bounds.
struct ListingCut {
  uint64_t left_out = 0;  // entries the server announced and were not read
  // Stopped at its deadline: a server that stalled may list them all when
  // asked again, while the bounds of entries and bytes cut the same
  // listing the same way every time.
  bool expired = false;
  // Where the listing goes on, when the server names it (dap/listing.h):
  // after the last entry read, when the server cut its page or this reader
  // stopped at a bound. None: the listing was read whole, or the server
  // does not say where it goes on.
  std::optional<uint64_t> next;
};

// Reads the frames that follow a listing's head, at most `length` and no
// more than limits allow, calling each on every frame in order. A bound
// reached ends the reading with one line naming `from` and how many entries
// were left out, keeping what each took; any other failure to read a frame,
// or a failure of each, is returned.
Result<ListingCut> ReadListing(net::BoundedReader& in, const ListLimits& limits, uint64_t length,
                               const std::string& from,
                               const std::function<Status(EncryptedMessage)>& each);

// The periods of WaitForLinkRequest.
struct LinkWait {
  std::chrono::milliseconds poll{std::chrono::seconds(5)};
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
};

class Client {
 public:
  std::shared_ptr<const Identity> Key;  // signs every request, opens every reply
  AddressPtr Server;                    // dialled at its Location; its key encrypts requests
  // Limit on each read and write of the client's connections; zero, the
  // protocol's own choice, waits as long as the server takes.
  std::chrono::milliseconds IoTimeout{0};
  // Bounds of DownloadMessages and DownloadSentMessages.
  ListLimits Lists{};

  Status Register(const std::map<std::string, Bytes>& keys) const;
  Status Unregister(const std::map<std::string, Bytes>& keys) const;
  // Incoming alerts received after since (Unix seconds, or where an
  // earlier listing from this server goes on): one page. cut, when given,
  // tells what a listing stopped at its bounds left out and where it goes
  // on; the listing's own context names are taken out of the entries.
  Result<ResponseMessageList> DownloadMessages(uint64_t since, bool context,
                                               ListingCut* cut = nullptr) const;
  // The identity's own published messages. An entry that cannot be opened
  // stays empty; callers skip it.
  Result<ResponseMessageList> DownloadSentMessages(uint64_t since, bool context) const;
  // Encrypts mail for to and, last, the author; with no recipients (a public
  // message) it is signed but left plain. An empty name becomes the hex
  // SHA-256 of the message's bytes.
  Published PublishMessage(const tarnpost::message::Mail& mail, const std::vector<AddressPtr>& to,
                           std::string name, bool alert) const;
  Published PublishEncryptedMessage(const EncryptedMessage& message,
                                    const std::vector<AddressPtr>& to, std::string name,
                                    bool alert) const;
  // Replaces a stored message; encrypted for to alone (none: signed only).
  Status UpdateMessage(const tarnpost::message::Mail& mail, const std::vector<AddressPtr>& to,
                       const std::string& name) const;
  // Uploads source, encrypted under a fresh key that only to can read from
  // the data header. The stored name is name + ":" + hex SHA-256 of the
  // plaintext.
  Published PublishDataMessage(RewindableReader& source, const std::vector<AddressPtr>& to,
                               const std::string& data_type, const std::string& name,
                               const std::string& file_name) const;
  Status SetData(const std::string& key, const Bytes& data) const;
  // The reply's Data, whatever its code.
  Result<Bytes> GetData(const std::string& key) const;

  // Device linking, the owner's side: open the account's link window, wait
  // for (or fetch once) a new device's request, and hand it the identity.
  Status EnableLink() const;
  // Closing stop ends the wait at once (kClosed): whoever wanted the request
  // has gone.
  Result<PendingLinkRequest> WaitForLinkRequest(LinkWait periods = {},
                                                channel::Channel<bool> stop = {}) const;
  Result<PendingLinkRequest> GetLinkRequest() const;
  Status LinkAcceptRequest(const PendingLinkRequest& request) const;

  // The request core, shared with device linking.
  // A header from this identity to `to`, carrying its RSA key blob so that
  // the server can answer without looking it up.
  Header createHeader(std::vector<AddressPtr> to) const;
  template <typename Record>
  RawMessage newRequest(Record record, std::string_view code) const {
    return RawMessage(std::move(record), code, createHeader({Server}));
  }
  // One request, one "DAP-RES" reply within the timestamp window; an "ERR"
  // reply is returned as its protocol error.
  Result<Response> sendAndGetResponse(const RawMessage& request) const;
  // As sendAndGetResponse; any code but 0 fails.
  Status sendAndCheck(const RawMessage& request) const;
  // An "ERR" reply as its protocol error; anything else passes.
  static Status checkForError(BytesView data, const std::string& type, const Header& header);
  Result<Reconstructed> decryptAndVerify(const EncryptedMessage& message, TimeWindow time) const;
  // Signed; encrypted for the recipients in order (none: left plain).
  Result<EncryptedMessage> signAndEncryptMessage(const tarnpost::message::Message& message,
                                                 const std::vector<AddressPtr>& recipients) const;
  Result<Bytes> signAndEncrypt(const tarnpost::message::Message& message,
                               const std::vector<AddressPtr>& recipients) const;
  Result<ResponseMessageList> downloadMessages(uint64_t since, bool context, bool sent,
                                               ListingCut* cut = nullptr) const;
  Result<std::unique_ptr<net::Conn>> connect() const;
  // The limit on each read of connect()'s connections.
  std::chrono::milliseconds PerReadLimit() const;
};

// Aborts the running task (TaskAbort) when server has no Location.
Client CreateClient(std::shared_ptr<const Identity> key, AddressPtr server,
                    std::chrono::milliseconds io_timeout = {});

}  // namespace orvella::dap
