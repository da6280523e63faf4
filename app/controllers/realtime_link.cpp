// Device linking over the WebSocket channel. The new device asks for the
// account ("requestLink") and then polls its account server for the
// identity; the owner opens its link window ("startLink"), waits for the
// request in a task of its own and, once its user has compared the codes,
// hands the identity over ("acceptLink"). The tasks reach the browser only
// through dataChan; once the connection has ended, what they send there is
// dropped at once. The owner's wait ends with its connection, since nobody
// is left to accept what it would find. The new device's poll goes on until
// it has the identity or its limit passes: the owner may accept after the
// new device's page was reloaded, and the next page finds the stored
// identity.
#include <uuid/uuid.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "app/controllers/account.h"
#include "app/controllers/realtime.h"
#include "dap/link.h"
#include "db/refs.h"
#include "lib/base/bytes.h"
#include "lib/base/strings.h"
#include "lib/channel/ticker.h"
#include "lib/log/diag.h"
#include "lib/task/task_group.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/exchange.h"

namespace orvella::controllers {

namespace {

using Reply = RealtimeReply;

json::Json ErrorData(const std::string& text) {
  json::Json data = json::Json::object();
  data["error"] = text;
  return data;
}

Reply Failed(const char* type, const std::string& text) { return {type, ErrorData(text)}; }

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// "Imported 3:04PM Jan 2, 2006", in local time.
std::string ImportedNickname(std::chrono::system_clock::time_point when) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  char text[64];
  std::snprintf(text, sizeof text, "Imported %d:%02d%s %s %d, %04d", hour, local.tm_min,
                local.tm_hour < 12 ? "AM" : "PM", kMonths[local.tm_mon % 12], local.tm_mday,
                local.tm_year + 1900);
  return text;
}

// Each link task holds a thread (and its ticker's) for up to the whole
// limit; any local program can ask for them, so their number is bounded.
constexpr size_t kMaxLinkTasks = 32;

// The link tasks waiting, each holding its place from before its work
// starts until it ends. Never destroyed: detached tasks hold its places.
task::TaskGroup& LinkTasks() {
  static task::TaskGroup* tasks = new task::TaskGroup(kMaxLinkTasks);
  return *tasks;
}

constexpr const char* kTooManyTasks = "too many links are waiting already";

// Runs task in its place. An abort ends the task with its text as the
// task's one error event (of event_type). False when it could not start.
template <typename Task>
bool StartLinkTask(task::TaskGroup::Place place, const char* event_type, Outbox data, Task task) {
  Status started =
      LinkTasks().Spawn(std::move(place), [event_type, data, task = std::move(task)]() mutable {
        try {
          task();
        } catch (const std::exception& e) {
          log::Println(e.what());
          data.Send(RealtimeEvent(event_type, ErrorData(e.what())));
        } catch (...) {
          log::Println("Link task ended by an unknown exception");
        }
      });
  if (!started) log::Println("Error starting link task", started.error());
  return started.has_value();
}

// What the new device's poll needs. It holds no part of the connection
// but the outbox, which takes nothing once the connection has gone.
struct PollTask {
  Outbox data;
  std::shared_ptr<models::Store> store;
  std::shared_ptr<const db::TableMap> tables;
  std::shared_ptr<controllers::Accounts> accounts;  // told of the imported identity
  dap::LinkClient client;
  std::string address;  // as the user typed it
  tarnpost::identity::AddressPtr server;
  std::chrono::milliseconds period;
  std::chrono::milliseconds limit;

  void SendError(const std::string& text) const {
    data.Send(RealtimeEvent("linkedIdentity", ErrorData(text)));
  }

  void operator()() {
    const auto deadline = channel::DeadlineAfter(limit);
    channel::Ticker ticker(period);
    std::shared_ptr<tarnpost::identity::Identity> identity;
    while (!identity) {
      channel::Select select;
      select.Recv(ticker.Ticks());
      const int got = select.WaitUntil(deadline);
      if (got < 0 || channel::Clock::now() >= deadline) {
        ticker.Stop();
        log::Println("Timed out of Receive Identity");
        SendError("Timed out waiting to get ID.");
        return;
      }
      // Not accepted yet, or not readable: ask again on the next tick.
      if (auto asked = client.LinkGetIdentity()) identity = std::move(*asked);
    }
    ticker.Stop();
    log::Println("Got id", identity->Address->String(), "for addr", address);
    Store(*identity);
  }

