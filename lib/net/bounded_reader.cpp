#include "lib/net/bounded_reader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace orvella::net {

BoundedReader::BoundedReader(Conn& conn, TimePoint until, uint64_t max_bytes,
                             std::chrono::milliseconds per_read)
    : conn_(conn), until_(until), max_bytes_(max_bytes), allowed_(max_bytes), per_read_(per_read) {}

void BoundedReader::Allow(uint64_t n) {
  allowed_ = std::min(n, max_bytes_ - std::min(consumed_, max_bytes_));
}

Result<size_t> BoundedReader::Read(std::span<char> buf) {
  if (buf.empty()) return static_cast<size_t>(0);
  if (allowed_ == 0) {
    exceeded_ = true;
    return Fail("read tcp " + conn_.RemoteAddress() + ": the server sent more than allowed");
  }
  // Wait for bytes only as long as the deadline leaves; poll rather than the
  // socket's own time-out, which stays the per-read limit.
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      expired_ = true;
      return Fail(Error::Timeout("read tcp " + conn_.RemoteAddress() + ": deadline exceeded"));
    }
    const bool deadline_first = per_read_.count() <= 0 || left <= per_read_;
    pollfd p{conn_.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>((deadline_first ? left : per_read_).count()));
    if (r > 0) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;              // the read reports the failure
    if (deadline_first) continue;  // the check above ends it
    return Fail(Error::Timeout("read tcp " + conn_.RemoteAddress() + ": i/o timeout"));
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), allowed_));
  size_t got = ORV_TRY(conn_.Read(buf.first(want)));
  consumed_ += got;
  allowed_ -= got;
  return got;
}

}  // namespace orvella::net
