// For tests: a real S3-compatible server (s3rver) on a free loopback port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "testing/child_process.h"

namespace orvella::s3::testing {

// The s3rver program: $ORVELLA_TOOLS, else <repo>/.tools.
std::string S3rverProgram();

// s3rver on 127.0.0.1 with its data in a fresh directory and the given
// buckets made at start. It checks the access key, not the signature.
class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  static Result<std::unique_ptr<S3rver>> Start(const std::vector<std::string>& buckets);
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  // Where the objects are kept.
  const std::filesystem::path& DataDir() const { return dir_.path(); }

 private:
  S3rver() = default;
  TempDir dir_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

}  // namespace orvella::s3::testing
