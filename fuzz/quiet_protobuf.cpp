// Silences libprotobuf's log lines (invalid UTF-8 in a string field and the
// like): fuzzed records cause them by the million, and decoding reports the
// failure anyway.
#include <google/protobuf/stubs/logging.h>

namespace {

const bool quiet = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

}  // namespace
