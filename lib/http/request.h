// The small request and response types our HTTP server hands its handler;
// the server behind them stays out of their sight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/stream.h"

namespace orvella::http {

// Header fields in the order they came or were added, names as written.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;
  std::string target;     // the request-target as received
  std::string path;       // its path, percent-decoded
  std::string raw_query;  // after "?", undecoded
  std::string host;       // the Host header
  HeaderPairs headers;
  Bytes body;
  std::string remote_addr;

  // The first value of a header, names compared without regard to case.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Answers one request. Headers added after the status is given are ignored;
// writing body bytes before giving a status gives 200. When nothing at all is
// written the answer is 200 with an empty body.
class ResponseWriter : public Writer {
 public:
  // Adds a value beside any present under the same name.
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual bool HasHeader(std::string_view name) const = 0;
  virtual void WriteHeader(int code) = 0;
  Status Write(BytesView body) override = 0;
  // Writes the rest of an open file as body bytes, as Write would; a server
  // may send them from the file without copying. name: the file's, for
  // errors. size: what the rest held when the caller measured it (-1: not
  // known); with the length given, a file no longer than that is answered
  // with just the given bytes, whatever it has grown to since.
  virtual Status WriteFile(int fd, std::string_view name, int64_t size = -1) {
    (void)size;
    return CopyFile(fd, name, *this);
  }

  // Copies the rest of an open file to sink; fails with the read's error
  // ("read <name>: ...") or the sink's.
  static Status CopyFile(int fd, std::string_view name, Writer& sink);
};

}  // namespace orvella::http
