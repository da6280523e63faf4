// Device linking: an existing account hands its identity to a new device,
// with the account server as a short-lived mailbox between the two.
//
// Owner                         account server                new device
// EnableLink ("DAP-LKU")   ->   window open for 300 s
//                                                        <-  LinkRequest ("DAP-LKR")
// WaitForLinkRequest ("DAP-LKX") <- stored request, once
// LinkAcceptRequest ("DAP-LKK") -> stored key transfer
//                               stored transfer, once   ->  LinkGetIdentity ("DAP-LKX")
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dap/client.h"
#include "lib/base/clock.h"
#include "lib/base/mutex.h"

namespace orvella::dap {

// A key transfer is one private-key record, sealed and signed: under 2 KiB
// with the 2048-bit keys made here, and still well under this with keys
// several times their size. Anything larger is no link payload.
inline constexpr size_t kMaxLinkPayload = 16 << 10;
// Link windows, requests and transfers held at once, in all: linking is a
// rare step of a few minutes, and two thousand at the same moment is far
// beyond the users of one account server; at most this many payloads
// (32 MiB) are kept.
inline constexpr size_t kMaxLinkEntries = 2048;

// The account server's link state, in memory only. Each map has its own
// lock; the only nesting is requests_lock_ before enabled_lock_, when a
// request is stored. Windows, requests and transfers each lapse one window
// length after they were made; what has lapsed is removed whenever state is
// added. What would take the state past its bound, or a payload past
// kMaxLinkPayload, is refused.
class LinkManager {
 public:
  explicit LinkManager(std::chrono::seconds window = std::chrono::seconds(300),
                       Clock now = SystemClock(), size_t max_entries = kMaxLinkEntries);

  // Opens (or extends) account's window for one window length from now.
  Status Enable(const std::string& account);
  // Keeps payload as the account's one request, while its window is open.
  Status StoreRequest(const std::string& account, Bytes payload);
  // Keeps payload as the device's one key transfer.
  Status StoreKeyTransfer(const std::string& device, Bytes payload);
  // Hands a stored item out once, unless it has lapsed.
  std::optional<Bytes> TakeRequest(const std::string& account);
  std::optional<Bytes> TakeKeyTransfer(const std::string& device);

  // How many windows are held (open or lapsed but not yet removed), and how
  // many items wait.
  size_t EnabledCount() const;
  size_t StoredRequests() const;
  size_t StoredKeyTransfers() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Item {
    Bytes payload;
    TimePoint until;
  };

  // Removes what has lapsed from every map, each under its own lock.
  void RemoveLapsed(TimePoint now);
  // Takes one place of the whole for a new entry; false when none is left.
  bool Claim();
  void Release(size_t n);
  Status Keep(std::map<std::string, Item>& items, const std::string& key, Bytes payload,
              TimePoint now);
  std::optional<Bytes> Take(std::map<std::string, Item>& items, const std::string& key);

  const std::chrono::seconds window_;
  const Clock now_;
  const size_t max_entries_;
  // Entries in the three maps together.
  std::atomic<size_t> entries_{0};

  // Until when each account (address text) accepts link requests.
  mutable SharedMutex enabled_lock_;
  std::map<std::string, TimePoint> enabled_accounts_ GUARDED_BY(enabled_lock_);
  // Stored request payload by account address text.
  mutable SharedMutex requests_lock_;
  std::map<std::string, Item> requests_ GUARDED_BY(requests_lock_);
  // Stored key-transfer payload by throw-away device address text.
  mutable SharedMutex transfers_lock_;
  std::map<std::string, Item> key_transfers_ GUARDED_BY(transfers_lock_);
};

// The one link manager of the process, created before main runs.
LinkManager& TheLinkManager();

// A new device's client: a throw-away identity talking to the account
// server of User, the account it joins.
class LinkClient : public Client {
 public:
  AddressPtr User;

  // Six decimal digits from the secure random source.
  Result<std::string> GetVerificationCode() const;
  // Posts this device's keys and code for User to fetch.
  Status LinkRequest(const std::string& code) const;
  // User's identity, once User has accepted; its alias is the one User sent.
  Result<std::shared_ptr<Identity>> LinkGetIdentity() const;
};

// A fresh throw-away identity for server; aborts the task when server has
// no Location.
Result<LinkClient> CreateLinkClient(AddressPtr user, AddressPtr server,
                                    std::chrono::milliseconds io_timeout = {});

}  // namespace orvella::dap
