// For the protocol server benchmarks: the server's, a requester's and an
// author's identities, and one stored 1 KiB mail from the author to the
// requester, made once per process.
#pragma once

#include <memory>
#include <stdexcept>

#include "lib/base/bytes.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/mail.h"

namespace bench {

inline std::shared_ptr<const tarnpost::identity::Identity> MakeIdentity() {
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) throw std::runtime_error(id.error().text);
  return *id;
}

struct Keys {
  std::shared_ptr<const tarnpost::identity::Identity> server = MakeIdentity();
  std::shared_ptr<const tarnpost::identity::Identity> requester = MakeIdentity();
  std::shared_ptr<const tarnpost::identity::Identity> author = MakeIdentity();
  tarnpost::message::EncryptedMessage stored;  // the mail "note", signed and encrypted
  orvella::Bytes stored_payload;               // as it goes on the wire
};

inline Keys& K() {
  static Keys k = [] {
    namespace message = tarnpost::message;
    Keys k;
    message::Mail mail =
        message::CreateMail(k.author->Address, message::UnixNow(), "note", {k.requester->Address});
    mail.Components.AddComponent({"body", orvella::Bytes(1024, 'm')});
    auto encrypted =
        message::SignMessage(mail, *k.author)->EncryptWithKey(k.requester->Address)->ToBytes();
    k.stored = *message::CreateEncryptedMessageFromBytes(*encrypted);
    k.stored_payload = *k.stored.ToBytes();
    return k;
  }();
  return k;
}

}  // namespace bench
