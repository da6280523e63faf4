// The message and profile records exchanged with the browser.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/rfc3339.h"
#include "app/models/sent.h"
#include "lib/base/bytes.h"
#include "lib/json/json.h"
#include "lib/json/writer.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/mail.h"

namespace orvella::models {

struct Message;
struct Component;

struct JSONProfile {
  std::string Name;
  std::string Avatar;
  std::string Alias;
  std::string Fingerprint;
};

struct JSONComponent {
  std::optional<Bytes> Binary;  // null when absent
  std::string String;
  // Binary is String's bytes, kept once (a received component is both).
  bool BinaryIsString = false;

  // The bytes "binary" stands for; null when absent.
  const Bytes* BinaryBytes() const {
    return Binary ? &*Binary : BinaryIsString ? &String : nullptr;
  }
  // A component whose binary and text forms are the same bytes.
  static JSONComponent Received(Bytes data) { return {std::nullopt, std::move(data), true}; }
};

struct JSONMessage {
  std::string Name;
  Time Date;
  std::shared_ptr<JSONProfile> From;
  std::optional<std::vector<std::shared_ptr<JSONProfile>>> To;
  bool Public = false;
  bool Self = false;
  std::optional<std::map<std::string, std::shared_ptr<JSONComponent>>> Components;
  std::optional<std::map<std::string, std::string>> Context;

  // The row of a message the sender sends now, and its component rows (their
  // message reference is for the caller to set once the row is inserted). A
  // null recipient or component is refused.
  Result<std::pair<models::Message, std::vector<models::Component>>> ToModel(
      const tarnpost::identity::Identity& sender) const;

  // The mail to send and its recipients' addresses, each alias looked up
  // ("MAIL") through a client router whose origin is the sender. Components
  // travel as their text. A null recipient or component is refused before
  // anything is looked up.
  Result<std::pair<tarnpost::message::Mail, std::vector<tarnpost::identity::AddressPtr>>>
  ToDispatch(const std::shared_ptr<const tarnpost::identity::Identity>& sender) const;
};

// The order of a message list: a newer before b; missing messages last.
bool NewerFirst(const std::shared_ptr<JSONMessage>& a, const std::shared_ptr<JSONMessage>& b);

// Newest first.
struct JSONMessageList {
  std::vector<std::shared_ptr<JSONMessage>> Messages;

  size_t Len() const { return Messages.size(); }
  // Message i is newer than message j.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(Messages[i], Messages[j]); }
  void Sort();
};

// JSON forms: keys in field order, maps sorted by key, absent lists and maps
// null. Reading matches keys without regard to case and ignores unknown keys.
json::Json ToJSON(const JSONProfile& p);
json::Json ToJSON(const std::shared_ptr<JSONProfile>& p);
json::Json ToJSON(const JSONComponent& c);
Result<json::Json> ToJSON(const JSONMessage& m);
// A message of the list without a JSON form is left out, with a line.
Result<json::Json> ToJSON(const JSONMessageList& list);

// The same texts written straight into a buffer (Dump of the forms above,
// byte for byte), for replies too large to build as a tree first.
void WriteJSON(json::TextWriter& w, const std::shared_ptr<JSONProfile>& p);
void WriteJSON(json::TextWriter& w, const JSONComponent& c);
// Writes nothing when the message has no JSON form.
Status WriteJSON(json::TextWriter& w, const JSONMessage& m);
// The list's text; a message without a JSON form is left out, with a line.
Bytes EncodeJSON(const JSONMessageList& list);
// A sent message as its rows hold it, written as WriteJSON writes the
// message made of it for the list: from the sender's profile, to the
// recipients', public unless it is an alert, the user's own, no context.
// Writes nothing when its date has no JSON form.
Status WriteJSON(json::TextWriter& w, const SentMessageRow& m,
                 const std::shared_ptr<JSONProfile>& from,
                 const std::vector<std::shared_ptr<JSONProfile>>& to);

Status FromJSON(const json::Json& j, JSONProfile& p);
Status FromJSON(const json::Json& j, std::shared_ptr<JSONProfile>& p);
Status FromJSON(const json::Json& j, JSONComponent& c);
Status FromJSON(const json::Json& j, JSONMessage& m);

}  // namespace orvella::models
