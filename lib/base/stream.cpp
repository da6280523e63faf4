/*
 * Implements the stream helpers and the memory and descriptor streams. ReadFull calls Reader::Read
 * until the span is full, ReadExactly sizes a buffer for it, and ReadAll appends chunks until a
 * zero-byte read. FdStream retries reads and writes interrupted by a signal and turns other errno
 * values into an Error through SystemError, which maps a few codes to error kinds.
 */
#include "lib/base/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvella {

Status ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    // A zero-byte read means the stream ended, and whether any byte came first picks the error:
    // asking for 4 bytes and getting 0 gives end-of-data, while getting 2 gives an unexpected end.
    if (*n == 0) return Fail(got == 0 ? Error::EndOfData() : Error::UnexpectedEnd());
    got += *n;
  }
  return Ok();
}

Result<Bytes> ReadExactly(Reader& r, size_t n) {
  Bytes out(n, '\0');
  ORV_CHECK(ReadFull(r, std::span<char>(out.data(), out.size())));
  return out;
}

Result<Bytes> ReadAll(Reader& r) {
  Bytes out;
  char buf[64 * 1024];
  while (true) {
    auto n = ORV_TRY(r.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<size_t> MemoryReader::Read(std::span<char> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; once the data is used up, n is
  // 0, which reports the end of the stream.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

FdStream::~FdStream() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdStream::Read(std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SystemError("read", errno));
  }
}

Status FdStream::Write(BytesView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Error SystemError(const std::string& what, int err) {
  std::string text = what + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
      return Error::NotFound(std::move(text));
    case ETIMEDOUT:
    case EAGAIN:
      return Error::Timeout(std::move(text));
    case EPIPE:
    case ECONNRESET:
      return Error::Closed(std::move(text));
    default:
      return Error::Text(std::move(text));
  }
}

}  // namespace orvella
