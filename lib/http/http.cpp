/*
 * Runs one HTTP exchange per call of Do on a fresh curl easy handle. Header lines go to OnHeader
 * and body pieces to OnBody, which share one Transfer for that call. FinishHeaders reads the
 * status and calls the headers sink at most once. It runs at the first body piece, or after a
 * successful perform when no body arrived. An error from a sink or from the size limit is stored
 * in the Transfer and returned in place of curl's own failure.
 */
#include "lib/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace orvella::http {

namespace {

// Shared by both callbacks during one curl_easy_perform. sink_error keeps the real cause when a
// callback aborts, because curl itself reports only a write error.
struct Transfer {
  Response response;
  const BodySink* body = nullptr;
  const HeadersSink* headers = nullptr;
  bool headers_done = false;
  uint64_t max_bytes = 0;  // 0: no limit
  uint64_t received = 0;
  std::optional<Error> sink_error;
  CURL* curl = nullptr;
};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every answer in a redirect chain starts with its status line: keep only
  // the headers of the last one.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return line.size();
  }
  size_t colon = line.find(':');
  // The blank line that ends a header block has no colon and is skipped.
  if (colon == std::string_view::npos) return line.size();
  t->response.headers.push_back({Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))});
  return line.size();
}

// headers_done keeps the headers sink to one call. The status is read from curl at this moment, so
// after redirects it is the final answer's code.
Status FinishHeaders(Transfer& t) {
  if (t.headers_done) return Ok();
  t.headers_done = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.headers && *t.headers) return (*t.headers)(t.response);
  return Ok();
}

// The count is checked before the piece reaches the sink or memory. With a 1 MiB limit, the piece
// that takes received to 1 MiB + 1 fails whole, so a sink never sees more than the limit. A body
// of exactly the limit passes.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->received += n;
  if (t->max_bytes > 0 && t->received > t->max_bytes) {
    t->sink_error =
        Error::Text("http: reply larger than " + std::to_string(t->max_bytes) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto st = FinishHeaders(*t); !st) {
    t->sink_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->body && *t->body) {
    if (auto st = (*t->body)(BytesView(data, n)); !st) {
      t->sink_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Upper-cases the method so that "put" and "PUT" both match the comparisons in Do.
std::string MethodName(const std::string& m) {
  std::string out;
  for (char c : m) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Gives "Get" from "GET" for error texts such as Get "url": why.
std::string TitleCase(const std::string& method) {
  if (method.empty()) return method;
  std::string out(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i)
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return out;
}

}  // namespace

// Yields an empty string both for a missing header and for an empty value; Has tells the two
// apart.
std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

bool Response::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return true;
  return false;
}

Result<Response> Do(const Request& request, const BodySink& body, const HeadersSink& headers) {
  static std::once_flag once;
  // curl_global_init must run before the first easy handle, and it runs once per process even with
  // concurrent callers.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl: cannot start a transfer");
  CURL* c = curl.get();

  Transfer t;
  t.body = &body;
  t.headers = &headers;
  t.curl = c;
  // Zeroed, so that an empty first byte after a failure means curl left no text and
  // curl_easy_strerror is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method = MethodName(request.method);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its time-outs, which it would otherwise do while resolving
  // names.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only web URLs, also after redirects: a redirect to file:// must not read
  // local files.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvella");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A limit of 0 sets nothing, leaving curl's own default.
  if (request.connect_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  t.max_bytes = request.max_reply_bytes;
  if (t.max_bytes > 0) {
    // Refused at once when the announced length is already too long.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_bytes));
  }
  // This overrides the connect time-out set above. The whole-seconds rounding goes down with a
  // floor of 1: 2500 ms gives a transfer slower than 1 byte/s for 2 s, and 400 ms gives 1 s.
  if (request.stall_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.stall_timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, request.stall_timeout_ms / 1000));
  }

  // HEAD asks for no body. Every other method but GET sends request.body as POST data.
  // CUSTOMREQUEST then swaps the verb, for example to PUT, and keeps that body.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    // With an empty value, curl's "Name;" form sends the header with nothing after the colon.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // curl asks for "100 Continue" before larger bodies; plain servers never answer it.
  if (method != "GET" && method != "HEAD") list = curl_slist_append(list, "Expect:");
  // The list must outlive curl_easy_perform; the guard frees it when Do returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  // A reply with no body bytes, such as a HEAD or an empty 204, never reached OnBody, so the
  // headers sink is called here.
  if (rc == CURLE_OK) {
    if (auto st = FinishHeaders(t); !st) return Fail(st.error());
  }
  // Checked before rc: when a sink or the size limit stopped the transfer, rc only says the write
  // failed.
  if (t.sink_error) return Fail(*t.sink_error);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string text = TitleCase(method) + " \"" + request.url + "\": " + why;
    // Time-outs keep their own error kind so callers can tell a slow server from a refused one.
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::Timeout(std::move(text)));
    return Fail(std::move(text));
  }
  char* url = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
  // After redirects, this is the last URL fetched.
  if (url) t.response.effective_url = url;
  return std::move(t.response);
}

Result<Response> Get(const std::string& url) {
  Request r;
  r.url = url;
  return Do(r);
}

}  // namespace orvella::http
