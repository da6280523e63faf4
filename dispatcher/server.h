// The account server: stores what its users publish and the alerts sent to
// them in an SQL database, keeps uploaded attachments in an S3-compatible
// object store, and answers DAP requests and transfers through the protocol
// server. A host fills in the settings and calls Run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dap/handler.h"
#include "dispatcher/dbmap.h"
#include "lib/base/result.h"
#include "lib/s3/s3.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/server/server.h"

namespace orvella::dispatcher {

using tarnpost::identity::AddressPtr;
using tarnpost::message::EncryptedMessage;

// One registered account.
struct User {
  int64_t Id = 0;
  std::string Name;       // the "name" sent at registration
  std::string Receiving;  // the registering address, 48 hex characters
  int64_t RegisteredOn = 0;
};

// An address that speaks for an account.
struct Identity {
  int64_t Id = 0;
  int64_t Owner = 0;  // User Id
  std::string Signing;
  Bytes Encrypting;  // never written
};

// Message types.
inline constexpr int64_t kPublic = 0;    // published without alert
inline constexpr int64_t kPrivate = 1;   // published with alert
inline constexpr int64_t kIncoming = 2;  // an alert for local users

// A published message or an incoming alert.
struct Message {
  int64_t Id = 0;
  std::string To;  // recipients joined with ","
  std::string Sender;
  int64_t Owner = -1;  // publisher's User Id; -1 for alerts
  std::string Name;
  Bytes Data;  // the encoded encrypted message
  int64_t Type = 0;
  int64_t Received = 0;

  Result<EncryptedMessage> ToDispatch() const;
};

// An uploaded attachment: its encrypted "DAT" header and where its body is.
struct File {
  int64_t Id = 0;
  int64_t Owner = -1;
  std::string To;
  std::string Sender;
  std::string Name;
  std::string Path;  // object key: "/uploads/" and 32 hex digits
  int64_t Length = 0;
  Bytes Message;  // the encoded encrypted "DAT" message
  int64_t Received = 0;

  Result<EncryptedMessage> ToDispatch() const;
};

// A value a user keeps under a key.
struct Storage {
  int64_t Id = 0;
  std::string Key;
  Bytes Value;
  int64_t Owner = 0;
};

inline constexpr const char* kUploadBucket = "dispatcher-uploads";
inline constexpr const char* kUploadRegion = "us-east-1";

class Server : public tarnpost::server::BasicServer,
               public dap::Delegate,
               public std::enable_shared_from_this<Server> {
 public:
  // Settings, filled in by the host.
  std::string Me;       // "host:port": published to the tracker, the location of Key's address
  std::string KeyFile;  // empty: a new identity at every start, saved nowhere
  std::shared_ptr<const tarnpost::identity::Identity> Key;  // set by Run
  std::string TrackerURL;
  std::string Alias;
  std::string DBConn;
  std::string DBType;            // "postgres" or "sqlite"; "mysql" and "mssql" have no driver here
  std::unique_ptr<DbMap> dbmap;  // set by Run

  // Start-up: database, keys, tracker registration, then the protocol
  // server on port. Returns only when a step fails or the server stops.
  // The record must be owned by a std::shared_ptr.
  Status Run(int port);

  // The steps of Run, for hosts and tests that take them one by one.
  // Dialect, database and tables (steps 1 to 3).
  Status OpenDatabase();
  // Loads the identity from KeyFile, or makes one (and saves it there) when
  // there is no such file. A file that holds no readable key is an error:
  // writing a new identity over it would lose the server's own.
  Result<std::shared_ptr<tarnpost::identity::Identity>> LoadIdentity() const;
  // Registers the identity under Alias, without redirects, with the tracker
  // at TrackerURL.
  Status RegisterWithTracker(const tarnpost::identity::Identity& id) const;
  // The protocol server for Key with the DAP handler, ready to start.
  std::unique_ptr<tarnpost::server::Server> MakeProtocolServer();

  // --- storage ---
  void CreateTables();
  Result<User> UserForIdentity(const std::string& address);
  Status SaveMessage(const std::string& name, const std::vector<std::string>& to,
                     const std::string& author, const EncryptedMessage& message, int64_t type);
  Status SaveIncomingMessage(const EncryptedMessage& message);
  Status SaveDataMessage(const std::string& name, const std::vector<std::string>& to,
                         const std::string& author, const EncryptedMessage& message,
                         const std::string& key, uint64_t length);
  Result<std::vector<Message>> GetIncomingMessagesSince(uint64_t since,
                                                        const std::string& recipient);
  Result<std::vector<Message>> GetOutgoingMessagesFor(uint64_t since, const std::string& author);
  Result<std::vector<Message>> GetOutgoingPublicMessagesFor(uint64_t since,
                                                            const std::string& author,
                                                            const std::string& reader);
  Result<Message> GetOutgoingMessageWithName(const std::string& name, const std::string& author,
                                             const std::string& reader);
  Result<Message> GetAnyMessageWithName(const std::string& name, const std::string& author);
  Result<File> GetDataMessageNamed(const std::string& name, const std::string& author,
                                   const std::string& reader);

  // --- dap::Delegate ---
  Result<Bytes> GetData(const std::string& user, const std::string& key) override;
  Result<dap::ResponseMessageList> GetMessages(uint64_t since, const std::string& user,
                                               bool context) override;
  Result<dap::ResponseMessageList> GetSentMessages(uint64_t since, const std::string& user,
                                                   bool context) override;
  Status PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                            const std::string& author, EncryptedMessage header, uint64_t length,
                            dap::ReadVerifier& data) override;
  Status PublishMessage(const std::string& name, const std::vector<std::string>& to,
                        const std::string& author, EncryptedMessage message, bool alert) override;
  // An address that already has an account keeps that one account.
  Status Register(const std::string& user, const std::map<std::string, Bytes>& keys) override;
  Status SetData(const std::string& user, const std::string& key, const Bytes& data) override;
  Status Unregister(const std::string& user, const std::map<std::string, Bytes>& keys) override;
  Status UpdateMessage(const std::string& name, const std::string& author,
                       EncryptedMessage message) override;

  // --- tarnpost::server::ServerDelegate (the sinks come from BasicServer) ---
  tarnpost::server::StoredData RetrieveDataForUser(const std::string& name,
                                                   const AddressPtr& author,
                                                   const AddressPtr& requester) override;
  std::optional<EncryptedMessage> RetrieveMessageForUser(const std::string& name,
                                                         const AddressPtr& author,
                                                         const AddressPtr& requester) override;
  std::optional<std::vector<EncryptedMessage>> RetrieveMessageListForUser(
      uint64_t since, const AddressPtr& author, const AddressPtr& requester) override;
  void SaveMessageDescription(EncryptedMessage message) override;

 private:
  Result<dap::ResponseMessageList> ToResponses(const std::vector<Message>& rows,
                                               const char* location);
  void Report(const std::string& location, const Error& error);
};

// The object store of the uploads, as the environment configures it now.
Result<s3::Store> UploadStore();
// A fresh object key: "/uploads/" and the 32 hex digits of a random UUID.
std::string NewUploadKey();

}  // namespace orvella::dispatcher
