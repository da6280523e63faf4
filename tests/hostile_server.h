// For end-to-end tests of what another party's server can make the client
// spend: an account server, registered at a tracker under an alias, that
// reads one request per connection as every account server does and answers
// it as the test says, with the answer helpers below: stored frames, a list
// that never ends, a frame that drips. Every answer ends by itself after a
// while, when the client goes away, or when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/net/tcp.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/message.h"

namespace orvella::e2e {

using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;

// Where the frames a hostile answer writes in a loop stop at the latest.
inline constexpr std::chrono::seconds kHostileAnswerLimit{90};

class HostileServer {
 public:
  // One request as the server read it.
  struct Request {
    std::string Type;  // "XFM", "XFL", "DAP-MSG", ...
    std::string Name;  // of an "XFM"
    AddressPtr From;   // the requester, with the key its header carried
    net::Conn& Conn;
  };
  using Answer = std::function<void(HostileServer&, Request&)>;

  // Listens on loopback and registers at the tracker as `name`.
  static Result<std::unique_ptr<HostileServer>> Start(const std::string& tracker_url,
                                                      const std::string& name, Answer answer);
  // Stops answering, closes every connection and waits for their tasks.
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  const std::shared_ptr<Identity>& Key() const { return key_; }
  // name@tracker: what alerts give as their location, and "TX" redirects.
  const std::string& Alias() const { return alias_; }

  // Answer helpers. Reply signs m with the server's key and encrypts it for
  // the requester. Flood writes frame (header included) over and over;
  // Drip writes a frame header announcing `length` bytes, then a byte each
  // `every`. Both stop when a write fails, the server stops or
  // kHostileAnswerLimit has passed.
  Status Reply(const Request& r, const tarnpost::message::Message& m);
  // The protocol error "no such message" (code 5), as a server without it answers.
  Status NoSuchMessage(const Request& r);
  void Flood(Request& r, BytesView frame);
  void Drip(Request& r, uint32_t length, std::chrono::milliseconds every);

  // Requests read so far of that type, or of "XFM" for that name.
  int Requests(const std::string& type_or_name) const;
  // Connections whose answer is still being written.
  int Answering() const { return answering_.load(); }

  // The frame of a mail by author with a body of `body_bytes`, encrypted
  // for `to` (none: public); with no name, it fits any request.
  static Result<Bytes> MailFrame(const Identity& author, const AddressPtr& to, size_t body_bytes,
                                 const std::string& name = "");

 private:
  HostileServer() = default;
  void Serve(std::shared_ptr<net::Conn> conn);
  bool KeepGoing(std::chrono::steady_clock::time_point started) const;

  std::shared_ptr<Identity> key_;
  std::string alias_;
  Answer answer_;
  std::unique_ptr<net::Listener> listener_;
  std::thread accept_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answering_{0};

  mutable Mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
};

}  // namespace orvella::e2e
