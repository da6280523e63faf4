// Byte sequences that are no readable frame, for the tests of every server
// that reads frames from outside: each must be answered with the read error
// (or closed) and leave the server serving.
#pragma once

#include <string>
#include <vector>

#include "lib/base/bytes.h"

namespace tarnpost::wire::testing {

struct BadFrame {
  const char* what;
  orvella::Bytes raw;
};

inline const std::vector<BadFrame>& BadFrames() {
  using orvella::Bytes;
  static const std::vector<BadFrame> frames = {
      {"nothing", Bytes()},
      {"garbage", Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"text", Bytes("GET / HTTP/1.0\r\n\r\n")},
      {"wrong magic", Bytes("XY\x00\x00\x00\x05hello", 11)},
      {"short header", Bytes("TP\x00", 3)},
      {"length 0", Bytes("TP\x00\x00\x00\x00", 6)},
      {"negative length", Bytes("TP\xff\xff\xff\xfe", 6)},
      {"most negative length", Bytes("TP\x80\x00\x00\x00", 6)},
      {"huge length", Bytes("TP\x7f\xff\xff\xff", 6)},
      {"truncated payload", Bytes("TP\x00\x00\x01\x00short", 11)},
      {"payload that is no message", Bytes("TP\x00\x00\x00\x04\xff\xff\xff\xff", 10)},
  };
  return frames;
}

}  // namespace tarnpost::wire::testing
