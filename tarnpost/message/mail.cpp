/*
 * Builds and reads "MAI" mail messages. A ComponentList keeps components in a std::map keyed by
 * name, so a later component with the same name replaces the earlier one, and iteration runs in
 * name order. ToBytes copies each component and the mail's name into a wire::Mail record and
 * marshals it. CreateMailFromBytes unmarshals such a record and attaches the header the body
 * arrived with.
 */
#include "tarnpost/message/mail.h"

#include "tarnpost/wire/frame.h"

namespace tarnpost::message {

void ComponentList::AddComponent(Component c) {
  // The name is copied first so the key does not depend on c, which is moved into the map on the
  // next line.
  std::string name = c.Name;
  components_.insert_or_assign(std::move(name), std::move(c));
}

bool ComponentList::HasComponent(const std::string& name) const {
  return components_.contains(name);
}

Component ComponentList::GetComponent(const std::string& name) const {
  auto it = components_.find(name);
  // A default Component, with empty name and data, stands for "absent". Only HasComponent tells it
  // apart from a stored component that is empty.
  return it == components_.end() ? Component{} : it->second;
}

std::string ComponentList::GetStringComponent(const std::string& name) const {
  auto it = components_.find(name);
  return it == components_.end() ? std::string() : it->second.Data;
}

std::vector<Component> ComponentList::ToArray() const {
  std::vector<Component> out;
  out.reserve(components_.size());
  // Copies come out in map order, sorted by name, not in the order they were added.
  for (const auto& [name, c] : components_) out.push_back(c);
  return out;
}

Result<Bytes> Mail::ToBytes() const {
  wire::Mail record;
  // The record's type field carries the component name, and components are written in name order.
  for (const auto& [name, c] : Components) {
    wire::Mail_Component* rc = record.add_components();
    rc->set_type(c.Name);
    rc->set_data(c.Data);
  }
  record.set_name(Name);
  auto bytes = wire::Marshal(record);
  // A marshal failure throws rather than returning an error, so this Result never holds an error
  // produced here.
  if (!bytes) throw orvella::TaskAbort("Can't marshal mail bytes.");
  return bytes;
}

Mail CreateMail(const AddressPtr& from, int64_t time, std::string name,
                std::vector<AddressPtr> to) {
  message::Header header = CreateHeader(from, std::move(to));
  // CreateHeader stamps the current time, and this replaces it with the caller's time.
  header.Timestamp = time;
  Mail mail(std::move(header));
  mail.Name = std::move(name);
  return mail;
}

Result<Mail> CreateMailFromBytes(BytesView body, const message::Header& header) {
  wire::Mail record;
  // A body that fails to unmarshal makes the result an error, as the BadBytes test expects.
  ORV_CHECK(wire::Unmarshal(body, record));
  Mail mail(header);
  mail.Name = record.name();
  // Type and data are moved out of the record, which is discarded afterwards. AddComponent's
  // replace rule keeps the later of two components with the same name.
  for (wire::Mail_Component& c : *record.mutable_components()) {
    mail.Components.AddComponent(
        Component{std::move(*c.mutable_type()), std::move(*c.mutable_data())});
  }
  return mail;
}

}  // namespace tarnpost::message
