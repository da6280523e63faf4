// Mail ("MAI"): a named message made of named byte-string components.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tarnpost/message/message.h"

namespace tarnpost::message {

struct Component {
  std::string Name;
  Bytes Data;

  const std::string& Key() const { return Name; }
  const Bytes& Value() const { return Data; }
  std::string String() const { return Data; }
};

// Components by name; a name occurs at most once.
class ComponentList {
 public:
  // Stores c under its name, replacing a component of the same name.
  void AddComponent(Component c);
  bool HasComponent(const std::string& name) const;
  // The component, or an empty one when absent.
  Component GetComponent(const std::string& name) const;
  // The component's data as text, or empty text when absent.
  std::string GetStringComponent(const std::string& name) const;
  std::vector<Component> ToArray() const;
  size_t size() const { return components_.size(); }
  std::map<std::string, Component>::const_iterator begin() const { return components_.begin(); }
  std::map<std::string, Component>::const_iterator end() const { return components_.end(); }

 private:
  std::map<std::string, Component> components_;
};

class Mail : public Message {
 public:
  Mail() = default;
  explicit Mail(message::Header header) : header_(std::move(header)) {}

  std::string Name;
  ComponentList Components;

  const message::Header& Header() const override { return header_; }
  // Aborts the running task (orvella::TaskAbort) if the record cannot be encoded.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "MAI"; }

 private:
  message::Header header_;
};

// A mail from sender to recipients stamped with time (Unix seconds), no components.
Mail CreateMail(const AddressPtr& from, int64_t time, std::string name, std::vector<AddressPtr> to);
// A received mail: body bytes and the header they came with. Of two
// components with the same name the later one is kept.
Result<Mail> CreateMailFromBytes(BytesView body, const message::Header& header);

}  // namespace tarnpost::message