  void Store(const tarnpost::identity::Identity& identity) const {
    auto row = models::CreateIdentityFromDispatch(identity, "");
    if (!row) {
      log::Println("Got error creating ID", row.error());
      return SendError(row.error().text);
    }
    row->Server = server->Location;
    row->ServerFingerprint = server->String();
    row->ServerKey = HexEncode(tarnpost::crypto::RSAToBytes(server->EncryptionKey));
    row->Nickname = ImportedNickname(std::chrono::system_clock::now());
    if (server->Alias.empty()) log::Println("The linked server has no alias.");
    row->ServerAlias = server->Alias;

    db::Table* identities = controllers::TableNamed(*tables, "identity");
    db::Table* aliases = controllers::TableNamed(*tables, "alias");
    if (identities == nullptr || aliases == nullptr) {
      log::Println("Got error saving ID", "no identity or alias table");
      return SendError("no identity or alias table");
    }
    if (auto st = identities->Insert(db::RowRef(&*row)).Exec(*store); !st) {
      log::Println("Got error saving ID", st.error());
      return SendError(st.error().text);
    }

    models::Alias alias;
    alias.Identity = db::ForeignKey(db::RowRef(&*row));
    std::vector<std::string> pieces = Split(address, '@');
    if (pieces.size() == 2) {
      alias.Username = pieces[0];
      alias.Location = pieces[1];
    } else {
      log::Println(address, "isn't in the correct form for linking.");
    }
    if (auto st = aliases->Insert(db::RowRef(&alias)).Exec(*store); !st) {
      log::Println("Got error saving alias", st.error());
      return SendError(st.error().text);
    }
    accounts->Changed();

    json::Json done = json::Json::object();
    done["fingerprint"] = row->Fingerprint;
    data.Send(RealtimeEvent("linkedIdentity", std::move(done)));
  }
};

}  // namespace

size_t RealtimeLinkTasks() { return LinkTasks().Running(); }

RealtimeReply RealtimeHandler::RequestLink(const json::Json& data) {
  constexpr const char* kReply = "requestedLink";
  if (!data.is_object()) return Failed(kReply, "malformed request, requires map");
  task::TaskGroup::Place place = LinkTasks().Reserve();
  if (!place) return Failed(kReply, kTooManyTasks);
  auto temporary = tarnpost::identity::CreateIdentity();
  if (!temporary) {
    log::Println("Error creating identity", temporary.error());
    return Failed(kReply, temporary.error().text);
  }
  auto field = data.find("address");
  if (field == data.end()) return Failed(kReply, "malformed request, need address");
  if (!field->is_string()) return Failed(kReply, "malformed request, address must be string");
  const std::string address = field->get<std::string>();

  // An alias names its tracker; an address given by fingerprint ("/...") is
  // looked up on the configured one.
  auto router = controllers::NewRouter(*temporary, {Accounts->Tracker()});
  auto server = router->LookupAlias(address, "TX");
  if (!server) {
    log::Println("Error looking up server", server.error());
    return Failed(kReply, server.error().text);
  }
  auto user = router->LookupAlias(address, "MAIL");
  if (!user) {
    log::Println("Error looking up person", user.error());
    return Failed(kReply, user.error().text);
  }

  Result<dap::LinkClient> client = Fail("no link client");
  try {
    client = dap::CreateLinkClient(*user, *server, tarnpost::message::ClientDeadline());
  } catch (const TaskAbort& e) {
    client = Fail(e.what());  // an account server without a location
  }
  if (!client) {
    log::Println("Error creating Link Client", client.error());
    return Failed(kReply, client.error().text);
  }
  auto code = client->GetVerificationCode();
  if (!code) {
    log::Println("Error getting VC", code.error());
    return Failed(kReply, code.error().text);
  }
  json::Json shown = json::Json::object();
  shown["code"] = *code;
  // The user sees the code before the request goes out.
  if (!dataChan.Send(RealtimeEvent("linkVerification", std::move(shown)))) {
    return Failed(kReply, "the connection has closed");
  }
  if (Status sent = client->LinkRequest(*code); !sent) {
    log::Println("Error sending link request", sent.error());
    return Failed(kReply, sent.error().text);
  }

  PollTask poll{dataChan,
                Store,
                Tables,
                Accounts,
                std::move(*client),
                address,
                *server,
                settings_.LinkPollPeriod,
                settings_.LinkPollLimit};
  if (!StartLinkTask(std::move(place), "linkedIdentity", dataChan, std::move(poll))) {
    return Failed(kReply, "cannot start waiting for the identity");
  }
  return {kReply, json::Json::object()};
}

