// The account server's side of the request protocol: a request handler of
// the protocol server that decodes each "DAP-" request, calls the server's
// storage through Delegate and returns the replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dap/listing.h"
#include "dap/messages.h"
#include "lib/base/stream.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/server/server.h"

namespace orvella::dap {

class LinkManager;

namespace wire {
class LinkData;
class LinkTransfer;
}  // namespace wire

// The attachment stream of an upload, as handed to the storage.
class ReadVerifier : public Reader {
 public:
  // True when everything read so far hashes to the announced digest.
  virtual bool Verify() = 0;
};

// The storage an account server supplies. user and author are always the
// requester's verified address text; to is the recipient list as sent.
// Called from many connection threads at once.
class Delegate {
 public:
  virtual ~Delegate() = default;
  virtual Result<Bytes> GetData(const std::string& user, const std::string& key) = 0;
  virtual Result<ResponseMessageList> GetMessages(uint64_t since, const std::string& user,
                                                  bool context) = 0;
  // The alerts listed from a place in an earlier listing (dap/listing.h),
  // with the marks of where it goes on; a server that hands out no such
  // places lists from the second before it.
  virtual Result<ResponseMessageList> GetMessagesFrom(uint64_t listed_after,
                                                      const std::string& user, bool context) {
    return GetMessages(PlainSince(listed_after), user, context);
  }
  virtual Result<ResponseMessageList> GetSentMessages(uint64_t since, const std::string& user,
                                                      bool context) = 0;
  // Reads data to its end, then decides by data.Verify().
  virtual Status PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                                    const std::string& author, EncryptedMessage header,
                                    uint64_t length, ReadVerifier& data) = 0;
  virtual Status PublishMessage(const std::string& name, const std::vector<std::string>& to,
                                const std::string& author, EncryptedMessage message,
                                bool alert) = 0;
  virtual Status Register(const std::string& user, const std::map<std::string, Bytes>& keys) = 0;
  // Register as asked over a connection from remote ("host:port"); a
  // server that bounds what one source may register overrides it.
  virtual Status RegisterFrom(const std::string& /*remote*/, const std::string& user,
                              const std::map<std::string, Bytes>& keys) {
    return Register(user, keys);
  }
  virtual Status SetData(const std::string& user, const std::string& key, const Bytes& data) = 0;
  virtual Status Unregister(const std::string& user, const std::map<std::string, Bytes>& keys) = 0;
  virtual Status UpdateMessage(const std::string& name, const std::string& author,
                               EncryptedMessage message) = 0;
};

// Yields at most length bytes of source, hashing them as they pass.
class DataReader : public ReadVerifier {
 public:
  DataReader(Reader& source, uint64_t length, Bytes expected_hash);
  ~DataReader() override;
  Result<size_t> Read(std::span<char> buf) override;
  bool Verify() override;

 private:
  Reader& source_;
  uint64_t left_;
  Bytes expected_hash_;
  tarnpost::crypto::Sha256Stream running_hash_;
};

std::unique_ptr<DataReader> createDataReader(Reader& source, uint64_t length, Bytes hash);

// What is read off the stream of a refused upload so that the refusal
// reaches its requester: enough for an ordinary attachment, not the 4 GiB
// one may announce.
inline constexpr uint64_t kRefusedStreamDrainBytes = 16ull << 20;
inline constexpr std::chrono::seconds kRefusedStreamDrainTime{30};

class Handler : public tarnpost::server::Handler {
 public:
  // links defaults to the process's one link manager.
  Handler(std::shared_ptr<const Identity> key, std::shared_ptr<dap::Delegate> delegate,
          LinkManager* links = nullptr);

  std::shared_ptr<const Identity> Key;  // the account server; sender of every reply
  std::shared_ptr<dap::Delegate> Delegate;

  // Codes of at least four characters that begin "DAP-".
  bool HandlesType(const std::string& type) override;
  Result<Replies> HandleMessage(const std::string& type, BytesView payload, const Header& header,
                                net::Stream& conn) override;

  // Device linking (the requester is header.From).
  Result<Replies> EnableLink(const Header& header);
  Result<Replies> LinkRequest(const wire::LinkData& record, const Header& header);
  Result<Replies> LinkKey(const wire::LinkData& record, const Header& header);
  Result<Replies> LinkTransfer(const wire::LinkTransfer& record, const Header& header);

 private:
  Replies OkReply(const AddressPtr& to, Replies following = {}) const;
  LinkManager& links_;
};

}  // namespace orvella::dap
