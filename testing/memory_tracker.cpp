/*
 * Records a tracker's delegate calls in memory: MemoryStore keeps records in two maps and its logs
 * and errors under one mutex, while its three counters are atomics that need no lock.
 * RunningTracker makes a fresh identity and a MemoryStore, hands both to a Tracker that listens on
 * a port the system picks, and runs Serve on its own thread until destruction closes and joins it.
 * Watchdog's thread waits on a condition variable and ends the whole process with status 2 unless
 * its destructor sets done_ first. The free helpers make identities, send one request and read its
 * reply, and seed registrations straight into a store.
 */
#include "testing/memory_tracker.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "lib/net/tcp.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/tracker/records.h"

namespace tarnpost::tracker::testing {

std::optional<message::SignedMessage> MemoryStore::GetRecordByAddress(
    const identity::Address& address) {
  orvella::MutexLock g(mu_);
  // Records are keyed by the address's String() text, the same key that SaveRecord and Put store
  // under.
  auto it = by_address_.find(address.String());
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

std::optional<message::SignedMessage> MemoryStore::GetRecordByAlias(const std::string& alias) {
  orvella::MutexLock g(mu_);
  auto name = by_alias_.find(alias);
  if (name == by_alias_.end()) return std::nullopt;
  // An alias only points at fingerprint text, so an alias whose fingerprint has no record also
  // gives nullopt.
  auto it = by_address_.find(name->second);
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::HandleError(const TrackerError& error) {
  orvella::MutexLock g(mu_);
  // Past 10000 entries, later errors are dropped, which bounds memory in long tests; logs_ has the
  // same cap.
  if (errors_.size() < 10000) errors_.push_back(error);
}

void MemoryStore::LogMessage(const std::vector<std::string>& texts) {
  // "Serving" lines are only counted, never stored, so no lock is needed. "Finished with" lines
  // are both counted and stored.
  if (!texts.empty() && texts[0] == "Serving") {
    ++connections_;
    return;
  }
  if (!texts.empty() && texts[0] == "Finished with") ++finished_;
  orvella::MutexLock g(mu_);
  if (logs_.size() < 10000) logs_.push_back(texts);
}

void MemoryStore::SaveRecord(const identity::AddressPtr& address,
                             const message::SignedMessage& record, const std::string& alias) {
  Put(address->String(), alias, record);
  // Only this path counts saves, so records seeded through Put or PutRegistration leave Saves()
  // unchanged.
  ++saves_;
}

void MemoryStore::Put(const std::string& fingerprint, const std::string& alias,
                      const message::SignedMessage& record) {
  orvella::MutexLock g(mu_);
  by_address_[fingerprint] = record;
  // An empty alias leaves by_alias_ as it was. A repeated alias is repointed to the latest
  // fingerprint, while the older record stays reachable by its fingerprint.
  if (!alias.empty()) by_alias_[alias] = fingerprint;
}

std::vector<std::vector<std::string>> MemoryStore::Logs() const {
  orvella::MutexLock g(mu_);
  return logs_;
}

std::vector<TrackerError> MemoryStore::Errors() const {
  orvella::MutexLock g(mu_);
  return errors_;
}

RunningTracker::RunningTracker() : key_(NewIdentity()), store_(std::make_shared<MemoryStore>()) {
  tracker_.Key = key_;
  tracker_.Delegate = store_;
  // Port "0" lets the system choose a free port, which Port() and URL() then report. If Listen
  // fails, the throw happens before the serving thread exists.
  if (auto ok = tracker_.Listen("0"); !ok) {
    throw std::runtime_error("tracker cannot listen: " + ok.error().text);
  }
  serving_ = std::thread([this] { tracker_.Serve(); });
}

RunningTracker::~RunningTracker() {
  // Close must come first, so that Serve returns and the join can finish.
  tracker_.Close();
  serving_.join();
}

Watchdog::Watchdog(std::chrono::seconds limit) {
  thread_ = std::thread([this, limit] {
    orvella::MutexLock lock(mu_);
    // With a predicate, WaitFor gives false only when the limit passes while done_ is still false.
    // _Exit then skips destructors and exit handlers, so a stuck thread cannot hold up the exit.
    if (!cv_.WaitFor(mu_, limit, [this]() REQUIRES(mu_) { return done_; })) {
      std::fprintf(stderr, "test deadline of %llds exceeded\n",
                   static_cast<long long>(limit.count()));
      std::_Exit(2);
    }
  });
}

Watchdog::~Watchdog() {
  {
    orvella::MutexLock g(mu_);
    // done_ is set under the lock before NotifyAll, so the waiter's predicate sees it whether it
    // is already waiting or not.
    done_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

std::shared_ptr<identity::Identity> NewIdentity(const std::string& location) {
  auto id = identity::CreateIdentity();
  if (!id) throw std::runtime_error("cannot create identity: " + id.error().text);
  if (!location.empty()) (*id)->SetLocation(location);
  return *id;
}

orvella::Result<message::Reconstructed> Exchange(const std::string& url,
                                                 const message::EncryptedMessage& request) {
  auto conn = ORV_TRY(orvella::net::Dial(url));
  ORV_CHECK(conn->SetTimeout(std::chrono::seconds(10)));
  ORV_CHECK(request.SendMessageToConnection(*conn));
  message::EncryptedMessage reply = ORV_TRY(message::ReadMessageFromConnection(*conn));
  message::SignedMessage plain = ORV_TRY(reply.UnencryptedMessage());
  auto verified = std::move(plain).Verify();
  if (!verified) return orvella::Fail("reply does not verify");
  return verified->ReconstructMessage();
}

void PutRegistration(MemoryStore& store, const identity::Identity& id, const std::string& alias,
                     const std::map<std::string, routing::Redirect>& redirects) {
  // The record carries id's fingerprint text, location, alias, redirects and public encryption key
  // bytes. It is signed by id itself, just as a self-registration would be.
  RegistrationMessage reg(id.Address->String(), id.Address->Location, alias, redirects,
                          crypto::RSAToBytes(id.EncryptionKey.Public()));
  auto signed_reg = message::SignMessage(reg, id);
  if (!signed_reg) throw std::runtime_error("cannot sign: " + signed_reg.error().text);
  store.Put(id.Address->String(), alias, *signed_reg);
}

}  // namespace tarnpost::tracker::testing
