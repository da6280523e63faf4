// The message, profile and tile routes.
#include "app/controllers/messages.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/controllers/json_body.h"
#include "app/messages/manager.h"
#include "app/models/json_records.h"
#include "app/models/rows.h"
#include "db/refs.h"
#include "db/row_json.h"
#include "lib/base/clock.h"
#include "lib/log/diag.h"

namespace orvella::controllers {

using framework::HTTPError;
using framework::JSONView;
using framework::ViewPtr;

namespace {

// Builds the same "json: cannot unmarshal <type> into <want>" wording as the decoders, so
// hand-written checks report errors in the same form.
Error TypeError(const json::Json& j, const char* want) {
  return Error::Text(std::string("json: cannot unmarshal ") + j.type_name() + " into " + want);
}

// The list's JSON text, written straight into the reply's buffer: a tree of
// it would cost more than listing the messages.
ViewPtr EncodedList(const models::JSONMessageList& list) {
  return std::make_shared<framework::RawView>(models::EncodeJSON(list), "application/json");
}

// The text of the whole list, newest first, as the list of every message
// sorted stably (received, then sent, then public ones) would be written,
// with the sent messages written as they are read: they come newest first,
// so each is preceded by the cached ones newer than it, and by received ones
// of its own date.
class SentMerge {
 public:
  // Each cached message is tagged received when it lies among the first received entries. The tag
  // survives the stable sort by date, which keeps received messages before public ones among equal
  // dates. total_ starts at the cached count and grows with Expect; it only sizes the buffer. The
  // array is opened here and closed by Finish.
  SentMerge(std::vector<messages::MessagePtr> cached, size_t received)
      : total_(cached.size()), w_(out_) {
    // Received ones first, then public ones: their order among equals.
    for (size_t i = 0; i < cached.size(); ++i) {
      cached_.push_back({std::move(cached[i]), i < received});
    }
    std::stable_sort(cached_.begin(), cached_.end(), [](const Cached& a, const Cached& b) {
      return models::NewerFirst(a.message, b.message);
    });
    w_.BeginArray();
  }

  // How many sent messages come, for the buffer's room.
  void Expect(size_t sent) { total_ += sent; }

  // No message at all: the list is null.
  bool Empty() const { return cached_.empty() && sent_ == 0; }

  // Before writing a sent message, this flushes every cached message that sorts ahead of it: any
  // newer one, and any received one whose date the sent date does not pass. For example, with a
  // sent date of 10, a received message dated 10 goes first, while a public one dated 10 waits,
  // giving the order received, sent, public.
  Status Sent(const messages::MessageManager::SentMessage& m) {
    ++sent_;
    const models::Time date = models::Time::Unix(m.Row.Date);
    while (next_ < cached_.size()) {
      const Cached& c = cached_[next_];
      // A null entry stops the flushing here; it and everything after it are left for Finish.
      if (!c.message) break;
      const bool before =
          c.message->Date.After(date) || (c.received && !date.After(c.message->Date));
      if (!before) break;
      Write(*c.message);
      ++next_;
    }
    const size_t start = out_.size();
    // A sent message without a JSON form is logged and skipped, and the listing goes on.
    if (Status st = models::WriteJSON(w_, m.Row, m.From, m.To); !st) {
      log::Println("Skipping message", m.Row.Name, "from the list:", st.error());
      return Ok();
    }
    Reserve(start);
    return Ok();
  }

  // Writes the cached messages still pending, which are older than every sent one, with null
  // entries written as JSON null. It then closes the array and hands over the buffer.
  Bytes Finish() {
    for (; next_ < cached_.size(); ++next_) {
      if (!cached_[next_].message) {
        w_.Null();
        continue;
      }
      Write(*cached_[next_].message);
    }
    w_.EndArray();
    return std::move(out_);
  }

 private:
  struct Cached {
    messages::MessagePtr message;
    bool received;
  };

