// The storage the server targets hand to the real servers and handlers: it
// keeps nothing between inputs (so that every input behaves the same on
// every run) and answers lookups with fixed records made once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dap/handler.h"
#include "tarnpost/server/server.h"
#include "tarnpost/tracker/tracker.h"

namespace orvella::fuzz {

// A stored message: a mail from the client to the server.
const tarnpost::message::EncryptedMessage& StoredMessage();
// The client's signed registration.
const tarnpost::message::SignedMessage& StoredRegistration();

// One object answers both the account server's delegate calls and the protocol server's callbacks,
// so a target can hand the same store to both.
class ServerStore : public dap::Delegate, public tarnpost::server::BasicServer {
 public:
  // ---- account server ----
  Result<Bytes> GetData(const std::string& user, const std::string& key) override;
  Result<dap::ResponseMessageList> GetMessages(uint64_t since, const std::string& user,
                                               bool context) override;
  Result<dap::ResponseMessageList> GetSentMessages(uint64_t since, const std::string& user,
                                                   bool context) override;
  Status PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                            const std::string& author, dap::EncryptedMessage header,
                            uint64_t length, dap::ReadVerifier& data) override;
  Status PublishMessage(const std::string& name, const std::vector<std::string>& to,
                        const std::string& author, dap::EncryptedMessage message,
                        bool alert) override;
  Status Register(const std::string& user, const std::map<std::string, Bytes>& keys) override;
  Status SetData(const std::string& user, const std::string& key, const Bytes& data) override;
  Status Unregister(const std::string& user, const std::map<std::string, Bytes>& keys) override;
  Status UpdateMessage(const std::string& name, const std::string& author,
                       dap::EncryptedMessage message) override;

  // ---- protocol server ----
  void HandleError(const tarnpost::server::ServerError&) override {}
  // Log lines are dropped, so an input prints nothing through this store.
  void LogMessage(const std::vector<std::string>&) override {}
  tarnpost::server::StoredData RetrieveDataForUser(
      const std::string& name, const tarnpost::message::AddressPtr& author,
      const tarnpost::message::AddressPtr& requester) override;
  std::optional<tarnpost::message::EncryptedMessage> RetrieveMessageForUser(
      const std::string& name, const tarnpost::message::AddressPtr& author,
      const tarnpost::message::AddressPtr& requester) override;
  std::optional<std::vector<tarnpost::message::EncryptedMessage>> RetrieveMessageListForUser(
      uint64_t since, const tarnpost::message::AddressPtr& author,
      const tarnpost::message::AddressPtr& requester) override;
  // Accepts every description with Ok and keeps none of it, so no later input sees it.
  orvella::Status SaveMessageDescription(tarnpost::message::EncryptedMessage,
                                         const std::string&) override {
    return orvella::Ok();
  }
};

// SaveRecord keeps nothing, so a registration made by one input never reaches what a later lookup
// returns.
class TrackerStore : public tarnpost::tracker::BasicTracker {
 public:
  std::optional<tarnpost::message::SignedMessage> GetRecordByAddress(
      const tarnpost::identity::Address& address) override;
  std::optional<tarnpost::message::SignedMessage> GetRecordByAlias(
      const std::string& alias) override;
  // Tracker errors are discarded and do not stop the run.
  void HandleError(const tarnpost::tracker::TrackerError&) override {}
  void LogMessage(const std::vector<std::string>&) override {}
  // Drops the record together with its address and the string argument.
  void SaveRecord(const tarnpost::identity::AddressPtr&, const tarnpost::message::SignedMessage&,
                  const std::string&) override {}
};

}  // namespace orvella::fuzz
