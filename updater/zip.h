// ZIP extraction for the self-update and for plugin installation. Every
// entry is checked before anything is written: a name that is absolute,
// climbs out with "..", or holds a backslash refuses the whole archive. No
// entry ever becomes a link: a symbolic-link entry is either written as a
// plain file that holds the link's target text or refuses the archive, as
// the caller asks. Each file is created afresh, so nothing already at its
// path (a link included) can redirect the write.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella::updater {

// A source that can be read at any offset (an open file, bytes in memory).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at offset; 0 only at the end.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
};

// pread on a descriptor it does not own.
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;

 private:
  int fd_;
};

class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(BytesView data) : data_(data) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;

 private:
  BytesView data_;
};

struct ExtractOptions {
  // Give files the execute bits when their entry has one (as the macOS unpacker
  // keeps modes): the update bundle's programs must stay runnable.
  bool keep_executable = false;
  // What the entries may unpack to in all: a small archive can expand to
  // far more than any disk holds.
  int64_t max_bytes = int64_t{4} << 30;
  // Write a symbolic-link entry as a plain file holding its target text
  // (GitHub's archive of a repository holds the repository's links as such
  // entries). Off, such an entry refuses the archive: an update bundle never
  // holds one, since its signature cannot list a link.
  bool links_as_files = false;
};

// Unpacks the archive into dest and returns the name of its first entry
// (also when that entry is skipped). Entries whose names begin with
// "__MACOSX" are skipped. Entry times and modes are not applied.
Result<std::string> ExtractZip(ReaderAt& reader, int64_t size, const std::string& dest,
                               const ExtractOptions& options = {});

}  // namespace orvella::updater
