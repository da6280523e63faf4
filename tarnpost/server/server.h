// A generic Tarnpost server: one request per TCP connection, served by the
// connection server of lib/net once the request frame has fully arrived. A request not addressed to
// the server is stored for one of its users; "XFM" and "XFL" are answered from the delegate's
// storage; every other type goes to the first handler that takes it, and the handler's replies are
// signed and sent back on the same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "lib/channel/channel.h"
#include "lib/net/conn_server.h"
#include "lib/net/tcp.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/routing/router.h"

namespace tarnpost::server {

using message::AddressPtr;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

// A step of the server that failed, for the delegate's error sink.
struct ServerError {
  std::string Location;
  orvella::Error Error;
};

// A stored data body. The server reads it to its end and then closes it.
class DataStream : public orvella::Reader {
 public:
  virtual void Close() = 0;
};

struct StoredData {
  std::optional<message::EncryptedMessage> Message;  // empty: no such message
  std::unique_ptr<DataStream> Data;
};

// What the server asks of the program that runs it. Called from many
// connection threads at once.
class ServerDelegate {
 public:
  virtual ~ServerDelegate() = default;
  virtual void HandleError(const ServerError& error) = 0;
  virtual void LogMessage(const std::vector<std::string>& texts) = 0;
  // The stored message and its data body (author may be null: the request
  // named no valid address).
  virtual StoredData RetrieveDataForUser(const std::string& name, const AddressPtr& author,
                                         const AddressPtr& requester) = 0;
  virtual std::optional<message::EncryptedMessage> RetrieveMessageForUser(
      const std::string& name, const AddressPtr& author, const AddressPtr& requester) = 0;
  // Empty: nothing for that author, which differs from an empty list.
  virtual std::optional<std::vector<message::EncryptedMessage>> RetrieveMessageListForUser(
      uint64_t since, const AddressPtr& author, const AddressPtr& requester) = 0;
  // A message for one of the server's users; remote is the sending
  // connection's address ("host:port", as accept reported it), for bounds
  // on what one source may make the server keep. An error refuses it: the
  // sender is answered with an "ERR" that carries the error's text, and its
  // code when it is a protocol error (else 6).
  virtual Status SaveMessageDescription(message::EncryptedMessage message,
                                        const std::string& remote) = 0;
};

// The default sinks (red error lines and yellow notices through the
// standard logger). The storage operations go to the embedded delegate, if
// any; a host usually derives from BasicServer and overrides them instead.
class BasicServer : public ServerDelegate {
 public:
  BasicServer() = default;
  explicit BasicServer(std::shared_ptr<ServerDelegate> embedded) : embedded_(std::move(embedded)) {}

  void HandleError(const ServerError& error) override;
  void LogMessage(const std::vector<std::string>& texts) override;
  StoredData RetrieveDataForUser(const std::string& name, const AddressPtr& author,
                                 const AddressPtr& requester) override;
  std::optional<message::EncryptedMessage> RetrieveMessageForUser(
      const std::string& name, const AddressPtr& author, const AddressPtr& requester) override;
  std::optional<std::vector<message::EncryptedMessage>> RetrieveMessageListForUser(
      uint64_t since, const AddressPtr& author, const AddressPtr& requester) override;
  Status SaveMessageDescription(message::EncryptedMessage message,
                                const std::string& remote) override;

 private:
  std::shared_ptr<ServerDelegate> embedded_;
};

using Replies = std::vector<std::unique_ptr<message::Message>>;

// A request handler. Called from many connection threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // The replies to send back, in order. The connection is the request's
  // own, for handlers that read a stream following the request.
  virtual Result<Replies> HandleMessage(const std::string& type, BytesView payload,
                                        const message::Header& header,
                                        orvella::net::Stream& conn) = 0;
  virtual bool HandlesType(const std::string& type) = 0;
};

class Server {
 public:
  std::string LocationName;  // for the host; not read here
  std::shared_ptr<const identity::Identity> Key;
  std::shared_ptr<ServerDelegate> Delegate;
  std::vector<std::shared_ptr<Handler>> Handlers;  // consulted in order
  std::shared_ptr<routing::Router> Router;         // may be null
  orvella::channel::Channel<bool> Start;           // gets true once listening; may be absent
  orvella::channel::Channel<bool> Quit;            // a value stops the server; used once
  // Deadlines and the thread bound of the connections.
  orvella::net::ServerOptions Limits;

  // Listens on all IPv4 addresses at port (decimal; "0" picks a free port,
  // see Port) and serves until a value arrives on Quit. Returns the failure
  // to listen, or nothing after a stop. Fill every field first.
  Status StartServer(const std::string& port);

  // The port listened on, from before Start gets its value; 0 before that.
  uint16_t Port() const { return port_.load(); }

  // Serves one connection's request on a stream, as StartServer does for
  // each connection (for tests of the handling without a socket).
  void ServeStream(orvella::net::Stream& conn) const;

 private:
  std::atomic<uint16_t> port_{0};
};

}  // namespace tarnpost::server