  void Write(const models::JSONMessage& m) {
    // start lets Reserve measure the first written message.
    const size_t start = out_.size();
    // One message that has no JSON form (a date past year 9999 from another
    // server) must not take the whole list with it.
    if (Status st = models::WriteJSON(w_, m); !st) {
      log::Println("Skipping message", m.Name, "from the list:", st.error());
      return;
    }
    Reserve(start);
  }

  // Once the first message is written: room for as many as it took, so
  // that a list of like messages is written into one buffer.
  void Reserve(size_t start) {
    if (reserved_) return;
    reserved_ = true;
    const size_t each = out_.size() - start + 1;
    out_.reserve(std::min(each * total_ + 2, kMostReserved));
  }

  // The most the buffer is given before the text is known.
  static constexpr size_t kMostReserved = 64u << 20;

  std::vector<Cached> cached_;
  // The index of the first cached message not yet written.
  size_t next_ = 0;
  // Counts sent messages seen, for Empty.
  size_t sent_ = 0;
  size_t total_;
  bool reserved_ = false;
  Bytes out_;
  // Declared after out_, so out_ already exists when the constructor binds the writer to it.
  json::TextWriter w_;
};

// A body decoded into a record by its FromJSON.
template <typename Record>
Status DecodeWith(const framework::Request& request, Record& out) {
  // Uses the model's own FromJSON rather than a described record.
  json::Json j = ORV_TRY(ReadJSONBody(request));
  return models::FromJSON(j, out);
}

}  // namespace

// "since" takes any unsigned number up to the uint64 maximum, or a non-negative signed integer. A
// negative number, a fraction, a string or a boolean fails with the field's "uint64" type error;
// null leaves the field as it was, as the tests show.
const db::RowType& getMessageRequest::Describe() {
  auto since = [](const json::Json& j, uint64_t& out, const db::JSONField& field) -> Status {
    if (j.is_number_unsigned()) {
      out = j.get<uint64_t>();
    } else if (j.is_number_integer() && j.get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(j.get<int64_t>());
    } else {
      return Fail(field.WrongType(j, "uint64"));
    }
    return Ok();
  };
  static const db::RowType type = db::RowType::Record<getMessageRequest>(
      "a message request",
      {
          db::Text("Name", &getMessageRequest::Name, "json:name"),
          db::Text("Alias", &getMessageRequest::Alias, "json:alias"),
          db::Bool("OnlyPublic", &getMessageRequest::OnlyPublic, "json:onlyPublic"),
          db::Custom(
              "Since", &getMessageRequest::Since, "json:since",
              [](uint64_t v) { return json::Json(v); }, since),
      });
  return type;
}

// GET lists all three kinds. Any other method starts with all three off and turns on only keys
// sent as true; for example, POST {"public":true} lists only public messages. Other keys are
// ignored but must still be booleans, and a null body selects nothing.
ViewPtr Messages::Handle(framework::Request& request) {
  bool self = true, pub = true, received = true;
  if (request.method != "GET") {
    self = pub = received = false;
    auto j = ReadJSONBody(request);
    Status st = j ? Ok() : Status(Fail(j.error()));
    if (st && !j->is_null()) {
      if (!j->is_object()) {
        st = Fail(TypeError(*j, "a map of booleans"));
      } else {
        // The loop stops at the first value that is not a boolean.
        for (auto it = j->begin(); it != j->end() && st; ++it) {
          if (!it.value().is_boolean()) {
            st = Fail(TypeError(it.value(), "a boolean"));
            break;
          }
          bool v = it.value().get<bool>();
          if (it.key() == "self") self = v;
          if (it.key() == "public") pub = v;
          if (it.key() == "received") received = v;
        }
      }
    }
    if (!st) return Fail500("Error decoding body (MSGS).", st.error());
  }
  auto manager = constructManager(*Accounts, *Tables, Packager);
  if (!manager) return Fail500("Error retrieving messages", manager.error());
  // The received and public messages are in memory already; the sent ones
  // are written as they are read, merged in between (see SentMerge).
  std::vector<messages::MessagePtr> cached;
  // Marks where the received messages end in cached, so that SentMerge can tag them.
  size_t received_count = 0;
  if (received) {
    cached = manager->GetPrivateMessages(0, {});
    received_count = cached.size();
  }
  if (pub) {
    auto got = manager->GetPublicMessages(0, {});
    cached.insert(cached.end(), got.begin(), got.end());
  }
  SentMerge merge(std::move(cached), received_count);
  if (self) {
    // The count callback only widens the buffer estimate; each sent message is merged as it
    // arrives, and the first failure ends the request with a 500.
    Status st = manager->ForEachSentMessage(
        [&](const messages::MessageManager::SentMessage& m) { return merge.Sent(m); },
        [&](size_t n) { merge.Expect(n); });
    if (!st) return Fail500("Error retrieving messages", st.error());
  }
  ViewPtr view;
  // With no message of any selected kind, the reply is JSON null rather than an empty list.
  if (merge.Empty()) {
    view = std::make_shared<JSONView>(nullptr);
  } else {
    view = std::make_shared<framework::RawView>(merge.Finish(), "application/json");
  }
  log::Println("Finished Retrieving Messages");
  return view;
}

namespace {

// The shared first steps of "/messages/get" and "/messages/at".
ViewOr<messages::MessageManager> ManagerFor(const MessageRoute& route, framework::Request& request,
                                            getMessageRequest& body) {
  // The body is decoded through getMessageRequest::Describe. A current identity is required, and
  // any failure comes back as the route's error view.
  if (Status st = DecodeJSONBody(request, body); !st)
    return Fail500("Error decoding body (MSGS).", st.error());
  auto account = CurrentIdentityOrError(*route.Accounts, TableNamed(*route.Tables, "identity"));
  if (!account) return account.view();
  // Without a plugin manager.
  auto manager = account->Manager(*route.Tables, nullptr);
  if (!manager) return Fail500("Couldn't construct DAPClient", manager.error());
  return std::move(*manager);
}

}  // namespace

ViewPtr GetMessage::Handle(framework::Request& request) {
  getMessageRequest body;
  auto manager = ManagerFor(*this, request, body);
  if (!manager) return manager.view();
  // The message is looked up by its alias and its name.
  auto message = manager->GetMessage(body.Alias, body.Name);
  if (!message) return Fail500("Error getting message", message.error());
  auto j = models::ToJSON(**message);
  if (!j) return Fail500("Error getting message", j.error());
  return std::make_shared<JSONView>(std::move(*j));
}

ViewPtr GetAllMessagesAt::Handle(framework::Request& request) {
  getMessageRequest body;
  auto manager = ManagerFor(*this, request, body);
  if (!manager) return manager.view();
  models::Address address;
  address.Alias = body.Alias;
  // Only the alias is set in the address; Since bounds which public messages are returned.
  auto list = manager->GetPublic(body.Since, address);
  if (!list) return Fail500("Couldn't get public main", list.error());
  return EncodedList(models::JSONMessageList{std::move(*list)});
}

ViewPtr NewMessage::Handle(framework::Request& request) {
  models::JSONMessage message;
  if (Status st = DecodeWith(request, message); !st)
    return Fail500("Cannot decode message.", st.error());
  auto manager = constructManager(*Accounts, *Tables, Packager);
  if (!manager) return Fail500("Error creating manager", manager.error());
  if (Status st = manager->PublishMessage(std::move(message)); !st)
    return Fail500("Error publishing message", st.error());
  return Text(200, "Done!");
}

// The message is converted twice, once into a dispatch for the server and once into a row with
// components. The stored row is found by name and overwritten under its existing id. Its old
// components are deleted and the new ones inserted, with failures there only logged. The server is
// told last, so a failure at that point still returns 500 after the database has changed.
ViewPtr UpdateMessage::Handle(framework::Request& request) {
  models::JSONMessage message;
  if (Status st = DecodeWith(request, message); !st)
    return Fail500("Cannot decode message.", st.error());
  auto current = CurrentDAPClient(*Accounts, TableNamed(*Tables, "identity"));
  if (!current) return current.view();
  const dap::Client& client = **current;
  auto dispatch = message.ToDispatch(client.Key);
  if (!dispatch) return Fail500("Couldn't convert JSON to Dispatcher", dispatch.error());
  auto model = message.ToModel(*client.Key);
  if (!model) return Fail500("Couldn't convert JSON to Dispatcher", model.error());
  auto& [row, components] = *model;
  db::Table* messages_table = TableNamed(*Tables, "message");
  db::Table* components_table = TableNamed(*Tables, "component");
  if (messages_table == nullptr || components_table == nullptr)
    return Fail500("That message doesn't exist.", "no message or component table");
  models::Message stored;
  Status found = messages_table->Get().Where("name", message.Name).One(*Store, db::RowRef(&stored));
  if (!found) return Fail500("That message doesn't exist.", found.error());
  // An Id of 0 means no stored row matched the name.
  if (stored.Id == 0) return Fail500("That message doesn't exist.");
  // Taking the stored id makes Update overwrite the existing row instead of targeting id 0.
  row.Id = stored.Id;
  if (auto st = messages_table->Update(db::RowRef(&row)).Exec(*Store); !st)
    return Fail500("Couldn't update the message.", st.error());
  std::vector<models::Component> old;
  if (Status st = components_table->Get().Where("message", row.Id).All(*Store, &old); !st)
    return Fail500("Couldn't get the components.", st.error());
  for (auto& c : old) {
    if (auto st = components_table->Delete(db::RowRef(&c)).Exec(*Store); !st)
      log::Println("Couldn't delete the component", c.Name, st.error());
  }
  for (auto& c : components) {
    // Each new component is linked to the updated message row.
    c.Message = db::ForeignKey(db::RowRef(&row));
    if (auto st = components_table->Insert(db::RowRef(&c)).Exec(*Store); !st)
      log::Println("Couldn't save component", c.Name, st.error());
  }
  auto& [mail, to] = *dispatch;
  if (Status st = client.UpdateMessage(mail, to, message.Name); !st)
    return Fail500("Can't update message.", st.error());
  return Text(200, "OK");
}

ViewPtr CurrentProfile::Handle(framework::Request&) {
  auto account = CurrentIdentityOrError(*Accounts, TableNamed(*Tables, "identity"));
  if (!account) return account.view();
  const models::Identity& row = account->Row;
  // A missing profile reference, or one whose value is 0, means nothing has been saved yet, which
  // gets a 422.
  if (!row.Profile || row.Profile->Value == 0) return Text(422, "No profile to load yet.");
  models::Profile profile;
  Status st = row.Profile->One(*Store, db::RowRef(&profile));
  if (!st) return Fail500("Can't get user's profile.", st.error());
  return std::make_shared<JSONView>(db::RowToJSON(db::RowRef(&profile)));
}

// The decoded profile is sent as a public message named "profile" with name, avatar and
// description components. Without a saved profile, the message is published, the profile row is
// inserted and the identity is linked to it. Otherwise the "profile" message is updated on the
// server and the profile row is overwritten under the existing id.
ViewPtr UpdateProfile::Handle(framework::Request& request) {
  models::Profile profile;
  auto j = ReadJSONBody(request);
  Status decoded = j ? db::RowFromJSON(*j, db::RowRef(&profile)) : Status(Fail(j.error()));
  if (!decoded)
    return Fail500("(Profile) Error occured while decoding update profile:", decoded.error());
  auto account = CurrentIdentityOrError(*Accounts, TableNamed(*Tables, "identity"));
  if (!account) return account.view();
  models::Identity& row = account->Row;
  auto client = account->Client();
  if (!client) return Fail500("(Profile) Error getting DAP Client from ID", client.error());

  models::JSONMessage message;
  message.Name = "profile";
  message.Date = models::Time::Unix(UnixNow());
  message.From = std::make_shared<models::JSONProfile>();
  message.Public = true;
  message.To = std::vector<std::shared_ptr<models::JSONProfile>>{};
  auto text = [](const std::string& s) {
    auto c = std::make_shared<models::JSONComponent>();
    c->String = s;
    return c;
  };
  message.Components = std::map<std::string, std::shared_ptr<models::JSONComponent>>{
      {"tarnpost/profile/name", text(profile.Name)},
      {"tarnpost/profile/avatar", text(profile.Image)},
      {"tarnpost/profile/description", text(profile.Description)},
  };
  auto dispatch = message.ToDispatch((*client)->Key);
  if (!dispatch) return Fail500("(Profile) Error converting JSON to Dispatch", dispatch.error());
  auto& [mail, to] = *dispatch;
  db::Table* profiles = TableNamed(*Tables, "profile");
  db::Table* identities = TableNamed(*Tables, "identity");
  if (profiles == nullptr || identities == nullptr)
    return Fail500("Couldn't put profile in database.");

  const int64_t profile_id = row.Profile ? row.Profile->Value : 0;
  if (profile_id == 0) {
    dap::Published published = (*client)->PublishMessage(mail, to, "profile", false);
    // The server may store the message under another name. That is refused, because later updates
    // address it as "profile".
    if (!published.status || published.name != "profile") {
      if (published.status)
        return Fail500("(Profile) Error publishing message",
                       "the server stored it as " + published.name);
      return Fail500("(Profile) Error publishing message", published.status.error());
    }
    if (auto st = profiles->Insert(db::RowRef(&profile)).Exec(*Store); !st)
      return Fail500("Couldn't put profile in database.");
    // The identity row now points at the inserted profile and is written back.
    row.Profile = db::ForeignKey(db::RowRef(&profile));
    if (auto st = identities->Update(db::RowRef(&row)).Exec(*Store); !st)
      return Fail500("Couldn't update id with profile", st.error());
  } else {
    if (Status st = (*client)->UpdateMessage(mail, to, "profile"); !st)
      return Fail500("(Profile) Error updating message", st.error());
    // The existing id makes Update overwrite the saved profile row.
    profile.Id = profile_id;
    if (auto st = profiles->Update(db::RowRef(&profile)).Exec(*Store); !st)
      return Fail500("Couldn't update profile in db", st.error());
  }
  return Text(200, "Successfully updated profile.");
}

ViewPtr CurrentTiles::Handle(framework::Request&) {
  // The tiles are kept as one comma-joined text, with an empty default when the key is unset.
  auto tiles = Store->GetDefault("tiles_current", "");
  if (!tiles) return Fail500("Error getting from the store", tiles.error());
  json::Json out = json::Json::array();
  size_t start = 0;
  while (true) {
    size_t comma = tiles->find(',', start);
    // On the last piece comma is npos, so substr takes the rest. For example, "a,b" gives
    // ["a","b"], and an empty text gives [""].
    out.push_back(tiles->substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::make_shared<JSONView>(std::move(out));
}

// The body must be a list of texts, which is joined with commas; for example, ["a","b"] is stored
// as "a,b". A null body stores an empty text.
ViewPtr UpdateTiles::Handle(framework::Request& request) {
  auto j = ReadJSONBody(request);
  Status st = j ? Ok() : Status(Fail(j.error()));
  std::string joined;
  if (st && !j->is_null()) {
    if (!j->is_array()) {
      st = Fail(TypeError(*j, "a list of texts"));
    } else {
      // The first item that is not a text stops the loop and fails the request.
      for (size_t i = 0; i < j->size(); ++i) {
        const json::Json& tile = (*j)[i];
        if (!tile.is_string()) {
          st = Fail(TypeError(tile, "a text"));
          break;
        }
        if (i > 0) joined += ",";
        joined += tile.get<std::string>();
      }
    }
  }
  if (!st) return Fail500("Error occured while decoding body:", st.error());
  if (Status set = Store->Set("tiles_current", joined); !set)
    return Fail500("Error setting current tiles", set.error());
  return Text(200, "OK");
}

}  // namespace orvella::controllers
