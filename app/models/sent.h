// The messages one identity sent, read with their components in one select
// and handed over one at a time: listing them holds one message's record,
// however many there are (what the caller makes of them is its own).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::models {

// A sent message as its rows hold it. The texts point into the reader's
// buffers and last until the callback returns.
struct SentMessageRow {
  struct Part {
    std::string_view Name;
    std::string_view Data;
  };
  int64_t Id = 0;
  std::string_view Name;
  std::string_view To;  // the recipients' aliases joined by ","
  bool Alert = false;
  int64_t Date = 0;  // Unix seconds
  // Sorted by name, one for each name: of several with one name, the one
  // stored last.
  std::span<const Part> Components;
};

// Hands the messages sent by `from` to fn, newest first and those of one
// date in the order they were stored; stops at fn's first error. A cell
// that does not read as its field's type fails the whole walk, as reading
// the rows into Message and Component records does.
Status ForEachSentMessage(sql::Executor& ex, std::string_view from,
                          const std::function<Status(const SentMessageRow&)>& fn);

// The select ForEachSentMessage runs, with its parameter ":from".
std::string_view SentMessagesQuery();

// How many messages `from` has sent, and their lists of recipients, each
// once: what has to be known (and looked up) before their rows are read.
struct SentSummary {
  size_t Count = 0;
  std::vector<std::string> Recipients;  // the messages' To texts, the empty one left out
};
Result<SentSummary> SummarizeSentMessages(sql::Executor& ex, std::string_view from);

}  // namespace orvella::models
