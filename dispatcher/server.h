// The account server: stores what its users publish and the alerts sent to
// them in an SQL database, keeps uploaded attachments in an S3-compatible
// object store, and answers DAP requests and transfers through the protocol
// server. A host fills in the settings and calls Run.
//
// Start-up is server.cpp; the operations are defined by job beside the
// storage they use (storage.h): accounts.cpp, published.cpp, uploads.cpp,
// alerts.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dap/handler.h"
#include "dispatcher/storage.h"
#include "lib/base/result.h"
#include "lib/s3/s3.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/server/server.h"

namespace orvella::dispatcher {

using tarnpost::identity::AddressPtr;
using tarnpost::message::EncryptedMessage;

// Alerts come from anyone. What one source (an IPv4 address, an IPv6 /64)
// holds unlisted at one recipient is bounded on its own and frees as the
// recipient lists; the recipient's unlisted alerts from all sources hold
// many such shares, and all it keeps is bounded in bytes (dispatcher/alerts.h).
//
// The largest alert frame kept. A real sender's alert is one message
// description: its name, the location of the sender's server, a header with
// two fingerprints, the sender's alias and a time, one signature, and one
// recipient entry whose key is as long as the recipient's RSA modulus.
// Measured (dispatcher/protocol_test.cpp, LargestRealAlertFits) with a
// 1 KiB name (the back end names a message by its 64-digit hash unless the
// user names it), a 324-byte location and alias (the router's bound) and a
// 16384-bit recipient key (the largest OpenSSL encrypts to): 4,005 bytes.
// Twice that leaves room for fields added later.
inline constexpr size_t kMaxAlertFrame = 8 << 10;
// A source's share of one recipient, unlisted: a busy correspondent's
// day many times over, or the people behind one shared address writing now
// and then.
inline constexpr int64_t kMaxAlertsPerSource = 200;
inline constexpr int64_t kMaxAlertBytesPerSource = 512 << 10;
// A recipient's unlisted alerts: twenty-five sources' shares in count,
// thirty-two in bytes.
inline constexpr int64_t kMaxAlertsPerRecipient = 5000;
inline constexpr int64_t kMaxAlertBytesPerRecipient = 16 << 20;
// All a recipient keeps, listed or not, so that the disk stays bounded
// also while listed alerts wait out their lifetime (or are kept for good).
inline constexpr int64_t kMaxKeptAlertBytesPerRecipient = 64 << 20;
// A person makes an account or two, and links a few devices to it (which
// makes none); a script makes thousands.
inline constexpr int64_t kNewAccountsPerSource = 10;
// A 4 GiB upload at 200 KiB/s takes under six hours.
inline constexpr std::chrono::seconds kUploadDeadline = std::chrono::hours(6);
// How long a listed alert is kept: its recipient has had it, and a user
// who reads on a second device weeks later still finds it. An alert nobody
// listed is kept until it is.
inline constexpr std::chrono::seconds kAlertLifetime = std::chrono::hours(24 * 60);
// How often the alerts past their lifetime are removed (and at every start).
inline constexpr std::chrono::seconds kAlertSweepInterval = std::chrono::hours(1);

// The account server record: the host's settings, and the DAP handler's
// and the protocol server's delegate over the storage that Run opens.
class Server : public tarnpost::server::BasicServer,
               public dap::Delegate,
               public std::enable_shared_from_this<Server> {
 public:
  // Settings, filled in by the host.
  std::string Me;       // "host:port": published to the tracker, the location of Key's address
  std::string KeyFile;  // empty: a new identity at every start, saved nowhere
  // Set by Run (or by a host that takes its steps one by one) before the
  // protocol server starts; only read after that.
  std::shared_ptr<const tarnpost::identity::Identity> Key;
  std::string TrackerURL;
  std::string Alias;
  std::string DBConn;
  std::string DBType;  // "postgres" or "sqlite"; "mysql" and "mssql" have no driver here
  // Bounds on the alerts kept for one recipient: unlisted from one source
  // and from all, and all it keeps. An alert past one of them is refused
  // with a protocol error that says which.
  size_t MaxAlertFrame = kMaxAlertFrame;
  int64_t MaxAlertsPerSource = kMaxAlertsPerSource;
  int64_t MaxAlertBytesPerSource = kMaxAlertBytesPerSource;
  int64_t MaxAlertsPerRecipient = kMaxAlertsPerRecipient;
  int64_t MaxAlertBytesPerRecipient = kMaxAlertBytesPerRecipient;
  int64_t MaxKeptAlertBytesPerRecipient = kMaxKeptAlertBytesPerRecipient;
  // Listed alerts older than this are removed by OpenDatabase and, at most
  // once an AlertSweepInterval, while alerts come in; 0 keeps every alert.
  std::chrono::seconds AlertLifetime = kAlertLifetime;
  std::chrono::seconds AlertSweepInterval = kAlertSweepInterval;
  // The most bytes one account stores: its published messages, uploads and
  // named values. Read by OpenDatabase.
  uint64_t MaxAccountBytes = kMaxAccountBytes;
  // The object store of the uploads; the host reads it from its environment.
  s3::Settings ObjectStore;
  // Bounds on what one party can make the server keep. Read by
  // OpenDatabase. At most NewAccountsPerSource new accounts within
  // NewAccountWindow from one source (an IPv4 address or IPv6 /64; 0: no
  // bound); at most MaxTotalBytes stored by all accounts together (0: no
  // bound), past which uploads are refused; an upload ends within
  // UploadDeadline, and a row it left pending is removed, with its object,
  // once that has passed.
  int64_t NewAccountsPerSource = kNewAccountsPerSource;
  std::chrono::seconds NewAccountWindow = std::chrono::hours(1);
  uint64_t MaxTotalBytes = 0;
  std::chrono::seconds UploadDeadline = kUploadDeadline;

  // Start-up: database, keys, tracker registration, then the protocol
  // server on port. Returns only when a step fails or the server stops.
  // The record must be owned by a std::shared_ptr.
  Status Run(int port);

  // The steps of Run, for hosts and tests that take them one by one.
  // Dialect, database and tables (steps 1 to 3).
  Status OpenDatabase();
  // The storage OpenDatabase opened; call only after it succeeded.
  AccountStore& storage() const { return *dbmap_; }
  // Loads the identity from KeyFile, or makes one (and saves it there) when
  // there is no such file. A file that holds no readable key is an error:
  // writing a new identity over it would lose the server's own.
  Result<std::shared_ptr<tarnpost::identity::Identity>> LoadIdentity() const;
  // Registers the identity under Alias, without redirects, with the tracker
  // at TrackerURL.
  Status RegisterWithTracker(const tarnpost::identity::Identity& id) const;
  // The protocol server for Key with the DAP handler, ready to start.
  std::unique_ptr<tarnpost::server::Server> MakeProtocolServer();

  // --- dap::Delegate ---
  Result<Bytes> GetData(const std::string& user, const std::string& key) override;
  Result<dap::ResponseMessageList> GetMessages(uint64_t since, const std::string& user,
                                               bool context) override;
  Result<dap::ResponseMessageList> GetMessagesFrom(uint64_t listed_after, const std::string& user,
                                                   bool context) override;
  Result<dap::ResponseMessageList> GetSentMessages(uint64_t since, const std::string& user,
                                                   bool context) override;
  // Only an author with an account may upload, within the account's bound;
  // an upload that fails at any step leaves no object behind and gives its
  // bytes back.
  Status PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                            const std::string& author, EncryptedMessage header, uint64_t length,
                            dap::ReadVerifier& data) override;
  Status PublishMessage(const std::string& name, const std::vector<std::string>& to,
                        const std::string& author, EncryptedMessage message, bool alert) override;
  // An address that already has an account keeps that one account.
  Status Register(const std::string& user, const std::map<std::string, Bytes>& keys) override;
  // Register, with a new account counted against the source's bound.
  Status RegisterFrom(const std::string& remote, const std::string& user,
                      const std::map<std::string, Bytes>& keys) override;
  // Removes the uploads left pending past UploadDeadline, objects first.
  Status SweepUploads();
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
  // Kept only when one of its recipients has an account here, its frame is
  // at most MaxAlertFrame, and the bounds leave room (dispatcher/alerts.h);
  // otherwise the sender is told why, with a protocol error: code 4 when
  // nobody here receives it, 8 (kTryLater) when it may pass later (a full
  // share or box, a database that failed), else 6. Returns once the alert
  // is committed or refused.
  Status SaveMessageDescription(EncryptedMessage message, const std::string& remote) override;
  // The alert bounds of the settings.
  AlertBounds Bounds() const;
  // Removes the listed alerts past AlertLifetime; returns how many.
  Result<int64_t> RemoveExpiredAlerts();

 private:
  // One page of the user's alerts after since (seconds or a place); marked:
  // with the marks of where it goes on.
  Result<dap::ResponseMessageList> ListAlerts(uint64_t since, const std::string& user,
                                              bool marked);
  Result<dap::ResponseMessageList> ToResponses(const std::vector<Message>& rows,
                                               const char* location);
  void Report(const std::string& location, const Error& error);
  // A task that runs SweepUploads every quarter of UploadDeadline (between
  // a second and ten minutes) while the record lives.
  void StartUploadSweeps();

  // Set once by OpenDatabase, before any request is served; only read after.
  std::unique_ptr<AccountStore> dbmap_;
  // Unix seconds of the next removal of expired alerts while alerts come
  // in; the thread that moves it on does the removal.
  std::atomic<int64_t> next_sweep_{0};
};

}  // namespace orvella::dispatcher
