/*
 * Holds the account server's in-memory device-link state and both client sides of the link
 * exchange. LinkManager keeps three maps: windows by account, stored requests by account, and key
 * transfers by device. Their entries together are counted in entries_ and bounded by max_entries_;
 * each insertion claims a place and each erase releases one. A request is kept only while its
 * account's window is open, and each stored item is handed out once. On the clients, every inner
 * message is signed and sealed for the one party that must read it, and OpenInner undoes that
 * before the type and sender are checked.
 */
#include "dap/link.h"

#include <openssl/rand.h>

#include "dap/wire/dap.pb.h"
#include "lib/channel/channel.h"
#include "lib/channel/ticker.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/wire/frame.h"

namespace orvella::dap {

namespace crypto = tarnpost::crypto;
namespace msg = tarnpost::message;

// ---- Account server ----

LinkManager::LinkManager(std::chrono::seconds window, Clock now, size_t max_entries)
    : window_(window), now_(std::move(now)), max_entries_(max_entries) {}

namespace {

constexpr const char* kTooManyLinks = "Too many device links are in progress.";

}  // namespace

// Reserves a place without a lock. On a failed exchange, compare_exchange_weak reloads held with
// the current count, so the bound is tested again before retrying, and a spurious failure just
// loops. Example: with max_entries_ 2048 and 2047 held, two racing callers both read 2047; one
// moves the count to 2048, and the other reloads 2048 and returns false.
bool LinkManager::Claim() {
  size_t held = entries_.load();
  do {
    if (held >= max_entries_) return false;
  } while (!entries_.compare_exchange_weak(held, held + 1));
  return true;
}

void LinkManager::Release(size_t n) { entries_ -= n; }

// Takes the three locks one after another, never two at once, so it cannot deadlock with
// StoreRequest's nested pair. The test is strict: an entry whose end equals now survives. The
// released count is applied once, after every lock is dropped.
void LinkManager::RemoveLapsed(TimePoint now) {
  size_t removed = 0;
  {
    WriterLock lock(requests_lock_);
    removed += std::erase_if(requests_, [&](const auto& e) { return now > e.second.until; });
  }
  {
    WriterLock lock(enabled_lock_);
    removed += std::erase_if(enabled_accounts_, [&](const auto& e) { return now > e.second; });
  }
  {
    WriterLock lock(transfers_lock_);
    removed += std::erase_if(key_transfers_, [&](const auto& e) { return now > e.second.until; });
  }
  Release(removed);
}

// RemoveLapsed takes each lock itself, so it must run before enabled_lock_ is held here. Pruning
// first also frees places that a new window may need.
Status LinkManager::Enable(const std::string& account) {
  const TimePoint now = now_();
  RemoveLapsed(now);
  WriterLock lock(enabled_lock_);
  auto it = enabled_accounts_.find(account);
  if (it == enabled_accounts_.end()) {
    if (!Claim()) return Fail(kTooManyLinks);
    it = enabled_accounts_.emplace(account, TimePoint()).first;
  }
  // With a 300 s window, Enable at T ends the window at T+300 s. Enable again at T+100 s moves the
  // end to T+400 s without a second claim.
  it->second = now + window_;
  return Ok();
}

// The caller holds the map's lock for writing.
Status LinkManager::Keep(std::map<std::string, Item>& items, const std::string& key,
                         Bytes payload, TimePoint now) {
  // One item per key. Storing again under a held key replaces its payload and end time in the same
  // place, so the newest request wins and claims nothing more.
  auto it = items.find(key);
  if (it == items.end()) {
    if (!Claim()) return Fail(kTooManyLinks);
    it = items.emplace(key, Item{}).first;
  }
  it->second = Item{std::move(payload), now + window_};
  return Ok();
}

Status LinkManager::StoreRequest(const std::string& account, Bytes payload) {
  if (payload.size() > kMaxLinkPayload) return Fail("A link request is too large.");
  const TimePoint now = now_();
  RemoveLapsed(now);
  // Locks requests_lock_ and then enabled_lock_, the only nesting. The window is read under the
  // shared lock while requests_ is written.
  WriterLock requests(requests_lock_);
  ReaderLock enabled(enabled_lock_);
  auto it = enabled_accounts_.find(account);
  // Uses the same strict test as RemoveLapsed, so a window ending exactly at now still accepts.
  if (it == enabled_accounts_.end() || now > it->second) {
    return Fail("Account not enabled for linking.");
  }
  return Keep(requests_, account, std::move(payload), now);
}

Status LinkManager::StoreKeyTransfer(const std::string& device, Bytes payload) {
  // Unlike a request, a key transfer needs no open window, so any device key can receive one.
  if (payload.size() > kMaxLinkPayload) return Fail("A key transfer is too large.");
  const TimePoint now = now_();
  RemoveLapsed(now);
  WriterLock lock(transfers_lock_);
  return Keep(key_transfers_, device, std::move(payload), now);
}

// The caller holds the map's lock for writing.
std::optional<Bytes> LinkManager::Take(std::map<std::string, Item>& items,
                                       const std::string& key) {
  // The item is erased and its place released before its age is checked. A lapsed item is
  // therefore consumed too, and every stored item leaves the map on its first take.
  auto it = items.find(key);
  if (it == items.end()) return std::nullopt;
  Item item = std::move(it->second);
  items.erase(it);
  Release(1);
  if (now_() > item.until) return std::nullopt;
  return std::move(item.payload);
}

std::optional<Bytes> LinkManager::TakeRequest(const std::string& account) {
  WriterLock lock(requests_lock_);
  return Take(requests_, account);
}

std::optional<Bytes> LinkManager::TakeKeyTransfer(const std::string& device) {
  WriterLock lock(transfers_lock_);
  return Take(key_transfers_, device);
}

size_t LinkManager::EnabledCount() const {
  ReaderLock lock(enabled_lock_);
  return enabled_accounts_.size();
}

size_t LinkManager::StoredRequests() const {
  ReaderLock lock(requests_lock_);
  return requests_.size();
}

size_t LinkManager::StoredKeyTransfers() const {
  ReaderLock lock(transfers_lock_);
  return key_transfers_.size();
}

LinkManager& TheLinkManager() {
  // Allocated once and never deleted, so it is never destroyed at exit. Initialization of a
  // function-local static is thread-safe.
  static LinkManager* const manager = new LinkManager();
  return *manager;
}

namespace {
// Made at process start, before any request is served.
[[maybe_unused]] const LinkManager& kProcessLinkManager = TheLinkManager();
}  // namespace

// ---- Both devices ----

namespace {

// Opens an inner link message: encrypted for `me`, signed by its sender and
// recent.
Result<Reconstructed> OpenInner(const Identity& me, BytesView data) {
  EncryptedMessage encrypted = ORV_TRY(msg::CreateEncryptedMessageFromBytes(data));
  msg::SignedMessage opened = ORV_TRY(encrypted.Decrypt(me));
  auto verified = std::move(opened).Verify();
  if (!verified) return Fail("Unable to verify signed message.");
  return verified->ReconstructMessageWithTimestamp();
}

}  // namespace

// ---- Owner ----

Status Client::EnableLink() const {
  ORV_TRY(sendAndGetResponse(newRequest(wire::EnableLink(), kEnableLinkType)));
  return Ok();
}

Result<PendingLinkRequest> Client::GetLinkRequest() const {
  wire::LinkTransfer record;
  // A LinkTransfer with request set asks for the request stored under this account.
  record.set_request(true);
  Response response = ORV_TRY(sendAndGetResponse(newRequest(std::move(record), kLinkTransferType)));

  Reconstructed inner = ORV_TRY(OpenInner(*Key, response.Data));
  if (inner.Type != kLinkRequestType) return Fail("Wrong to type of code for message.");
  wire::LinkRequestPayload payload;
  ORV_CHECK(tarnpost::wire::Unmarshal(inner.Data, payload));

  // The sender's address is built only from the payload's key bytes, with the fingerprint derived
  // from the signing key. Location and Alias stay empty.
  auto from = std::make_shared<tarnpost::identity::Address>();
  from->Fingerprint = crypto::BytesToAddress(payload.signing());
  from->SigningKey = ORV_TRY(crypto::BytesToKey(payload.signing()));
  from->EncryptionKey = ORV_TRY(crypto::BytesToRSA(payload.encrypting()));
  return PendingLinkRequest{std::move(from), payload.verification()};
}

Result<PendingLinkRequest> Client::WaitForLinkRequest(LinkWait periods,
                                                      channel::Channel<bool> stop) const {
  const auto deadline = channel::DeadlineAfter(periods.deadline);
  channel::Ticker ticker(periods.poll);
  // Each tick makes one fetch. Any failure, including the server's reply that nothing is stored,
  // counts as not yet and waits for the next tick.
  while (true) {
    channel::Select select;
    select.Recv(ticker.Ticks()).Recv(stop);
    const int got = select.WaitUntil(deadline);
    if (got < 0) break;
    // Index 1 is the stop channel, the second Recv. Closing it ends the wait as Closed.
    if (got == 1) {
      ticker.Stop();
      return Fail(Error::Closed("Nobody waits for the link request any more."));
    }
    // Nothing stored yet, or not yet readable: try again on the next tick.
    if (auto found = GetLinkRequest()) return found;
  }
  ticker.Stop();
  return Fail(Error::Timeout("No link request arrived before the deadline."));
}

Status Client::LinkAcceptRequest(const PendingLinkRequest& request) const {
  if (!request.From) return Fail("A link request without its device cannot be accepted.");
  StringWriter key_record;
  // The whole key record, private keys included, is encoded into the payload that the device
  // receives.
  ORV_CHECK(Key->GobEncodeKey(key_record));
  wire::LinkKeyPayload payload;
  payload.set_identity(std::move(key_record.data()));

  RawMessage inner(std::move(payload), kLinkKeyType, createHeader({request.From}));
  Bytes sealed = ORV_TRY(signAndEncrypt(inner, {request.From}));

  wire::LinkData record;
  record.set_payload(std::move(sealed));
  record.set_for_(request.From->String());
  return sendAndCheck(newRequest(std::move(record), kLinkKeyType));
}

// ---- New device ----

Result<LinkClient> CreateLinkClient(AddressPtr user, AddressPtr server,
                                    std::chrono::milliseconds io_timeout) {
  std::shared_ptr<Identity> device = ORV_TRY(tarnpost::identity::CreateIdentity());
  LinkClient out;
  // Assigns only the Client base part of out; User is set afterwards.
  static_cast<Client&>(out) = CreateClient(std::move(device), std::move(server), io_timeout);
  out.User = std::move(user);
  return out;
}

Result<std::string> LinkClient::GetVerificationCode() const {
  std::string code;
  // Each accepted byte gives one digit as byte % 10: 137 gives '7', and 253 is skipped. Leading
  // zeros are kept because the code is text.
  while (code.size() < 6) {
    unsigned char byte;
    if (RAND_bytes(&byte, 1) != 1) return Fail("The secure random source failed.");
    // 250 is the largest multiple of 10 that fits: rejecting the rest keeps
    // every digit equally likely.
    if (byte >= 250) continue;
    code.push_back(static_cast<char>('0' + byte % 10));
  }
  return code;
}

Status LinkClient::LinkRequest(const std::string& code) const {
  if (!User) return Fail("A link request needs the account to join.");
  wire::LinkRequestPayload payload;
  payload.set_encrypting(crypto::RSAToBytes(Key->Address->EncryptionKey));
  payload.set_signing(crypto::KeyToBytes(Key->Address->SigningKey));
  payload.set_verification(code);

  RawMessage inner(std::move(payload), kLinkRequestType, createHeader({User}));
  Bytes sealed = ORV_TRY(signAndEncrypt(inner, {User}));

  wire::LinkData record;
  record.set_payload(std::move(sealed));
  record.set_for_(User->String());
  return sendAndCheck(newRequest(std::move(record), kLinkRequestType));
}

Result<std::shared_ptr<Identity>> LinkClient::LinkGetIdentity() const {
  if (!User) return Fail("A link needs the account to join.");
  wire::LinkTransfer record;
  record.set_approved(true);
  Response response = ORV_TRY(sendAndGetResponse(newRequest(std::move(record), kLinkTransferType)));
  // A code-12 reply, as when nothing is stored, becomes an error carrying the server's text.
  if (response.Code == 12) return Fail(response.Message);

  Reconstructed inner = ORV_TRY(OpenInner(*Key, response.Data));
  // Only User may send the identity. A transfer from any other sender is refused, and because the
  // server already handed it out, it is gone.
  if (inner.Header.From->String() != User->String()) {
    return Fail("Link Transfer is from the wrong party.");
  }
  if (inner.Type != kLinkKeyType) return Fail("Wrong to type of code for message.");
  wire::LinkKeyPayload payload;
  ORV_CHECK(tarnpost::wire::Unmarshal(inner.Data, payload));
  MemoryReader key_record(payload.identity());
  std::shared_ptr<Identity> identity = ORV_TRY(tarnpost::identity::GobDecodeKey(key_record));

  // A copy of the decoded address takes the alias from the sender's header and replaces it, so the
  // decoded Address object itself is not changed.
  auto address = std::make_shared<tarnpost::identity::Address>(*identity->Address);
  address->Alias = inner.Header.Alias;
  identity->Address = std::move(address);
  return identity;
}

}  // namespace orvella::dap
