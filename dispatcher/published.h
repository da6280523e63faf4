// Published messages: what an author stores under a name (orvella_message
// rows of kPublic and kPrivate), lists for itself, updates, and what the
// readers it names may fetch. Each write is counted against the author's
// account in the transaction that stores it (Accounts::Charge).
//
// Publishing a name again adds a row; the newest row of a name is what
// holds from then on, for readers and for updates alike.
//
// Safe for use from many threads: no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/registry.h"
#include "dispatcher/accounts.h"
#include "dispatcher/schema.h"
#include "lib/base/result.h"
#include "tarnpost/message/layers.h"

namespace orvella::dispatcher {

class Published {
 public:
  using EncryptedMessage = tarnpost::message::EncryptedMessage;

  // Over the store's mapping and its accounts.
  Published(const db::Registry& map, const Accounts& accounts) : map_(map), accounts_(accounts) {}

  // A message of an author is counted against the author's account, in the
  // transaction that stores it; one without author is nobody's.
  Status SaveMessage(const std::string& name, const std::vector<std::string>& to,
                     const std::string& author, const EncryptedMessage& message,
                     int64_t type) const;
  // The author's messages received after since, newest first.
  Result<std::vector<Message>> GetOutgoingMessagesFor(uint64_t since,
                                                      const std::string& author) const;
  // The author's public messages after since that the reader may read.
  Result<std::vector<Message>> GetOutgoingPublicMessagesFor(uint64_t since,
                                                            const std::string& author,
                                                            const std::string& reader) const;
  // The newest of the author's messages of that name (that the reader may
  // read); not found when there is none.
  Result<Message> GetOutgoingMessageWithName(const std::string& name, const std::string& author,
                                             const std::string& reader) const;
  Result<Message> GetAnyMessageWithName(const std::string& name, const std::string& author) const;
  // Replaces the Data of the author's newest message of that name; what it
  // grows or shrinks by is counted in the same transaction.
  Status UpdateMessage(const std::string& name, const std::string& author,
                       const EncryptedMessage& message) const;

 private:
  const db::Registry& map_;
  const Accounts& accounts_;
};

}  // namespace orvella::dispatcher
