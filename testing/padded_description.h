// A stranger's alert made larger than its sender needs: a message
// description whose record carries `padding` bytes more in a field that no
// reader knows, as anyone may pad an alert up to the server's frame bound.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "tarnpost/message/message.h"
#include "tarnpost/server/records.h"

namespace orvella::testing {

class PaddedDescription : public tarnpost::message::Message {
 public:
  PaddedDescription(tarnpost::server::MessageDescription mde, size_t padding)
      : mde_(std::move(mde)), padding_(padding) {}
  const tarnpost::message::Header& Header() const override { return mde_.Header(); }
  Result<Bytes> ToBytes() const override {
    Bytes body = ORV_TRY(mde_.ToBytes());
    if (padding_ == 0) return body;
    // Field 15, length-delimited: tag, varint length, bytes.
    body.push_back(static_cast<char>((15 << 3) | 2));
    size_t n = padding_;
    while (n >= 0x80) {
      body.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    body.push_back(static_cast<char>(n));
    body.append(padding_, 'p');
    return body;
  }
  std::string Type() const override { return "MDE"; }

 private:
  tarnpost::server::MessageDescription mde_;
  size_t padding_;
};

}  // namespace orvella::testing
