// For tests: ZIP archives built in memory, with the entry kinds an archive
// from outside may hold.
#pragma once

#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella::updater::testing {

struct ZipEntry {
  std::string name;      // a trailing "/" makes a directory entry
  Bytes content;         // for a symbolic link: its target
  unsigned mode = 0644;  // Unix permission bits
  bool symlink = false;
};

Result<Bytes> MakeZip(const std::vector<ZipEntry>& entries);

// n bytes that do not compress, so that an entry's data lies in the archive
// as it is.
Bytes Incompressible(size_t n);

// Changes a byte in the middle of the named entry's data (an entry of at
// least a few KiB from Incompressible): reading it fails its CRC check.
void DamageEntry(Bytes& zip, const std::string& name);

}  // namespace orvella::updater::testing
