#include "lib/s3/s3.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

namespace orvella::s3 {

namespace {

// SHA-256 of no bytes: the payload hash of requests without a body.
constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A streamed upload is not hashed in advance.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// An error answer is a short XML document; more is not kept.
constexpr size_t kMaxErrorBody = 64 << 10;
// A download keeps at most about this much that the reader has not taken.
constexpr size_t kReadAhead = 1 << 20;
// An upload whose body fails with at most this much still to send is
// finished with zero bytes instead of cut off (see Store::Put).
constexpr uint64_t kMaxFill = 64 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes everything but the unreserved characters and "/".
std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (Unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string XmlElement(std::string_view doc, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  size_t b = doc.find(open);
  if (b == std::string_view::npos) return {};
  b += open.size();
  size_t e = doc.find(close, b);
  if (e == std::string_view::npos) return {};
  return std::string(doc.substr(b, e - b));
}

Error AnswerError(std::string_view method, std::string_view key, long status,
                  std::string_view body) {
  std::string text =
      "s3: " + std::string(method) + " " + std::string(key) + ": status " + std::to_string(status);
  std::string code = XmlElement(body, "Code");
  std::string message = XmlElement(body, "Message");
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  return Error::Text(text);
}

Error CurlError(std::string_view method, std::string_view key, CURLcode rc, const char* detail) {
  std::string text = "s3: " + std::string(method) + " " + std::string(key) + ": ";
  text += (detail && *detail) ? detail : curl_easy_strerror(rc);
  return Error::Text(text);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// One signed request; the caller adds what its method needs. The error
// buffer is handed to curl only once the request has its final place.
struct Request {
  CurlPtr curl;
  ListPtr headers;
  char error[CURL_ERROR_SIZE] = {};
  std::string error_body;
};

size_t KeepErrorBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() < kMaxErrorBody) body->append(data, std::min(n, kMaxErrorBody - body->size()));
  return n;
}

}  // namespace

Result<Credentials> CredentialsFromEnvironment(const Environment& env) {
  Credentials c;
  c.access_key = env("AWS_ACCESS_KEY_ID");
  if (c.access_key.empty()) c.access_key = env("AWS_ACCESS_KEY");
  if (c.access_key.empty()) return Fail(kNoAccessKey);
  c.secret_key = env("AWS_SECRET_ACCESS_KEY");
  if (c.secret_key.empty()) c.secret_key = env("AWS_SECRET_KEY");
  if (c.secret_key.empty()) {
    return Fail("AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
  }
  c.session_token = env("AWS_SECURITY_TOKEN");
  return c;
}

std::string EndpointFromEnvironment(const Environment& env) {
  std::string e = env("AWS_ENDPOINT_URL_S3");
  if (e.empty()) e = env("AWS_ENDPOINT_URL");
  if (e.empty()) e = kDefaultEndpoint;
  return e;
}

Settings SettingsFromEnvironment(const Environment& env) {
  return Settings{EndpointFromEnvironment(env), CredentialsFromEnvironment(env)};
}

Store::Store(std::string endpoint, std::string region, Credentials credentials)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      credentials_(std::move(credentials)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

std::string Store::ObjectURL(std::string_view bucket, std::string_view key) const {
  while (key.starts_with('/')) key.remove_prefix(1);
  return endpoint_ + "/" + EncodePath(bucket) + "/" + EncodePath(key);
}

namespace {

Result<Request> NewRequest(const std::string& url, const std::string& region,
                           const Credentials& creds, std::string_view payload_hash,
                           std::chrono::milliseconds timeout) {
  GlobalInit();
  Request r;
  r.curl.reset(curl_easy_init());
  if (!r.curl) return Fail("s3: cannot make a transfer handle");
  CURL* c = r.curl.get();
  std::string sigv4 = "aws:amz:" + region + ":s3";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, creds.access_key.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, creds.secret_key.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The signature covers these; curl adds nothing of them by itself.
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("x-amz-content-sha256: " + std::string(payload_hash)).c_str());
  if (!creds.session_token.empty()) {
    h = curl_slist_append(h, ("x-amz-security-token: " + creds.session_token).c_str());
  }
  r.headers.reset(h);
  return r;
}

Status Perform(Request& r, std::string_view method, std::string_view key) {
  CURL* c = r.curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, r.error);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Fail(CurlError(method, key, rc, r.error));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return Fail(AnswerError(method, key, status, r.error_body));
  return Ok();
}

struct Upload {
  Reader* body;
  uint64_t left;
  uint64_t length;
  std::optional<Error> error;  // the body failed; what follows is filler
};

size_t ReadBody(char* buf, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  if (u->left == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, u->left));
  if (!u->error) {
    auto n = u->body->Read(std::span<char>(buf, want));
    if (n && *n > 0) {
      u->left -= *n;
      return *n;
    }
    u->error = n ? Error::Text("s3: the upload ended after " + std::to_string(u->length - u->left) +
                               " of " + std::to_string(u->length) + " bytes")
                 : n.error();
    // Sending fewer bytes than announced would leave the server waiting.
    if (u->left > kMaxFill) return CURL_READFUNC_ABORT;
  }
  std::fill_n(buf, want, '\0');
  u->left -= want;
  return want;
}

}  // namespace

