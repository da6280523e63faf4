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

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "dap/client.h"

namespace orvella::dap {

// The account server's link state, in memory only. Locks are taken one at a
// time, except RequestsLock before EnabledLock when a request is stored.
class LinkManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LinkManager(std::chrono::seconds window = std::chrono::seconds(300),
                       Clock now = std::chrono::steady_clock::now);

  // Until when each account (address text) accepts link requests.
  std::map<std::string, std::chrono::steady_clock::time_point> EnabledAccounts;
  std::shared_mutex EnabledLock;
  // Stored request payload by account address text.
  std::map<std::string, Bytes> Requests;
  std::shared_mutex RequestsLock;
  // Stored key-transfer payload by throw-away device address text.
  std::map<std::string, Bytes> KeyTransfers;
  std::shared_mutex TransfersLock;

  // Opens (or extends) account's window for one window length from now.
  void Enable(const std::string& account);
  // Keeps payload as the account's one request, while its window is open.
  Status StoreRequest(const std::string& account, Bytes payload);
  // Keeps payload as the device's one key transfer.
  void StoreKeyTransfer(const std::string& device, Bytes payload);
  // Hands a stored item out once.
  std::optional<Bytes> TakeRequest(const std::string& account);
  std::optional<Bytes> TakeKeyTransfer(const std::string& device);

 private:
  const std::chrono::seconds window_;
  const Clock now_;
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
