// A real tracker on a loopback port with in-memory storage, for tests of the
// tracker and of its clients.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/tracker/tracker.h"

namespace tarnpost::tracker::testing {

// Registrations by fingerprint text and by user name; counts what it is asked.
class MemoryStore : public TrackerDelegate {
 public:
  bool AllowConnection(const identity::Address&) override { return true; }
  std::optional<message::SignedMessage> GetRecordByAddress(
      const identity::Address& address) override;
  std::optional<message::SignedMessage> GetRecordByAlias(const std::string& alias) override;
  void HandleError(const TrackerError& error) override;
  void LogMessage(const std::vector<std::string>& texts) override;
  void SaveRecord(const identity::AddressPtr& address, const message::SignedMessage& record,
                  const std::string& alias) override;

  // Puts a record in place as SaveRecord would, bypassing the protocol.
  void Put(const std::string& fingerprint, const std::string& alias,
           const message::SignedMessage& record);

  int Connections() const { return connections_.load(); }
  int Finished() const { return finished_.load(); }
  int Saves() const { return saves_.load(); }
  std::vector<std::vector<std::string>> Logs() const;
  std::vector<TrackerError> Errors() const;

 private:
  mutable orvella::Mutex mu_;
  std::map<std::string, message::SignedMessage> by_address_ GUARDED_BY(mu_);
  std::map<std::string, std::string> by_alias_ GUARDED_BY(mu_);  // user name -> fingerprint text
  std::vector<std::vector<std::string>> logs_ GUARDED_BY(mu_);   // all but the per-connection lines
  std::vector<TrackerError> errors_ GUARDED_BY(mu_);
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> saves_{0};
};

// A tracker serving on its own thread at 127.0.0.1:<port>, stopped and joined
// on destruction.
class RunningTracker {
 public:
  RunningTracker();
  ~RunningTracker();

  std::string URL() const { return "127.0.0.1:" + std::to_string(tracker_.Port()); }
  uint16_t Port() const { return tracker_.Port(); }
  const std::shared_ptr<identity::Identity>& Key() const { return key_; }
  MemoryStore& Store() { return *store_; }

 private:
  std::shared_ptr<identity::Identity> key_;
  std::shared_ptr<MemoryStore> store_;
  Tracker tracker_;
  std::thread serving_;
};

// Ends the test program if it is still alive after the given time, so that a
// fault fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();

 private:
  orvella::Mutex mu_;
  orvella::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// A fresh identity; fails the calling test on error.
std::shared_ptr<identity::Identity> NewIdentity(const std::string& location = "");

// Sends one message on a fresh connection with a deadline and reads the
// reply as the tracker sends it: one unencrypted, signed frame.
orvella::Result<message::Reconstructed> Exchange(const std::string& url,
                                                 const message::EncryptedMessage& request);

// Stores a registration for id as if it had registered itself.
void PutRegistration(MemoryStore& store, const identity::Identity& id, const std::string& alias,
                     const std::map<std::string, routing::Redirect>& redirects = {});

}  // namespace tarnpost::tracker::testing
