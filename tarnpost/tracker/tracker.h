// The tracker server framework: answers queries with the stored, countersigned
// registration and stores registrations signed by their owners, on behalf of a
// storage delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/net/conn_server.h"
#include "lib/net/tcp.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"

namespace tarnpost::tracker {

// What the framework reports to the delegate's error sink.
struct TrackerError {
  std::string Location;                 // the step that failed
  std::optional<orvella::Error> Error;  // absent where there is no underlying error
};

// What a tracker asks of the program that runs it. The framework calls these
// from many connection tasks at once; implementations must be safe for that.
class TrackerDelegate {
 public:
  virtual ~TrackerDelegate() = default;
  // Never called by the framework.
  virtual bool AllowConnection(const identity::Address& address) = 0;
  // The stored signed registration; a fresh object for every call, since the
  // framework countersigns what it gets.
  virtual std::optional<message::SignedMessage> GetRecordByAddress(
      const identity::Address& address) = 0;
  virtual std::optional<message::SignedMessage> GetRecordByAlias(const std::string& alias) = 0;
  virtual void HandleError(const TrackerError& error) = 0;
  virtual void LogMessage(const std::vector<std::string>& texts) = 0;
  // address is the registering signer, record the signed registration as
  // received, alias its user name.
  virtual void SaveRecord(const identity::AddressPtr& address, const message::SignedMessage& record,
                          const std::string& alias) = 0;
  // Asked before a registration that came from remote ("host:port") is
  // saved; an error refuses it, and its text is the requester's answer.
  virtual orvella::Status AllowRegistration(const std::string& /*remote*/) { return orvella::Ok(); }
};

// Default sinks (the red error line and the yellow log line of the standard
// logger) and AllowConnection true; the storage operations forward to the
// embedded delegate, or find and save nothing without one. A host either
// embeds its storage or derives from this and overrides the storage.
class BasicTracker : public TrackerDelegate {
 public:
  explicit BasicTracker(std::shared_ptr<TrackerDelegate> embedded = nullptr)
      : embedded_(std::move(embedded)) {}

  bool AllowConnection(const identity::Address& address) override;
  std::optional<message::SignedMessage> GetRecordByAddress(
      const identity::Address& address) override;
  std::optional<message::SignedMessage> GetRecordByAlias(const std::string& alias) override;
  void HandleError(const TrackerError& error) override;
  void LogMessage(const std::vector<std::string>& texts) override;
  void SaveRecord(const identity::AddressPtr& address, const message::SignedMessage& record,
                  const std::string& alias) override;

 private:
  std::shared_ptr<TrackerDelegate> embedded_;
};

class Tracker {
 public:
  std::shared_ptr<const identity::Identity> Key;  // decrypts, countersigns, signs errors
  std::shared_ptr<TrackerDelegate> Delegate;
  // Deadlines and the thread bound of the connections.
  orvella::net::ServerOptions Limits;

  // Listens on all IPv4 addresses at port and serves until Close. A failed
  // accept is reported (at most once a second) and accepting goes on after
  // a pause. A port that is not a number, or a failure to listen, is
  // returned before serving.
  orvella::Status StartServer(const std::string& port);

  // StartServer in two steps, for hosts that need the port ("0" picks a free
  // one) before serving. Connections are accepted from Listen on.
  orvella::Status Listen(const std::string& port);
  // Waits until Close.
  void Serve();
  uint16_t Port() const;
  // Stops accepting and makes Serve return. Connections in progress finish
  // on their own tasks.
  void Close();

  // Serves one connection's request on a stream, as each connection is
  // served (for tests of the handling without a socket).
  void ServeStream(orvella::net::Stream& conn) const;

 private:
  mutable orvella::Mutex mu_;
  orvella::CondVar closed_cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<orvella::net::ConnServer> server_ GUARDED_BY(mu_);
};

}  // namespace tarnpost::tracker
