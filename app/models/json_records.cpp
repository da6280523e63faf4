/*
 * Converts the records exchanged with the browser to and from JSON. There are two writers: ToJSON
 * builds a json tree, while WriteJSON and EncodeJSON write the text straight into a buffer, and
 * the header says both give the same bytes, so a change to one needs the same change in the other.
 * FromJSON reads a record back into an existing one: an absent key leaves its field as it was, and
 * a null resets an optional field. JSONMessage becomes either stored rows (ToModel) or a mail with
 * looked-up recipient addresses (ToDispatch). NewerFirst and Sort order lists newest first.
 */
#include "app/models/json_records.h"

#include <algorithm>

#include "app/models/rows.h"
#include "lib/log/diag.h"
#include "router/router.h"

namespace orvella::models {

namespace {

// The error text names the JSON type found, the key, and the type wanted, as in "cannot unmarshal
// number into field \"date\" of type time".
Error WrongType(std::string_view key, const char* want, const json::Json& got) {
  return Error::Text("json: cannot unmarshal " + std::string(got.type_name()) + " into field \"" +
                     std::string(key) + "\" of type " + want);
}

// A member that is present and not null.
const json::Json* Present(const json::Json& object, std::string_view key) {
  // Treats an absent member and a null one alike, so a null "date" leaves the message's date
  // unchanged.
  const json::Json* v = json::Find(object, key);
  return v && !v->is_null() ? v : nullptr;
}

// The one check made before any field of a profile, component or message is read; a non-object
// input fails here.
Status NeedObject(const json::Json& j, const char* what) {
  if (!j.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into " + what);
  }
  return Ok();
}

}  // namespace

json::Json ToJSON(const JSONProfile& p) {
  return json::Json{
      {"name", p.Name}, {"avatar", p.Avatar}, {"alias", p.Alias}, {"fingerprint", p.Fingerprint}};
}

// A null profile pointer becomes JSON null, not an empty object.
json::Json ToJSON(const std::shared_ptr<JSONProfile>& p) {
  return p ? ToJSON(*p) : json::Json(nullptr);
}

// "binary" comes from BinaryBytes. That is Binary when set, or else String's bytes when
// BinaryIsString, or else null. It is base64-encoded.
json::Json ToJSON(const JSONComponent& c) {
  return json::Json{{"binary", c.BinaryBytes() ? json::Json(Base64Encode(*c.BinaryBytes()))
                                               : json::Json(nullptr)},
                    {"string", c.String}};
}

Result<json::Json> ToJSON(const JSONMessage& m) {
  json::Json out = json::Json::object();
  out["name"] = m.Name;
  // Date formatting is the only step that can fail (years past 9999); the error is returned and no
  // partial object escapes.
  out["date"] = ORV_TRY(m.Date.Format());
  out["from"] = ToJSON(m.From);
  // An absent list is written as null and an empty one as [], so a reader can tell the two apart.
  if (m.To) {
    out["to"] = json::Json::array();
    for (const auto& p : *m.To) out["to"].push_back(ToJSON(p));
  } else {
    out["to"] = nullptr;
  }
  out["public"] = m.Public;
  out["self"] = m.Self;
  if (m.Components) {
    out["components"] = json::Json::object();
    for (const auto& [name, c] : *m.Components) {
      out["components"][name] = c ? ToJSON(*c) : json::Json(nullptr);
    }
  } else {
    out["components"] = nullptr;
  }
  if (m.Context) {
    out["context"] = json::Json::object();
    for (const auto& [k, v] : *m.Context) out["context"][k] = v;
  } else {
    out["context"] = nullptr;
  }
  return out;
}

Result<json::Json> ToJSON(const JSONMessageList& list) {
  json::Json out = json::Json::array();
  for (const auto& m : list.Messages) {
    // A null entry in the list stays a null element, keeping the positions of the others.
    if (!m) {
      out.push_back(nullptr);
      continue;
    }
    // One message that has no JSON form (a date past year 9999 from another
    // server) must not take the whole list with it.
    auto j = ToJSON(*m);
    if (!j) {
      log::Println("Skipping message", m->Name, "from the list:", j.error());
      continue;
    }
    out.push_back(std::move(*j));
  }
  return out;
}

void WriteJSON(json::TextWriter& w, const std::shared_ptr<JSONProfile>& p) {
  if (!p) return w.Null();
  w.BeginObject();
  w.PlainKey("name");
  w.String(p->Name);
  w.PlainKey("avatar");
  w.String(p->Avatar);
  w.PlainKey("alias");
  w.String(p->Alias);
  w.PlainKey("fingerprint");
  w.String(p->Fingerprint);
  w.EndObject();
}

void WriteJSON(json::TextWriter& w, const JSONComponent& c) {
  w.BeginObject();
  w.PlainKey("binary");
  if (const Bytes* b = c.BinaryBytes()) {
    w.Base64(*b);
  } else {
    w.Null();
  }
  w.PlainKey("string");
  w.String(c.String);
  w.EndObject();
}

Status WriteJSON(json::TextWriter& w, const JSONMessage& m) {
  // The only part that can fail, so before anything is written.
  const std::string date = ORV_TRY(m.Date.Format());
  w.BeginObject();
  w.PlainKey("name");
  w.String(m.Name);
  w.PlainKey("date");
  w.String(date);
  w.PlainKey("from");
  WriteJSON(w, m.From);
  w.PlainKey("to");
  if (m.To) {
    w.BeginArray();
    for (const auto& p : *m.To) WriteJSON(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.PlainKey("public");
  w.Bool(m.Public);
  w.PlainKey("self");
  w.Bool(m.Self);
  w.PlainKey("components");
  if (m.Components) {
    w.BeginObject();
    for (const auto& [name, c] : *m.Components) {
      w.Key(name);
      if (c) {
        WriteJSON(w, *c);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.PlainKey("context");
  if (m.Context) {
    w.BeginObject();
    for (const auto& [k, v] : *m.Context) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return Ok();
}

// Unlike the JSONMessage form, "to" here is always an array, never null. "self" is always true,
// "context" is always null, and "public" is the inverse of Alert.
Status WriteJSON(json::TextWriter& w, const SentMessageRow& m,
                 const std::shared_ptr<JSONProfile>& from,
                 const std::vector<std::shared_ptr<JSONProfile>>& to) {
  const std::string date = ORV_TRY(Time::Unix(m.Date).Format());
  w.BeginObject();
  w.PlainKey("name");
  w.String(m.Name);
  w.PlainKey("date");
  w.String(date);
  w.PlainKey("from");
  WriteJSON(w, from);
  w.PlainKey("to");
  w.BeginArray();
  for (const auto& p : to) WriteJSON(w, p);
  w.EndArray();
  w.PlainKey("public");
  w.Bool(!m.Alert);
  w.PlainKey("self");
  w.Bool(true);
  w.PlainKey("components");
  w.BeginObject();
  for (const SentMessageRow::Part& c : m.Components) {
    // A stored component's bytes are both its binary and its text form.
    w.Key(c.Name);
    w.BeginObject();
    w.PlainKey("binary");
    // The same bytes are written twice: base64 under "binary" and as text under "string".
    w.Base64(c.Data);
    w.PlainKey("string");
    w.String(c.Data);
    w.EndObject();
  }
  w.EndObject();
  w.PlainKey("context");
  w.Null();
  w.EndObject();
  return Ok();
}

namespace {

// The most a list's buffer is given before its text is known.
constexpr size_t kMostReserved = 64u << 20;

}  // namespace

// Null entries become null. A message whose date cannot be formatted is skipped, and the writer is
// left as it was before that message.
Bytes EncodeJSON(const JSONMessageList& list) {
  Bytes out;
  json::TextWriter w(out);
  w.BeginArray();
  bool reserved = false;
  for (const auto& m : list.Messages) {
    if (!m) {
      w.Null();
      continue;
    }
    const size_t before = out.size();
    // One message that has no JSON form (a date past year 9999 from another
    // server) must not take the whole list with it.
    if (Status st = WriteJSON(w, *m); !st) {
      log::Println("Skipping message", m->Name, "from the list:", st.error());
      continue;
    }
    if (!reserved) {
      // Room for as many as the first took, so that a list of like messages
      // is written into one buffer. Adding the records' sizes up first
      // would cost about what it saves: each record is read from memory
      // again.
      reserved = true;
      // Take the first written message's size, plus one byte as for a separator. For example, a
      // first message of 300 bytes in a list of 100 gives 301 × 100 + 2 = 30102 bytes reserved,
      // with the 2 covering the brackets. The amount is capped at kMostReserved (64 MiB).
      const size_t each = out.size() - before + 1;
      out.reserve(std::min(each * list.Messages.size() + 2, kMostReserved));
    }
  }
  w.EndArray();
  return out;
}

Status FromJSON(const json::Json& j, JSONProfile& p) {
  // A JSON null leaves the profile untouched rather than clearing it.
  if (j.is_null()) return Ok();
  ORV_CHECK(NeedObject(j, "a profile"));
  ORV_CHECK(json::ReadString(j, "name", p.Name));
  ORV_CHECK(json::ReadString(j, "avatar", p.Avatar));
  ORV_CHECK(json::ReadString(j, "alias", p.Alias));
  ORV_CHECK(json::ReadString(j, "fingerprint", p.Fingerprint));
  return Ok();
}

Status FromJSON(const json::Json& j, std::shared_ptr<JSONProfile>& p) {
  if (j.is_null()) {
    p.reset();
    return Ok();
  }
  // The new profile is read into a fresh object and then assigned, so on error p keeps its
  // previous value.
  auto read = std::make_shared<JSONProfile>();
  ORV_CHECK(FromJSON(j, *read));
  p = std::move(read);
  return Ok();
}

Status FromJSON(const json::Json& j, JSONComponent& c) {
  if (j.is_null()) return Ok();
  ORV_CHECK(NeedObject(j, "a component"));
  // Only a present "binary" key touches Binary. It clears BinaryIsString, so the bytes no longer
  // alias String. A null clears Binary, a string is base64-decoded, and any other type is an
  // error. An absent key leaves both fields as they were.
  if (const json::Json* b = json::Find(j, "binary")) {
    c.BinaryIsString = false;
    if (b->is_null()) {
      c.Binary.reset();
    } else if (!b->is_string()) {
      return std::unexpected(WrongType("binary", "[]byte", *b));
    } else {
      auto bytes = Base64Decode(b->get_ref<const std::string&>());
      if (!bytes) return Fail("json: illegal base64 data in field \"binary\"");
      c.Binary = std::move(*bytes);
    }
  }
  return json::ReadString(j, "string", c.String);
}

Status FromJSON(const json::Json& j, JSONMessage& m) {
  if (j.is_null()) return Ok();
  ORV_CHECK(NeedObject(j, "a message"));
  ORV_CHECK(json::ReadString(j, "name", m.Name));
  if (const json::Json* d = Present(j, "date")) {
    if (!d->is_string()) return std::unexpected(WrongType("date", "time", *d));
    // Parsed as RFC 3339; a malformed date fails the whole read.
    m.Date = ORV_TRY(ParseRFC3339(d->get_ref<const std::string&>()));
  }
  if (const json::Json* f = json::Find(j, "from")) ORV_CHECK(FromJSON(*f, m.From));
  // Each array item may be null and is kept as a null profile pointer; ToModel and ToDispatch
  // later refuse such entries.
  if (const json::Json* to = json::Find(j, "to")) {
    if (to->is_null()) {
      m.To.reset();
    } else if (!to->is_array()) {
      return std::unexpected(WrongType("to", "list of profiles", *to));
    } else {
      std::vector<std::shared_ptr<JSONProfile>> list;
      for (const auto& item : *to) {
        std::shared_ptr<JSONProfile> p;
        ORV_CHECK(FromJSON(item, p));
        list.push_back(std::move(p));
      }
      m.To = std::move(list);
    }
  }
  ORV_CHECK(json::ReadBool(j, "public", m.Public));
  ORV_CHECK(json::ReadBool(j, "self", m.Self));
  if (const json::Json* cs = json::Find(j, "components")) {
    if (cs->is_null()) {
      m.Components.reset();
    } else if (!cs->is_object()) {
      return std::unexpected(WrongType("components", "map of components", *cs));
    } else {
      // Merges into an existing map: keys in the JSON replace entries, and other entries stay. A
      // null value is stored as a null component pointer.
      if (!m.Components) m.Components.emplace();
      for (auto it = cs->begin(); it != cs->end(); ++it) {
        std::shared_ptr<JSONComponent> c;
        if (!it.value().is_null()) {
          c = std::make_shared<JSONComponent>();
          ORV_CHECK(FromJSON(it.value(), *c));
        }
        (*m.Components)[it.key()] = std::move(c);
      }
    }
  }
  if (const json::Json* ctx = json::Find(j, "context")) {
    if (ctx->is_null()) {
      m.Context.reset();
    } else if (!ctx->is_object()) {
      return std::unexpected(WrongType("context", "map of texts", *ctx));
    } else {
      if (!m.Context) m.Context.emplace();
      for (auto it = ctx->begin(); it != ctx->end(); ++it) {
        // A null context value is stored as an empty string rather than refused.
        if (it.value().is_null()) {
          (*m.Context)[it.key()] = "";
        } else if (!it.value().is_string()) {
          return std::unexpected(WrongType("context", "string", it.value()));
        } else {
          (*m.Context)[it.key()] = it.value().get<std::string>();
        }
      }
    }
  }
  return Ok();
}

Result<std::pair<Message, std::vector<Component>>> JSONMessage::ToModel(
    const tarnpost::identity::Identity& sender) const {
  Message row;
  row.Name = Name;
  if (To) {
    // Aliases are joined by commas in order; for example, recipients "ann" and "bo" give To
    // "ann,bo". Any null recipient aborts the conversion.
    for (size_t i = 0; i < To->size(); ++i) {
      if (!(*To)[i]) return Fail("The message has an empty recipient.");
      if (i > 0) row.To += ",";
      row.To += (*To)[i]->Alias;
    }
  }
  // With no sender address, From is stored as an empty string.
  row.From = sender.Address ? sender.Address->String() : "";
  row.Alert = !Public;
  row.Incoming = false;
  row.Date = Date.seconds;
  std::vector<Component> components;
  if (Components) {
    for (const auto& [name, c] : *Components) {
      if (!c) return Fail("The message has an empty component " + name + ".");
      Component part;
      part.Name = name;
      // Non-empty binary bytes win. Otherwise the text's bytes are stored, so an empty "binary"
      // falls back to "string".
      part.Data =
          c->BinaryBytes() && !c->BinaryBytes()->empty() ? *c->BinaryBytes() : Bytes(c->String);
      components.push_back(std::move(part));
    }
  }
  return std::pair{std::move(row), std::move(components)};
}

Result<std::pair<tarnpost::message::Mail, std::vector<tarnpost::identity::AddressPtr>>>
JSONMessage::ToDispatch(const std::shared_ptr<const tarnpost::identity::Identity>& sender) const {
  // All null checks come before the lookups, so a malformed message costs no network work.
  if (!sender || !sender->Address) return Fail("The message has no sender.");
  if (To) {
    for (const auto& p : *To) {
      if (!p) return Fail("The message has an empty recipient.");
    }
  }
  if (Components) {
    for (const auto& [name, c] : *Components) {
      if (!c) return Fail("The message has an empty component " + name + ".");
    }
  }
  // The lookup router is a fresh client with the sender as origin. Each alias is resolved by
  // "MAIL" in order, and the first failing lookup's error is returned.
  router::Router lookups;
  lookups.Origin = sender;
  std::vector<tarnpost::identity::AddressPtr> recipients;
  if (To) {
    for (const auto& p : *To) recipients.push_back(ORV_TRY(lookups.LookupAlias(p->Alias, "MAIL")));
  }
  tarnpost::message::Mail mail =
      tarnpost::message::CreateMail(sender->Address, Date.seconds, Name, recipients);
  if (Components) {
    for (const auto& [name, c] : *Components)
      mail.Components.AddComponent({name, Bytes(c->String)});
  }
  return std::pair{std::move(mail), std::move(recipients)};
}

bool NewerFirst(const std::shared_ptr<JSONMessage>& a, const std::shared_ptr<JSONMessage>& b) {
  // A present message sorts before a missing one, and two missing ones are equal.
  if (!a || !b) return a && !b;  // missing messages sort last
  // Strictly newer only, so messages with equal dates compare equal.
  return a->Date.After(b->Date);
}

bool JSONMessageList::Less(size_t i, size_t j) const { return NewerFirst(Messages[i], Messages[j]); }

void JSONMessageList::Sort() {
  // Sorts a permutation of indices with stable_sort through Less, then rebuilds the vector;
  // messages with equal dates keep their original relative order.
  std::vector<size_t> order(Messages.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](size_t i, size_t j) { return Less(i, j); });
  std::vector<std::shared_ptr<JSONMessage>> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(Messages[i]);
  Messages = std::move(sorted);
}

}  // namespace orvella::models
