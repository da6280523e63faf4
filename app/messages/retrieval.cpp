// Message retrieval and translation: transfer requests to account servers,
// alerts, and the JSON forms of received mails, sent rows and profiles.
#include "app/messages/retrieval.h"

#include <cstdlib>
#include <optional>

#include "cache/cache.h"
#include "lib/log/diag.h"
#include "lib/net/bounded_reader.h"
#include "lib/net/tcp.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"

namespace orvella::messages {

namespace msg = tarnpost::message;
namespace server = tarnpost::server;
using tarnpost::identity::CreateAddressFromString;

namespace {

// Port and zone of the local data site, as the web server serves it.
constexpr const char* kDataSiteBase = "http://data.orvella:7776/";

// Rebuilds the server's own error from the ERR reply's data and header, so callers see its kind
// and code, which IsNoSuchMessage reads.
Error ProtocolError(const msg::Reconstructed& reply) {
  return tarnpost::errors::CreateErrorFromBytes(reply.Data, reply.Header).AsError();
}

// An address that holds only the fingerprint; a text that is not hexadecimal
// cannot name an author.
Result<AddressPtr> AddressFromHex(const std::string& fingerprint) {
  // A null address from the parser is the only failure checked; the message quotes the text as
  // given.
  AddressPtr a = CreateAddressFromString(fingerprint);
  if (!a) return Fail("Invalid fingerprint " + fingerprint + ".");
  return a;
}

// Profiles and recipients' look-ups that failed lately, by what was asked:
// a peer at a wrong location, or one that is down, costs one try a while
// rather than one each message and each listing. Bounded in bytes, as the
// names come from outside.
constexpr auto kRememberFailures = std::chrono::minutes(5);
// Built once on first use and never freed, so it outlives static destruction. Entries expire after
// kRememberFailures. The last argument is a cap of 4 << 20, that is 4194304, on the total cost,
// and each entry's cost is its error text's length (see RememberFailure).
cache::Cache& Failures() {
  static auto* failures =
      new cache::Cache(kRememberFailures, nullptr, cache::kDefaultMaxEntries, size_t{4} << 20);
  return *failures;
}

// An expired entry, or a value that holds no Error (an empty one included), reads as no recent
// failure, so the caller asks again.
std::optional<Error> FailedLately(const std::string& key) {
  cache::Lookup got = Failures().Get(key);
  if (got.expired) return std::nullopt;
  const Error* e = std::any_cast<Error>(&got.value);
  return e ? std::optional<Error>(*e) : std::nullopt;
}

void RememberFailure(const std::string& key, const Error& e) {
  Failures().Store(key, e, e.text.size());
}

// A server that is the author itself is no account server: the author's
// registration lacks its redirect, and a request sent there would reach
// the author's dispatcher as a message for the author.
Status CheckServer(const AddressPtr& server, const AddressPtr& author) {
  // Compares the two addresses by their string forms; a null server or author passes this check.
  if (server && author && server->String() == author->String()) {
    return Fail("The author " + author->String() +
                " has no account server of its own to ask: its look-up gives its own address.");
  }
  return Ok();
}

constexpr std::string_view kServerBusy = "All download places are taken at ";

// Used when the author publishes no profile message: the alias serves as both the display name and
// the alias.
models::JSONProfile DefaultProfile(const std::string& alias, const std::string& fingerprint,
                                   const std::string& image) {
  return models::JSONProfile{alias, image, alias, fingerprint};
}

}  // namespace

// Written before anything is served, only read afterwards; never destroyed,
// as tasks may still read it at exit.
static std::string* const avatar_host = new std::string(kDefaultAvatarHost);

void UseAvatarHost(std::string host) { *avatar_host = std::move(host); }

std::string AvatarHost() { return *avatar_host; }

std::string DataSiteURL(const std::string& text) { return kDataSiteBase + text; }

// Only a protocol error with code 5 matches. translateProfile treats it as an author without a
// profile and falls back to DefaultProfile.
bool IsNoSuchMessage(const Error& e) { return e.kind == ErrorKind::kProtocol && e.code == 5; }

Error ServerBusy(const std::string& server) {
  return Error::Busy(std::string(kServerBusy) + server + ".");
}

bool IsServerBusy(const Error& e) { return e.kind == ErrorKind::kBusy; }

// With no gate there is no limit, and an empty pointer is returned as success. Otherwise the
// gate's non-null result is the place on that server, and the caller keeps it while it uses the
// server. A null result gives the busy error.
Result<std::shared_ptr<void>> TakePlace(const ProfileDownloads& downloads,
                                        const std::string& server) {
  if (!downloads.gate) return std::shared_ptr<void>();
  std::shared_ptr<void> place = downloads.gate(server);
  if (!place) return Fail(ServerBusy(server));
  return place;
}

// The target is the recipient's "ALE" look-up. The description names the message, where it can be
// fetched, the sender and the target, and the sender signs it. A failed look-up returns before
// anything is built.
Status SendAlert(tarnpost::routing::Router& router, const std::string& name, const Identity& sender,
                 const std::string& recipient_alias, const std::string& location) {
  AddressPtr target = ORV_TRY(router.LookupAlias(recipient_alias, "ALE"));
  auto description = server::CreateMessageDescription(name, location, sender.Address, target);
  return msg::SignAndSend(description, sender, target);
}

// A given fingerprint names the author without a look-up; only an empty one asks for the alias's
// "MAIL" address. The server always comes from the alias's "TX" look-up, so the alias must resolve
// in both cases.
Result<Addresses> GetAddresses(tarnpost::routing::Router& router, const models::Address& address) {
  Addresses out;
  if (!address.Fingerprint.empty()) {
    out.Author = ORV_TRY(AddressFromHex(address.Fingerprint));
  } else {
    out.Author = ORV_TRY(router.LookupAlias(address.Alias, "MAIL"));
  }
  out.Server = ORV_TRY(router.LookupAlias(address.Alias, "TX"));
  return out;
}

Result<Mail> downloadMessage(tarnpost::routing::Router& router, const std::string& name,
                             const Identity& requester, const std::string& author_fingerprint,
                             const std::string& location, const ProfileDownloads& downloads) {
  // location is an alias whose "TX" look-up gives the server. A null result without an error is
  // turned into an error here.
  AddressPtr server = ORV_TRY(router.LookupAlias(location, "TX"));
  if (!server) return Fail("The router found no address.");
  AddressPtr author = ORV_TRY(AddressFromHex(author_fingerprint));
  // The caller's own server's place is the one it holds already.
  std::shared_ptr<void> place;
  // Servers are keyed by net::ServerKey of their location. A place is taken only when a gate
  // exists and the key differs from own_server. It is held in place until this function returns,
  // which covers the whole download; a busy server fails before any connection is made.
  if (downloads.gate) {
    if (const std::string key = net::ServerKey(server->Location); key != downloads.own_server) {
      place = ORV_TRY(TakePlace(downloads, key));
    }
  }
  return downloadMessageFromServer(name, requester, author, server, downloads.limits);
}

Result<Mail> downloadMessageFromServer(const std::string& name, const Identity& requester,
                                       const AddressPtr& author, const AddressPtr& server,
                                       const DownloadLimits& limits) {
  // until is fixed before signing and connecting, but only the reader is bound by it, so the time
  // those steps take shortens the time left to read the reply.
  ORV_CHECK(CheckServer(server, author));
  const auto until = std::chrono::steady_clock::now() + limits.deadline;
  auto request = server::CreateTransferMessage(name, requester.Address, server, author);
  msg::EncryptedMessage encrypted = ORV_TRY(msg::SignAndEncrypt(request, requester, server));
  std::unique_ptr<net::Conn> conn = ORV_TRY(msg::ConnectToServer(server->Location));
  ORV_CHECK(encrypted.SendMessageToConnection(*conn));
  // Reads a single reply frame, limited to max_frame bytes and to until. The connection is closed
  // as soon as the frame is in, before decryption.
  net::BoundedReader in(*conn, until, limits.max_frame, msg::ClientDeadline());
  auto frame = msg::ReadMessageFromConnection(in);
  conn->Close();
  // When the read failed and the reader reports Exceeded, the failure is reported as an oversized
  // message instead of the read error.
  if (!frame && in.Exceeded()) {
    return Fail("The message " + name + " from " + server->Location + " is larger than " +
                std::to_string(limits.max_frame) + " bytes.");
  }
  if (!frame) return Fail(frame.error());
  msg::Reconstructed reply = ORV_TRY(frame->Reconstruct(requester, msg::TimeWindow::kIgnore));
  if (reply.Type == "ERR") return Fail(ProtocolError(reply));
  if (reply.Type != "MAI") return Fail("Wrong message type, got " + reply.Type);
  Mail mail = ORV_TRY(msg::CreateMailFromBytes(reply.Data, reply.Header));
  // A mail with no name is accepted; a named one must carry exactly the requested name.
  if (!mail.Name.empty() && mail.Name != name) {
    return Fail("Name enumerated in the message (" + mail.Name + ") is different than retrieved (" +
                name + ").");
  }
  return mail;
}

Result<std::vector<Mail>> downloadPublicMail(tarnpost::routing::Router& router, uint64_t since,
                                             const Identity& requester,
                                             const models::Address& address,
                                             const DownloadLimits& limits, dap::ListingCut* cut) {
  Addresses where = ORV_TRY(GetAddresses(router, address));
  ORV_CHECK(CheckServer(where.Server, where.Author));
  // A single reader carries limits.list's deadline and byte limit across the list frame and every
  // mail frame after it.
  const auto until = std::chrono::steady_clock::now() + limits.list.deadline;
  auto request =
      server::CreateTransferMessageList(since, requester.Address, where.Server, where.Author);
  msg::EncryptedMessage encrypted = ORV_TRY(msg::SignAndEncrypt(request, requester, where.Server));
  std::unique_ptr<net::Conn> conn = ORV_TRY(msg::ConnectToServer(where.Server->Location));
  ORV_CHECK(encrypted.SendMessageToConnection(*conn));
  net::BoundedReader in(*conn, until, limits.list.max_bytes, msg::ClientDeadline());
  in.Allow(limits.list.max_frame);
  msg::EncryptedMessage first_frame = ORV_TRY(msg::ReadMessageFromConnection(in));
  // Only this first frame has its time window checked; the mail frames after it use kIgnore, as
  // does the single reply in downloadMessageFromServer.
  msg::Reconstructed first = ORV_TRY(first_frame.Reconstruct(requester, msg::TimeWindow::kCheck));
  if (first.Type == "ERR") return Fail(ProtocolError(first));
  if (first.Type != "MLI") return Fail("(a) Wrong message type, got " + first.Type);
  // The list's Length tells ReadListing how many mail frames to expect. Each frame must be an MAI
  // reply; an ERR reply or any other type makes the callback fail.
  server::MessageList list = ORV_TRY(server::CreateMessageListFromBytes(first.Data, first.Header));
  std::vector<Mail> mails;
  dap::ListingCut read = ORV_TRY(dap::ReadListing(
      in, limits.list, list.Length, where.Server->Location,
      [&](msg::EncryptedMessage frame) -> Status {
        msg::Reconstructed m = ORV_TRY(frame.Reconstruct(requester, msg::TimeWindow::kIgnore));
        if (m.Type == "ERR") return Fail(ProtocolError(m));
        if (m.Type != "MAI") {
          return Fail("(b) Wrong message type, got " + m.Type);
        }
        mails.push_back(ORV_TRY(msg::CreateMailFromBytes(m.Data, m.Header)));
        return Ok();
      }));
  conn->Close();
  if (cut) *cut = read;
  return mails;
}

// The profile is the message named "profile" on the alias's server, downloaded under the same
// place rules as any other message.
Result<Mail> getProfile(tarnpost::routing::Router& router, const Identity& requester,
                        const std::string& author_fingerprint, const std::string& alias,
                        const ProfileDownloads& downloads) {
  return downloadMessage(router, "profile", requester, author_fingerprint, alias, downloads);
}

// Each component's data becomes a received JSON component under its name; when a name repeats, the
// later component stays.
ComponentMap translateComponents(const tarnpost::message::ComponentList& components) {
  ComponentMap out;
  for (const auto& [name, c] : components) {
    out[name] = std::make_shared<models::JSONComponent>(models::JSONComponent::Received(c.Data));
  }
  return out;
}

std::string defaultProfileImage(const tarnpost::identity::Address& address) {
  return "http://" + AvatarHost() + "/" + address.String() + ".png?bgset=bg2";
}

std::vector<MessagePtr> translateMessage(const RouterPtr& router, const IdentityPtr& identity,
                                         bool is_public, const std::vector<Mail>& mails,
                                         MessageStore& store, const ProfileDownloads& downloads) {
  std::vector<MessagePtr> out;
  out.reserve(mails.size());
  for (const Mail& mail : mails) {
    const msg::Header& header = mail.Header();
    std::string fingerprint = header.From ? header.From->String() : "";
    auto profile = translateProfile(router, identity, fingerprint, header.Alias, store, downloads);
    // A failed profile look-up does not drop the mail. The mail gets a profile named after its
    // alias, or after its fingerprint when the alias is empty, with the default image only when
    // the sender is known.
    if (!profile) {
      log::Println("Couldn't get profile", profile.error());
      std::string image = header.From ? defaultProfileImage(*header.From) : "";
      profile = models::JSONProfile{header.Alias.empty() ? fingerprint : header.Alias, image,
                                    header.Alias, fingerprint};
    }
    auto m = std::make_shared<models::JSONMessage>();
    // A mail without a name is named "__" followed by UnixNow() in decimal, for example "__1000"
    // when UnixNow() returns 1000.
    m->Name = mail.Name.empty() ? "__" + std::to_string(UnixNow()) : mail.Name;
    m->Date = models::Time::Unix(header.Timestamp);
    m->From = std::make_shared<models::JSONProfile>(std::move(*profile));
    m->Public = is_public;
    // Received messages are never the user's own; Public comes from the caller, not from the mail.
    m->Self = false;
    m->Components = translateComponents(mail.Components);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MessagePtr> translateMessageWithContext(const RouterPtr& router,
                                                    const IdentityPtr& identity, bool is_public,
                                                    const MessageContext& context, const Mail& mail,
                                                    MessageStore& store,
                                                    const ProfileDownloads& downloads) {
  std::vector<MessagePtr> out =
      translateMessage(router, identity, is_public, {mail}, store, downloads);
  // translateMessage gives one message per mail, so out holds exactly one. Its context values,
  // which are byte sequences, are copied into text as strings under the same keys.
  if (!out.empty()) {
    std::map<std::string, std::string> text;
    for (const auto& [k, v] : context) text[k] = std::string(v.begin(), v.end());
    out[0]->Context = std::move(text);
  }
  return out;
}

Result<MessagePtr> translateModel(const RouterPtr& router, db::Table& components,
                                  sql::Executor& executor, const models::Message& row,
                                  const dap::Client& client, const models::Profile& own_profile,
                                  const models::Alias& own_alias, MessageStore& store) {
  std::vector<models::Component> rows;
  // Loads every component row whose "message" column equals the row's Id; a failed query is
  // returned and nothing is translated.
  ORV_CHECK(components.Get().Where("message", row.Id).All(executor, &rows));
  return translateModelWithComponents(router, rows, row, client, own_profile, own_alias, store);
}

std::vector<std::shared_ptr<models::JSONProfile>> translateRecipients(const RouterPtr& router,
                                                                      std::string_view aliases,
                                                                      const dap::Client& client,
                                                                      MessageStore& store) {
  std::vector<std::shared_ptr<models::JSONProfile>> to;
  // Splits on commas and skips empty pieces, so "a,,b," gives a and b and an empty text gives
  // none. start may run one past the end, so the piece after the last comma is still read.
  size_t start = 0;
  while (start <= aliases.size()) {
    size_t comma = aliases.find(',', start);
    if (comma == std::string::npos) comma = aliases.size();
    std::string alias(aliases.substr(start, comma - start));
    start = comma + 1;
    if (alias.empty()) continue;
    models::Address lookup;
    lookup.Alias = alias;
    // A failed look-up is remembered under "addresses " plus the alias, so a lately failed
    // recipient costs no request. A recipient that fails either step is logged and left out, so
    // the result can be shorter than the list.
    const std::string asked = "addresses " + alias;
    Result<Addresses> where = Fail("not looked up");
    if (auto failed = FailedLately(asked)) {
      where = Fail(*failed);
    } else {
      where = GetAddresses(*router, lookup);
      if (!where) RememberFailure(asked, where.error());
    }
    if (!where) {
      log::Println("Couldn't get fp for", alias, where.error());
      continue;
    }
    // The author always comes from the alias's "MAIL" look-up here, since lookup carries no
    // fingerprint.
    auto p = translateProfile(router, client.Key, where->Author->String(), alias, store);
    if (!p) {
      log::Println("Couldn't get profile for", alias, p.error());
      continue;
    }
    to.push_back(std::make_shared<models::JSONProfile>(std::move(*p)));
  }
  return to;
}

Result<MessagePtr> translateModelWithComponents(const RouterPtr& router,
                                                const std::vector<models::Component>& rows,
                                                const models::Message& row,
                                                const dap::Client& client,
                                                const models::Profile& own_profile,
                                                const models::Alias& own_alias,
                                                MessageStore& store) {
  ComponentMap cs;
  for (const auto& c : rows) {
    cs[c.Name] = std::make_shared<models::JSONComponent>(models::JSONComponent::Received(c.Data));
  }
  std::vector<std::shared_ptr<models::JSONProfile>> to =
      translateRecipients(router, row.To, client, store);
  auto m = std::make_shared<models::JSONMessage>();
  m->Name = row.Name;
  m->Date = models::Time::Unix(row.Date);
  // The sender is always the user: the own profile's name and image, the own alias, and the client
  // key's address, or an empty fingerprint when there is no key.
  m->From = std::make_shared<models::JSONProfile>(
      models::JSONProfile{own_profile.Name, own_profile.Image, own_alias.String(),
                          client.Key && client.Key->Address ? client.Key->Address->String() : ""});
  m->To = std::move(to);
  m->Public = !row.Alert;
  m->Self = true;
  m->Components = std::move(cs);
  return m;
}

Result<models::JSONProfile> translateProfile(const RouterPtr& router, const IdentityPtr& identity,
                                             const std::string& fingerprint,
                                             const std::string& alias, MessageStore& store,
                                             const ProfileDownloads& downloads) {
  // A profile already in store is returned at once, with no download and no check of the failure
  // cache.
  if (auto cached = store.RetrieveProfile(fingerprint)) return *cached;
  // An empty alias fails even when a fingerprint is given, since the download is routed by alias;
  // an empty fingerprint is only logged here.
  if (alias.empty()) return Fail("Can't get profile without alias support.");
  if (fingerprint.empty()) {
    log::Println("Image won't be correct for no fp lookup with alias", alias);
  }
  AddressPtr address = CreateAddressFromString(fingerprint);
  std::string image = address ? defaultProfileImage(*address) : "";
  // Owns what it needs: the store may call it long after this request,
  // when no fetch holds a place for it.
  ProfileDownloads later = downloads;
  later.own_server.clear();
  auto load = [router, identity, fingerprint, alias,
               image](const ProfileDownloads& with) -> Result<models::JSONProfile> {
    auto mail = getProfile(*router, *identity, fingerprint, alias, with);
    if (!mail) {
      // A protocol error meaning no such message gives DefaultProfile. This counts as success, and
      // the profile is stored like a downloaded one.
      if (IsNoSuchMessage(mail.error())) return DefaultProfile(alias, fingerprint, image);
      return Fail(mail.error());
    }
    std::string name = mail->Components.GetStringComponent("tarnpost/profile/name");
    if (name.empty()) name = alias;
    std::string avatar = mail->Components.GetStringComponent("tarnpost/profile/avatar");
    if (avatar.empty()) avatar = image;
    // An avatar containing '@' becomes a data site URL; any other value is used as given.
    if (avatar.find('@') != std::string::npos) avatar = DataSiteURL(avatar);
    return models::JSONProfile{name, avatar, alias, fingerprint};
  };
  ProfileFunc refresh = [load, later] { return load(later); };
  // The failure key covers both fingerprint and alias, so the same fingerprint asked under another
  // alias is tried again.
  const std::string asked = "profile " + fingerprint + " " + alias;
  if (auto failed = FailedLately(asked)) return Fail(*failed);
  Result<models::JSONProfile> profile = load(downloads);
  if (!profile) {
    // A busy server failed nothing: the next message asks again.
    if (!IsServerBusy(profile.error())) RememberFailure(asked, profile.error());
    return Fail(profile.error());
  }
  store.AddProfile(*profile, std::move(refresh));
  return *profile;
}

// Only the contact's first address is used; without a fingerprint, its author comes from the
// alias's "MAIL" look-up. The contact changes only when a profile is found.
Status LoadContactProfile(const RouterPtr& router, models::Contact& contact,
                          const IdentityPtr& identity, MessageStore& store) {
  if (!contact.Identities || contact.Identities->empty()) {
    return Fail("The contact has no address.");
  }
  const models::Address& first = contact.Identities->front();
  std::string fingerprint = first.Fingerprint;
  if (fingerprint.empty()) {
    AddressPtr author = ORV_TRY(router->LookupAlias(first.Alias, "MAIL"));
    fingerprint = author->String();
  }
  models::JSONProfile p =
      ORV_TRY(translateProfile(router, identity, fingerprint, first.Alias, store));
  contact.Profile = std::make_shared<models::JSONProfile>(std::move(p));
  return Ok();
}

}  // namespace orvella::messages
