// Byte streams: sockets, files and in-memory buffers all implement Reader and
// Writer, so that frames and records are read from either.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the stream has ended.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(BytesView data) = 0;
};

// Fills buf completely. Fails with the plain end-of-data condition when the
// stream ends before the first byte, with the unexpected-end condition when it
// ends after some; other read failures pass through unchanged.
Status ReadFull(Reader& r, std::span<char> buf);
// Reads exactly n bytes into a new byte string, with ReadFull's conditions.
// The caller bounds n.
Result<Bytes> ReadExactly(Reader& r, size_t n);
// Reads to the end of the stream.
Result<Bytes> ReadAll(Reader& r);

// Reads from a byte string it does not own.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(BytesView data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }
  // Rewinds to the start, for callers that read a source more than once.
  void Rewind() { pos_ = 0; }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// Appends everything written to a byte string.
class StringWriter : public Writer {
 public:
  Status Write(BytesView data) override {
    out_.append(data);
    return Ok();
  }
  const Bytes& data() const { return out_; }
  Bytes& data() { return out_; }

 private:
  Bytes out_;
};

// A file descriptor as a stream (files, pipes). Owns the descriptor when asked.
class FdStream : public Reader, public Writer {
 public:
  FdStream(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  Result<size_t> Read(std::span<char> buf) override;
  Status Write(BytesView data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// The operating system's error text for errno values ("open foo: No such file
// or directory"), with its kind: ENOENT is not found, ETIMEDOUT and EAGAIN a
// time-out, EPIPE and ECONNRESET closed.
Error SystemError(const std::string& what, int err);

}  // namespace orvella
