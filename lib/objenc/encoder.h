// Writes values as a stream of messages: each defined type's definition the
// first time the type is used, then the value.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "lib/objenc/type.h"
#include "lib/objenc/value.h"

namespace orvella::objenc {

class Encoder {
 public:
  explicit Encoder(Writer& out) : out_(out) {}

  // Writes the definitions this stream has not carried yet, numbered from 65
  // in order of first use, then the value, in one write. Fails without
  // writing when the value does not fit the type.
  Status Encode(const TypePtr& type, const Value& value);

 private:
  Writer& out_;
  std::unordered_map<const Type*, int64_t> ids_;
  std::vector<TypePtr> defined_;  // keeps the keys of ids_ alive
  int64_t next_id_ = 65;
};

// One value with its own definitions, as a fresh encoder writes it.
Result<Bytes> EncodeToBytes(const TypePtr& type, const Value& value);

}  // namespace orvella::objenc