RealtimeReply RealtimeHandler::StartLink(const json::Json& data) {
  constexpr const char* kReply = "startedLink";
  if (!data.is_object()) return Failed(kReply, "malformed request, requires map");
  auto field = data.find("fingerprint");
  if (field == data.end()) return Failed(kReply, "malformed request, requires fingerprint");
  if (!field->is_string()) return Failed(kReply, "malformed request, fingerprint must be string");
  task::TaskGroup::Place place = LinkTasks().Reserve();
  if (!place) return Failed(kReply, kTooManyTasks);

  auto row = getIdentityWithFingerprint(field->get<std::string>());
  if (!row) {
    log::Println("Got error getting identity", row.error());
    return Failed(kReply, row.error().text);
  }
  Result<dap::Client> built = Fail("no client");
  try {
    built = controllers::DAPClientFromID(*row, *Store);
  } catch (const TaskAbort& e) {
    built = Fail(e.what());
  }
  if (!built) {
    log::Println("Got error getting DAP Client", built.error());
    return Failed(kReply, built.error().text);
  }
  auto client = std::make_shared<const dap::Client>(std::move(*built));
  if (Status enabled = client->EnableLink(); !enabled) {
    log::Println("Got error enabling link", enabled.error());
    return Failed(kReply, enabled.error().text);
  }

  auto wait = [self = shared_from_this(), client, data = dataChan, closed = closed_,
               periods = dap::LinkWait{settings_.LinkPollPeriod, settings_.LinkPollLimit}] {
    auto request = client->WaitForLinkRequest(periods, closed);
    if (!request) {
      if (request.error().IsClosed()) return;  // the browser has gone
      log::Println("Got error waiting for request", request.error());
      data.Send(RealtimeEvent("startedLink", ErrorData(request.error().text)));
      return;
    }
    // Stored before the browser hears of it, so that an "acceptLink" sent
    // as soon as the event arrives finds its entry.
    const std::string uuid = NewUUID();
    const std::string code = request->Verification;
    {
      WriterLock lock(self->requestsLock);
      self->requests[uuid] = linkRequest{std::move(*request), client};
    }
    json::Json started = json::Json::object();
    started["code"] = code;
    started["uuid"] = uuid;
    data.Send(RealtimeEvent("startedLink", std::move(started)));
  };
  if (!StartLinkTask(std::move(place), "startedLink", dataChan, std::move(wait))) {
    return Failed(kReply, "cannot start waiting for a link request");
  }
  return {"waitingForLinkRequest", json::Json::object()};
}

RealtimeReply RealtimeHandler::AcceptLink(const json::Json& data) {
  constexpr const char* kReply = "acceptedLink";
  // Held for the whole accept: an entry being stored waits for it.
  ReaderLock lock(requestsLock);
  if (!data.is_object()) return Failed(kReply, "malformed request, must send map");
  auto field = data.find("uuid");
  if (field == data.end()) return Failed(kReply, "malformed request, requires uuid");
  if (!field->is_string()) return Failed(kReply, "malformed request, uuid must be string");
  auto entry = requests.find(field->get<std::string>());
  if (entry == requests.end()) return Failed(kReply, "malformed request, that id does not exist");
  if (Status sent = entry->second.Client->LinkAcceptRequest(entry->second.request); !sent) {
    log::Println("Error accepting request", sent.error());
    return Failed(kReply, sent.error().text);
  }
  return {kReply, json::Json::object()};
}

Result<models::Identity> RealtimeHandler::getIdentityWithFingerprint(
    const std::string& fingerprint) {
  db::Table* identities = controllers::TableNamed(*Tables, "identity");
  if (identities == nullptr) return Fail("no identity table");
  models::Identity row;
  ORV_CHECK(identities->Get().Where("fingerprint", fingerprint).One(*Store, db::RowRef(&row)));
  return row;
}

}  // namespace orvella::controllers
