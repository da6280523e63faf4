/*
 * Helpers for building ZIP archives in tests. MakeZip writes the archive with libzip to a
 * temporary file, reads it back into memory and unlinks the file on every path. Incompressible
 * makes repeatable bytes that do not compress, and DamageEntry flips one byte in a named entry's
 * data.
 */
#include "testing/zip_archives.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>

namespace orvella::updater::testing {

Result<Bytes> MakeZip(const std::vector<ZipEntry>& entries) {
  char path[] = "/tmp/orvella-zip-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Fail("mkstemp failed");
  ::close(fd);
  int err = 0;
  zip_t* za = zip_open(path, ZIP_TRUNCATE, &err);
  if (!za) {
    ::unlink(path);
    return Fail("zip_open failed");
  }
  for (const auto& e : entries) {
    zip_int64_t idx;
    // A trailing slash makes a directory entry unless the entry is a symlink, whose content is its
    // target.
    if (e.name.ends_with('/') && !e.symlink) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
      // zip_file_add takes ownership of the source only when it succeeds, so the source is freed
      // here only on failure.
      if (idx < 0 && src) zip_source_free(src);
    }
    if (idx < 0) {
      std::string why = zip_strerror(za);
      zip_discard(za);
      ::unlink(path);
      return Fail("zip add " + e.name + ": " + why);
    }
    // Unix file type and permission bits go in the high 16 bits of the external attributes; a 0755
    // directory gives (040000|0755)<<16.
    mode_t kind = e.symlink ? S_IFLNK : e.name.ends_with('/') ? S_IFDIR : S_IFREG;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(kind | e.mode) << 16);
  }
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    ::unlink(path);
    return Fail("zip close: " + why);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  ::unlink(path);
  return s.str();
}

Bytes Incompressible(size_t n) {
  Bytes out(n, '\0');
  // The fixed seed gives the same bytes on every call.
  uint32_t x = 2463534242u;  // xorshift32
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

void DamageEntry(Bytes& zip, const std::string& name) {
  // The first occurrence of the name is its local header; its data follows.
  size_t at = zip.find(name);
  if (at == Bytes::npos || at + name.size() + 2048 >= zip.size()) return;
  zip[at + name.size() + 2048] ^= 0x55;
}

}  // namespace orvella::updater::testing