Status Store::Put(std::string_view bucket, std::string_view key, Reader& body, uint64_t length,
                  std::string_view content_type, std::string_view acl) {
  if (length > static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    return Fail("s3: PUT " + std::string(key) + ": " + std::to_string(length) +
                " bytes is more than any store takes");
  }
  Request r =
      ORV_TRY(NewRequest(ObjectURL(bucket, key), region_, credentials_, kUnsignedPayload, timeout));
  CURL* c = r.curl.get();
  curl_slist* h = r.headers.release();
  h = curl_slist_append(h, ("Content-Type: " + std::string(content_type)).c_str());
  h = curl_slist_append(h, ("x-amz-acl: " + std::string(acl)).c_str());
  h = curl_slist_append(h, "Expect:");
  r.headers.reset(h);
  Upload up{&body, length, length, std::nullopt};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepErrorBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.error_body);
  Status st = Perform(r, "PUT", key);
  if (!up.error) return st;
  // The store has answered the finished request, so it is done with the
  // object and the delete comes after it. A cut-off request is no such
  // sign: some stores go on writing what arrived of it after answering a
  // delete that came at once.
  if (st) (void)Delete(bucket, key);
  return Fail(*up.error);
}

Status Store::Delete(std::string_view bucket, std::string_view key) {
  Request r = ORV_TRY(
      NewRequest(ObjectURL(bucket, key), region_, credentials_, kEmptyPayloadHash, timeout));
  CURL* c = r.curl.get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepErrorBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.error_body);
  return Perform(r, "DELETE", key);
}

namespace {

// Drives one download with the multi interface, so that the body is handed
// out as the reader asks for it. The transfer pauses while the reader lags.
class Download : public ObjectReader {
 public:
  explicit Download(Request request, std::string key)
      : req_(std::move(request)), key_(std::move(key)) {}
  ~Download() override { Close(); }

  Status Start() {
    multi_ = curl_multi_init();
    if (!multi_) return Fail("s3: cannot make a transfer handle");
    CURL* c = req_.curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, req_.error);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, req_.headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, c);
    // Wait for the first bytes of the body (or the end), then judge the answer.
    while (!done_ && Buffered() == 0) ORV_CHECK(Pump());
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (done_ && result_ != CURLE_OK) return Fail(CurlError("GET", key_, result_, req_.error));
    if (status < 200 || status >= 300) {
      // The answer is an error document; read what is left of it.
      while (!done_ && Buffered() < kMaxErrorBody) {
        ORV_CHECK(Pump());
      }
      Error e = AnswerError("GET", key_, status, std::string_view(buf_).substr(pos_));
      Close();
      return Fail(e);
    }
    return Ok();
  }

  Result<size_t> Read(std::span<char> out) override {
    if (closed_) return size_t{0};
    while (Buffered() == 0 && !done_) ORV_CHECK(Pump());
    if (Buffered() == 0) {
      if (result_ != CURLE_OK) return Fail(CurlError("GET", key_, result_, req_.error));
      return size_t{0};
    }
    size_t n = std::min(out.size(), Buffered());
    std::copy_n(buf_.data() + pos_, n, out.data());
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (multi_) {
      curl_multi_remove_handle(multi_, req_.curl.get());
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    buf_.clear();
    pos_ = 0;
  }

 private:
  size_t Buffered() const { return buf_.size() - pos_; }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    size_t n = size * count;
    if (d->Buffered() >= kReadAhead) {
      d->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the pause
    }
    d->buf_.append(data, n);
    return n;
  }

  Status Pump() {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(req_.curl.get(), CURLPAUSE_CONT);
      if (Buffered() > 0) return Ok();
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Fail("s3: GET " + key_ + ": " + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (!done_ && Buffered() == 0 && !paused_) {
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail("s3: GET " + key_ + ": " + curl_multi_strerror(mc));
    }
    return Ok();
  }

  Request req_;
  std::string key_;
  CURLM* multi_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Result<std::unique_ptr<ObjectReader>> Store::Get(std::string_view bucket, std::string_view key) {
  Request r = ORV_TRY(
      NewRequest(ObjectURL(bucket, key), region_, credentials_, kEmptyPayloadHash, timeout));
  auto d = std::make_unique<Download>(std::move(r), std::string(key));
  ORV_CHECK(d->Start());
  return std::unique_ptr<ObjectReader>(std::move(d));
}

}  // namespace orvella::s3
