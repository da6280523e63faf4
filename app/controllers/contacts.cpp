// The address-book routes. Writes are not grouped: a failure part-way keeps
// the rows written before it, as the browser expects of these routes.
#include "app/controllers/contacts.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/controllers/json_body.h"
#include "app/messages/retrieval.h"
#include "app/models/rows.h"
#include "db/db.h"
#include "lib/log/diag.h"

namespace orvella::controllers {

namespace {

// A whole number that fits a row key; anything else (a fraction, a text, a
// number beyond 64 bits) is not one.
std::optional<int64_t> WholeNumber(const json::Json& v) {
  // Non-negative integers are held as unsigned; above INT64_MAX (9223372036854775807) they are
  // refused rather than wrapped to negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Negative integers; a fraction such as 1.5 is not an integer and is refused.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The body of "/contacts/update". Keys match without regard to case; a
// member of the wrong type fails the whole body.
struct contactRequest {
  // A negative value makes the route insert a new contact; any other value, including the default
  // 0, updates the row with that key.
  int64_t Id = 0;
  std::string Name;
  bool Starred = false;
  bool Subscribed = false;
  // Absent leaves addresses alone, and an empty list writes none either.
  std::optional<std::vector<models::Address>> Addresses;

  static const db::RowType& Describe() {
    // The error shows the value itself.
    auto id = [](const json::Json& j, int64_t& out, const db::JSONField& field) -> Status {
      auto n = WholeNumber(j);
      if (!n) return Fail(field.Cannot(j.dump(), "int"));
      out = *n;
      return Ok();
    };
    // Built on the first call and shared after that; the JSON keys come from the json: tags, so
    // favorite fills Starred.
    static const db::RowType type = db::RowType::Record<contactRequest>(
        "contactRequest",
        {
            db::Custom(
                "Id", &contactRequest::Id, "json:id", [](int64_t v) { return json::Json(v); }, id),
            db::Text("Name", &contactRequest::Name, "json:name"),
            db::Bool("Starred", &contactRequest::Starred, "json:favorite"),
            db::Bool("Subscribed", &contactRequest::Subscribed, "json:subscribed"),
            db::Other("Addresses", &contactRequest::Addresses, "json:addresses"),
        });
    return type;
  }
};

// What "/contacts/add" reads of its body: present keys of the wrong type
// count as empty.
std::string AsText(const json::Json& v) { return v.is_string() ? v.get<std::string>() : ""; }
bool AsBool(const json::Json& v) { return v.is_boolean() && v.get<bool>(); }
// The list keys, or none when the value is not an array of whole numbers.
std::vector<int64_t> AsListKeys(const json::Json& v) {
  std::vector<int64_t> keys;
  // A non-array yields no keys, and so does an array with a single bad item: [1, "x"] gives none,
  // not [1].
  if (!v.is_array()) return keys;
  for (const auto& item : v) {
    auto n = WholeNumber(item);
    if (!n) return {};
    keys.push_back(*n);
  }
  return keys;
}

json::Json ContactJSON(models::Contact& contact) { return db::RowToJSON(db::RowRef(&contact)); }

}  // namespace

db::Table& AddressBookController::T(const char* name) const { return *Tables->at(name); }

framework::ViewPtr ListContacts::Handle(framework::Request&) {
  std::vector<models::Contact> contacts;
  // A failed read ends the route, while the failures for a single contact below only affect that
  // contact.
  if (auto s = T("contact").Get().All(*Store, &contacts); !s)
    return Fail500("Error getting contacts", s.error());

  // One retriever serves every contact; when it fails, its own view is the answer.
  auto retriever = createContactsProfileRetriever(*Accounts, *Tables);
  if (!retriever) return retriever.view();

  json::Json out = json::Json::array();
  for (auto& contact : contacts) {
    // On failure the contact is still listed, with an empty identity list and no profile fetch.
    if (auto s = contact.LoadIdentities(*Store, *Tables); !s) {
      log::Println("Couldn't get address, got error", s.error());
      contact.Identities.emplace();
    } else if (!contact.Identities->empty()) {
      // A profile is fetched only for a contact with at least one address; a failed fetch lists
      // the contact with a null profile.
      if (auto p = messages::LoadContactProfile(retriever->router, contact, retriever->id); !p) {
        log::Println("Couldn't get profile, got error", p.error());
        contact.Profile = nullptr;
      }
    }
    out.push_back(ContactJSON(contact));
  }
  return std::make_shared<framework::JSONView>(std::move(out));
}

framework::ViewPtr AddContact::Handle(framework::Request& request) {
  auto body = ReadJSONBody(request);
  // JSON that is neither an object nor null becomes a decoding error, so only an object or null
  // gets past this step.
  if (body && !body->is_object() && !body->is_null())
    body = Fail(std::string("json: cannot unmarshal ") + body->type_name() + " into a map");
  if (!body) return Fail500("Unable to decode body", body.error());
  // Keys exactly as sent.
  auto member = [&](const char* key) -> const json::Json* {
    if (!body->is_object()) return nullptr;
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
  };
  // All three keys must be present and are checked in this order; after that, wrong types only
  // count as empty.
  const json::Json* address = member("address");
  if (!address) return Fail500("Unable to decode address");
  const json::Json* follow = member("follow");
  if (!follow) return Fail500("Unable to decode follow");
  const json::Json* list = member("list");
  if (!list) return Fail500("Unable to decode list");
  std::string alias = AsText(*address);
  bool subscribed = AsBool(*follow);
  std::vector<int64_t> lists = AsListKeys(*list);
  log::Println(alias, subscribed, lists);

  // An empty contact row goes in first, and its key links the memberships and the address.
  models::Contact contact;
  if (auto r = T("contact").Insert(db::RowRef(&contact)).Exec(*Store); !r)
    return Fail500("Unable to insert contact", r.error());
  for (int64_t key : lists) {
    models::ContactMembership membership;
    membership.Contact = db::ForeignKey(db::RowRef(&contact));
    membership.List = std::make_shared<db::HasOne>(key);
    (void)T("contact_membership").Insert(db::RowRef(&membership)).Exec(*Store);
  }
  models::Address row;
  row.Contact = db::ForeignKey(db::RowRef(&contact));
  row.Alias = alias;
  row.Subscribed = subscribed;
  if (auto r = T("address").Insert(db::RowRef(&row)).Exec(*Store); !r)
    return Fail500("Unable to insert address", r.error());
  // The profile is loaded for just this address, without reading the identities back from the
  // store.
  contact.Identities = std::vector<models::Address>{row};

  auto retriever = createContactsProfileRetriever(*Accounts, *Tables);
  if (!retriever) return retriever.view();
  if (auto p = messages::LoadContactProfile(retriever->router, contact, retriever->id); !p)
    return Fail500("Unable to load profile", p.error());
  return std::make_shared<framework::JSONView>(ContactJSON(contact));
}

framework::ViewPtr UpdateContact::Handle(framework::Request& request) {
  contactRequest body;
  if (auto s = DecodeJSONBody(request, body); !s)
    return Fail500("Error decoding JSON body", s.error());
  // Only id, name and starred reach the contact row; Subscribed is copied onto each address
  // instead.
  models::Contact contact;
  contact.Id = body.Id;
  contact.Name = body.Name;
  contact.Notify = body.Starred;
  if (body.Id < 0) {
    if (auto r = T("contact").Insert(db::RowRef(&contact)).Exec(*Store); !r)
      return Fail500("Error inserting contact", r.error());
  } else if (auto r = T("contact").Update(db::RowRef(&contact)).Exec(*Store); !r) {
    log::Println("Can't update contact", r.error());
  }

  if (body.Addresses) {
    for (auto& address : *body.Addresses) {
      address.Contact = db::ForeignKey(db::RowRef(&contact));
      address.Subscribed = body.Subscribed;
      // Address Id 0 means a new address; any other value updates that row.
      if (address.Id == 0) {
        if (auto r = T("address").Insert(db::RowRef(&address)).Exec(*Store); !r)
          return Fail500("Error inserting address", r.error());
      } else if (auto r = T("address").Update(db::RowRef(&address)).Exec(*Store); !r)
        return Fail500("Error updating address", r.error());
    }
  }
  // A 200 answer sent as plain text.
  return std::make_shared<framework::HTTPError>(200, "Done!");
}

framework::ViewPtr RemoveContact::Handle(framework::Request& request) {
  models::Contact contact;
  auto body = ReadJSONBody(request);
  // A body that is not JSON and a row that fails to decode both end in the same 500 line.
  Status decoded = body ? db::RowFromJSON(*body, db::RowRef(&contact)) : Fail(body.error());
  if (!decoded) return Fail500("Unable to deserialize contact removal", decoded.error());
  if (auto r = T("contact").Delete(db::RowRef(&contact)).Exec(*Store); !r)
    return Fail500("Unable to delete contact", r.error());
  return NoError();
}

framework::ViewPtr GetLists::Handle(framework::Request&) {
  std::optional<std::vector<models::List>> lists(std::in_place);
  if (auto s = T("list").Get().All(*Store, &*lists); !s)
    return Fail500("Error getting contacts", s.error());
  return std::make_shared<framework::JSONView>(db::ToJSON(lists));
}

framework::ViewPtr AddList::Handle(framework::Request&) { return framework::Error500(); }

framework::ViewPtr RemoveList::Handle(framework::Request& request) {
  models::List list;
  auto body = ReadJSONBody(request);
  // Same steps as RemoveContact: decode the row from the body, then delete by it.
  Status decoded = body ? db::RowFromJSON(*body, db::RowRef(&list)) : Fail(body.error());
  if (!decoded) return Fail500("Unable to deserialize list removal", decoded.error());
  if (auto r = T("list").Delete(db::RowRef(&list)).Exec(*Store); !r)
    return Fail500("Unable to delete list", r.error());
  return NoError();
}

}  // namespace orvella::controllers
