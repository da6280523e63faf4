/*
 * Looks up request headers by case-insensitive name and copies an open file to a Writer, the
 * default path of ResponseWriter::WriteFile.
 */
#include "lib/http/request.h"

#include <unistd.h>

#include <cerrno>

namespace orvella::http {

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool ServerRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

// Reads in 64 KiB pieces from the file's current offset until read returns 0. An interrupted read
// is retried, and any other read error names the file.
Status ResponseWriter::CopyFile(int fd, std::string_view name, Writer& sink) {
  static constexpr size_t kChunk = 64 * 1024;
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read " + std::string(name), errno));
    if (n == 0) return Ok();
    // Each piece is written before the next read; a sink failure ends the copy.
    ORV_CHECK(sink.Write(BytesView(buf, static_cast<size_t>(n))));
  }
}

}  // namespace orvella::http
