// Fuzzes the rewriting of ":name" parameters into PostgreSQL's "$n".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/sql/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto got = orvella::sql::RewriteNamedParameters(query);
  if (!got) return 0;
  // Every parameter has a name, and each ":name" (two bytes at least) turns
  // into a "$n" of a few digits: the text grows by a bounded amount.
  for (const std::string& name : got->names) {
    if (name.empty()) __builtin_trap();
  }
  if (got->text.size() > size + 8 * (size / 2 + 1)) __builtin_trap();
  return 0;
}
