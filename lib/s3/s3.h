// A small client for S3-compatible object stores: streamed put with a
// length, streamed get, delete. Requests are signed by libcurl (SigV4) and
// addressed path-style ("<endpoint>/<bucket>/<key>"), so that any
// S3-compatible server on any host name serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/environment.h"
#include "lib/base/result.h"
#include "lib/base/stream.h"

namespace orvella::s3 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty when none
};

inline constexpr const char* kDefaultEndpoint = "https://s3.amazonaws.com";
inline constexpr const char* kNoAccessKey =
    "AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment";

// The credentials as env holds them: the access key from AWS_ACCESS_KEY_ID,
// else AWS_ACCESS_KEY; the secret from AWS_SECRET_ACCESS_KEY, else
// AWS_SECRET_KEY; a token from AWS_SECURITY_TOKEN when set.
Result<Credentials> CredentialsFromEnvironment(const Environment& env);

// AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else AWS's own endpoint.
std::string EndpointFromEnvironment(const Environment& env);

// An object store as a program's environment names it; a program reads it
// once at start-up.
struct Settings {
  std::string endpoint = kDefaultEndpoint;
  Result<Credentials> credentials = Fail(kNoAccessKey);  // or why there are none
};
Settings SettingsFromEnvironment(const Environment& env);

// The body of a stored object, read as it arrives.
class ObjectReader : public Reader {
 public:
  // Ends the transfer; later reads report the end of the stream.
  virtual void Close() = 0;
};

class Store {
 public:
  Store(std::string endpoint, std::string region, Credentials credentials);

  // Limit on each whole request; zero waits as long as the server takes.
  // Tests set one so that a fault fails instead of hanging.
  std::chrono::milliseconds timeout{0};

  // Streams exactly length bytes of body into bucket/key. A body that ends
  // early, or fails, fails the upload and leaves nothing stored: the request
  // is finished with zero bytes and the object deleted once the store has
  // answered (with more than 64 MiB still to send, the request is cut off
  // instead, which a conforming store discards).
  Status Put(std::string_view bucket, std::string_view key, Reader& body, uint64_t length,
             std::string_view content_type, std::string_view acl);
  // Opens the object; fails when the store does not answer with its body.
  Result<std::unique_ptr<ObjectReader>> Get(std::string_view bucket, std::string_view key);
  Status Delete(std::string_view bucket, std::string_view key);

  // The object's URL. A leading "/" of the key is a path separator, not part
  // of the stored name.
  std::string ObjectURL(std::string_view bucket, std::string_view key) const;

 private:
  std::string endpoint_;
  std::string region_;
  Credentials credentials_;
};

}  // namespace orvella::s3
