// Fetching other users' messages straight from their account servers,
// alerting recipients where to fetch ours, and turning received mails and our
// own stored rows into the JSON messages the browser shows. Nothing here
// keeps state of its own: profiles are cached in the message store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/messages/cache.h"
#include "app/models/json_records.h"
#include "app/models/rows.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/routing/router.h"

namespace orvella::messages {

using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
using tarnpost::message::Mail;
using RouterPtr = std::shared_ptr<tarnpost::routing::Router>;
using IdentityPtr = std::shared_ptr<const Identity>;
// Context of a stored message, as the account server keeps it.
using MessageContext = std::map<std::string, Bytes>;

// What one download from another user's server may cost; past a bound the
// connection is closed.
struct DownloadLimits {
  // One mail's frame (see dap::kMaxMailFrameBytes).
  uint64_t max_frame = dap::kMaxMailFrameBytes;
  // One mail, connect to last byte, beside the client deadline on each read:
  // 4 MiB at a slow 0.1 MB/s, and no server can hold a fetch longer.
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
  // A public list.
  dap::ListLimits list{};
};

// How the profile downloads made while translating a message stand in line
// with the fetcher's other downloads. gate, when set, is asked for a place
// at the profile's server (its net::ServerKey) and the place is held for the
// download; a null place means that server holds all its places, and the
// profile is not asked for now: a server that holds its downloads must not
// take more of them through the profiles it serves. own_server is the
// server whose place the calling fetch holds already, done with its own
// download; a profile there takes no other.
struct ProfileDownloads {
  std::function<std::shared_ptr<void>(const std::string& server)> gate;
  std::string own_server;
  DownloadLimits limits{};
};
// A download not made, as its server held all its places; a later try may pass.
Error ServerBusy(const std::string& server);
bool IsServerBusy(const Error& e);
// A place at server through downloads' gate, held while the result lives:
// none needed without a gate; ServerBusy when every place is taken.
Result<std::shared_ptr<void>> TakePlace(const ProfileDownloads& downloads,
                                        const std::string& server);

// The host of the generated-avatar service unless the program sets one.
inline constexpr const char* kDefaultAvatarHost = "robohash.org";
// Sets the avatar host; the program calls it once with $ORVAVATARHOST,
// before anything is served.
void UseAvatarHost(std::string host);
// The host of the generated-avatar service.
std::string AvatarHost();
// "http://data.orvella:7776/" + text: an attachment on the data site.
std::string DataSiteURL(const std::string& text);

// Tells the recipient (its "ALE" address) that the message `name` waits at
// `location`.
Status SendAlert(tarnpost::routing::Router& router, const std::string& name, const Identity& sender,
                 const std::string& recipient_alias, const std::string& location);

struct Addresses {
  AddressPtr Server;  // the account server ("TX")
  AddressPtr Author;  // the user's own address
};
// The contact address's account server and author: the author from its
// fingerprint when it has one, else by "MAIL"; the server always by "TX".
Result<Addresses> GetAddresses(tarnpost::routing::Router& router, const models::Address& address);

// The mail `name` by the author (hexadecimal fingerprint), fetched from the
// account server that the location's "TX" lookup gives, holding a place
// there through downloads' gate unless it is downloads' own server.
Result<Mail> downloadMessage(tarnpost::routing::Router& router, const std::string& name,
                             const Identity& requester, const std::string& author_fingerprint,
                             const std::string& location, const ProfileDownloads& downloads = {});
// One "XFM" exchange. An "ERR" reply is returned as its protocol error (code
// 5: no such message).
Result<Mail> downloadMessageFromServer(const std::string& name, const Identity& requester,
                                       const AddressPtr& author, const AddressPtr& server,
                                       const DownloadLimits& limits = {});
// The author's public mails newer than since, in the order the server sends
// them; a list cut short by limits.list keeps the mails read before, and
// cut, when given, tells what it left out.
Result<std::vector<Mail>> downloadPublicMail(tarnpost::routing::Router& router, uint64_t since,
                                             const Identity& requester,
                                             const models::Address& address,
                                             const DownloadLimits& limits = {},
                                             dap::ListingCut* cut = nullptr);
// The author's "profile" mail from the alias's account server.
Result<Mail> getProfile(tarnpost::routing::Router& router, const Identity& requester,
                        const std::string& author_fingerprint, const std::string& alias,
                        const ProfileDownloads& downloads = {});

using ComponentMap = std::map<std::string, std::shared_ptr<models::JSONComponent>>;
ComponentMap translateComponents(const tarnpost::message::ComponentList& components);

// One JSON message per mail, in order; a sender whose profile cannot be had
// gets a default one.
std::vector<MessagePtr> translateMessage(const RouterPtr& router, const IdentityPtr& identity,
                                         bool is_public, const std::vector<Mail>& mails,
                                         MessageStore& store = majorStore(),
                                         const ProfileDownloads& downloads = {});
std::vector<MessagePtr> translateMessageWithContext(const RouterPtr& router,
                                                    const IdentityPtr& identity, bool is_public,
                                                    const MessageContext& context, const Mail& mail,
                                                    MessageStore& store = majorStore(),
                                                    const ProfileDownloads& downloads = {});
// One of the user's own sent messages, with its stored components and the
// profiles of the recipients that can be found.
Result<MessagePtr> translateModel(const RouterPtr& router, db::Table& components,
                                  sql::Executor& executor, const models::Message& row,
                                  const dap::Client& client, const models::Profile& own_profile,
                                  const models::Alias& own_alias,
                                  MessageStore& store = majorStore());
// The same with the message's component rows already read, so that a list
// of messages reads all their components at once.
Result<MessagePtr> translateModelWithComponents(const RouterPtr& router,
                                                const std::vector<models::Component>& rows,
                                                const models::Message& row,
                                                const dap::Client& client,
                                                const models::Profile& own_profile,
                                                const models::Alias& own_alias,
                                                MessageStore& store = majorStore());
// The profiles of a sent message's recipients, its aliases joined by ",":
// each alias looked up, an alias that cannot be left out with a line.
std::vector<std::shared_ptr<models::JSONProfile>> translateRecipients(
    const RouterPtr& router, std::string_view aliases, const dap::Client& client,
    MessageStore& store = majorStore());
// The profile of fingerprint (may be empty) and alias: from the cache, else
// downloaded and cached with its refresh function.
Result<models::JSONProfile> translateProfile(const RouterPtr& router, const IdentityPtr& identity,
                                             const std::string& fingerprint,
                                             const std::string& alias,
                                             MessageStore& store = majorStore(),
                                             const ProfileDownloads& downloads = {});
std::string defaultProfileImage(const tarnpost::identity::Address& address);
// Sets the contact's Profile from its first address (Identities must be
// loaded); a contact without an address is an error.
Status LoadContactProfile(const RouterPtr& router, models::Contact& contact,
                          const IdentityPtr& identity, MessageStore& store = majorStore());

// A protocol error with code 5: the message does not exist.
bool IsNoSuchMessage(const Error& e);

}  // namespace orvella::messages
