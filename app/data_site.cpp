// The data site: an attachment fetched from its author's account server,
// decrypted and passed on to the browser while it arrives.
#include "app/data_site.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/controllers/account.h"
#include "app/controllers/answer.h"
#include "app/framework/view.h"
#include "app/messages/retrieval.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/base/mutex.h"
#include "lib/base/slots.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"
#include "lib/log/format.h"
#include "router/router.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/data.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"

namespace orvella::app {

namespace msg = tarnpost::message;

namespace {

// The bytes a token may hold unescaped in the "filename*" form.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// One character of UTF-8 at the front of s: its code point and length, or
// nothing (then one byte is skipped) for bytes that are not UTF-8.
std::optional<std::pair<char32_t, size_t>> NextChar(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return std::pair{char32_t{c}, size_t{1}};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || c >= 0xF5 || s.size() < n) return std::nullopt;
  char32_t cp = c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Over-long forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return std::pair{cp, n};
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Characters that change how the text around them shows while showing
// nothing themselves: bidirectional marks, embeddings, overrides and
// isolates, zero-width characters, the soft hyphen and the invisible tags.
bool IsFormat(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// A name's extension ("." and what follows the last dot) is kept when it is
// at most this long; a longer tail is part of the stem.
constexpr size_t kMaxExtensionBytes = 32;

// The plain letters written for the Latin-1 letters (U+00C0 to U+00FF) in
// the ASCII name; "_" where there is none.
constexpr std::string_view kLatin1Letters[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",
    "D", "N", "O", "O", "O", "O", "O",  "_", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "_", "o", "u", "u", "u", "u", "y", "th", "y"};

// One read of the decrypted stream; the body passes through this buffer only.
constexpr size_t kCopyBytes = 64 * 1024;

// Downloads running at once. A browser opens at most 6 connections to one
// site; this leaves room for several pages and local tools, while most of
// the server's 256 connections stay free for the application and API sites
// whatever a page makes the data site wait for.
constexpr size_t kMaxDataStreams = 32;

// From the request to the download's last byte. A 4 GiB attachment at
// 10 Mbit/s takes just under this; a server that drips (each read in time,
// the whole never) is cut off here.
constexpr auto kMaxDownloadTime = std::chrono::hours(1);

// The downloads under way, each holding its place for the request's life.
Slots& StreamPlaces() {
  static Slots* places = new Slots(kMaxDataStreams);  // never destroyed: requests hold slots
  return *places;
}

// Reads the author's stream on a thread of its own, up to kReadAheadChunks
// chunks ahead, so that the next chunk arrives while the last is decrypted
// and written. Reads at most `limit` bytes, the attachment's own. Without
// a thread (none could be made) it reads in turn, as it would without it.
constexpr size_t kReadAheadChunks = 4;

class ReadAhead : public Reader {
 public:
  // cut ends a read the thread is waiting in (closes the connection).
  ReadAhead(Reader& inner, uint64_t limit, std::function<void()> cut)
      : inner_(inner), remaining_(limit), cut_(std::move(cut)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  ~ReadAhead() override {
    if (!thread_.joinable()) return;
    bool done;
    {
      MutexLock lock(mu_);
      stop_ = true;
      done = done_;
    }
    changed_.NotifyAll();
    if (!done) cut_();
    thread_.join();
  }

  void Start() {
    try {
      thread_ = std::thread([this] { Fill(); });
    } catch (const std::system_error&) {
      // Read in turn instead.
    }
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (!thread_.joinable()) {
      if (remaining_ == 0 || buf.empty()) return 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
      size_t n = ORV_TRY(inner_.Read(buf.first(want)));
      remaining_ -= n;
      return n;
    }
    MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (error_) return Fail(*error_);
      return 0;
    }
    Bytes& front = ready_.front();
    const size_t n = std::min(buf.size(), front.size() - front_pos_);
    std::memcpy(buf.data(), front.data() + front_pos_, n);
    front_pos_ += n;
    if (front_pos_ == front.size()) {
      spare_ = std::move(front);
      ready_.pop_front();
      front_pos_ = 0;
      changed_.NotifyAll();
    }
    return n;
  }

 private:
  void Fill() {
    while (remaining_ > 0) {
      Bytes chunk;
      {
        MutexLock lock(mu_);
        changed_.Wait(mu_,
                      [&]() REQUIRES(mu_) { return ready_.size() < kReadAheadChunks || stop_; });
        if (stop_) break;
        chunk = std::move(spare_);
      }
      chunk.resize(static_cast<size_t>(std::min<uint64_t>(kCopyBytes, remaining_)));
      auto n = inner_.Read(std::span<char>(chunk.data(), chunk.size()));
      MutexLock lock(mu_);
      if (!n || *n == 0) {
        if (!n) error_ = n.error();
        break;
      }
      chunk.resize(*n);
      remaining_ -= *n;
      ready_.push_back(std::move(chunk));
      changed_.NotifyAll();
    }
    MutexLock lock(mu_);
    done_ = true;
    changed_.NotifyAll();
  }

  Reader& inner_;
  uint64_t remaining_;  // the thread's alone once it runs
  const std::function<void()> cut_;
  std::thread thread_;
  Mutex mu_;
  CondVar changed_;
  std::deque<Bytes> ready_ GUARDED_BY(mu_);
  size_t front_pos_ GUARDED_BY(mu_) = 0;  // of ready_.front(), already read
  Bytes spare_ GUARDED_BY(mu_);           // a read chunk's buffer, for the next
  std::optional<Error> error_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
};

// The controllers' failure answer, written here: one line, then the 500.
template <typename... Items>
void Fail500(framework::ResponseWriter& w, const Items&... items) {
  framework::WriteView(*controllers::Fail500(items...), w);
}

}  // namespace

std::string CleanFilename(std::string_view filename) {
  std::string clean;
  // Where each kept character starts, to shorten at a character's edge.
  std::vector<size_t> starts;
  while (!filename.empty()) {
    auto next = NextChar(filename);
    if (!next) {
      filename.remove_prefix(1);
      starts.push_back(clean.size());
      clean += '_';
      continue;
    }
    auto [cp, n] = *next;
    std::string_view bytes = filename.substr(0, n);
    filename.remove_prefix(n);
    if (IsFormat(cp)) continue;
    starts.push_back(clean.size());
    if (IsControl(cp)) {
      clean += '_';
    } else {
      clean += bytes;
    }
  }
  if (clean.size() <= kMaxFilenameBytes) return clean;

  std::string ext;
  size_t dot = clean.rfind('.');
  if (dot != std::string::npos && dot > 0 && clean.size() - dot <= kMaxExtensionBytes)
    ext = clean.substr(dot);
  size_t room = kMaxFilenameBytes - ext.size();
  // The last character edge at or before room.
  size_t cut = 0;
  for (size_t at : starts) {
    if (at > room) break;
    cut = at;
  }
  return clean.substr(0, cut) + ext;
}

std::string ContentDisposition(std::string_view filename) {
  const std::string name = CleanFilename(filename);
  std::string out = "attachment; filename=\"";
  bool ascii = true;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto next = NextChar(rest);
    size_t n = next ? next->second : 1;
    char32_t cp = next ? next->first : U'_';
    rest.remove_prefix(n);
    if (cp >= 0x80) {
      ascii = false;
      out += cp >= 0xC0 && cp <= 0xFF ? kLatin1Letters[cp - 0xC0] : "_";
    } else if (IsControl(cp)) {
      out += '_';
    } else {
      if (cp == '"' || cp == '\\') out += '\\';
      out += static_cast<char>(cp);
    }
  }
  out += '"';
  if (!ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : name) {
      if (IsAttrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
  }
  return out;
}

void Server::HandleData(framework::ResponseWriter& w, framework::Request& r,
                        controllers::Accounts& accounts) const {
  const auto started = std::chrono::steady_clock::now();
  w.AddHeader("Content-Security-Policy", kDataPolicy);
  Slots::Slot place = StreamPlaces().Take();
  if (!place) {
    log::Println("Refused a download: already", kMaxDataStreams, "at once");
    framework::HTTPError busy(503, "Too many downloads at once.");
    return framework::WriteView(busy, w);
  }
  auto tables = CreateClientTables(Settings);
  if (!tables) {
    return Fail500(w, "Error creating tables", tables.error());
  }
  auto account = accounts.Current(controllers::TableNamed(**tables, "identity"));
  if (!account) return framework::WriteView(*controllers::AccountFailure(account.error()), w);
  auto id = account->Key();
  if (!id) {
    return Fail500(w, "Error getting TpId", id.error());
  }
  std::shared_ptr<const tarnpost::identity::Identity> user = *id;

  // "/alias/name": the name may hold slashes of its own.
  std::string_view path = r.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return;
  std::string alias(path.substr(0, slash));
  std::string name(path.substr(slash + 1));
  // Nobody has an alias this long: it is not worth a lookup, nor a place in
  // the lookup cache.
  if (alias.size() > router::kMaxAliasBytes) {
    log::Println("Refused a download: an alias of", alias.size(), "bytes");
    return framework::WriteView(*framework::Error404(), w);
  }

  auto router = *account->Router();
  models::Address author_address;
  author_address.Alias = alias;
  auto where = messages::GetAddresses(*router, author_address);
  if (!where) {
    return Fail500(w, "Error getting Author Information", where.error());
  }

  auto conn = msg::ConnectToServer(where->Server->Location);
  if (!conn) {
    return Fail500(w, "Error connecting to server", conn.error());
  }
  // While it waits on the author's server nothing is written to the client:
  // the watch ends the wait when the client goes, or at the time bound.
  auto watch = http::WatchClient(w, started + kMaxDownloadTime,
                                 [author = conn->get()](http::WatchEnd) { author->Close(); });
  if (!watch) {
    return Fail500(w, "Error watching the download", watch.error());
  }
  // A failure's text: why the watch ended the download, if it did.
  auto why = [&](const Error& e) -> std::string {
    auto end = (*watch)->Ended();
    if (!end) return e.text;
    if (*end == http::WatchEnd::kClientGone) return "the client went away";
    return "the download took longer than " + log::FormatDuration(kMaxDownloadTime);
  };
  auto request =
      tarnpost::server::CreateTransferMessage(name, user->Address, where->Server, where->Author);
  request.Data = true;
  if (auto st = msg::SignAndSendToConnection(request, *user, where->Server, **conn); !st) {
    return Fail500(w, "Error sending to server", why(st.error()));
  }
  auto frame = msg::ReadMessageFromConnection(**conn);
  if (!frame) {
    return Fail500(w, "Error reading from server", why(frame.error()));
  }
  auto reply = frame->Reconstruct(*user, msg::TimeWindow::kIgnore);
  if (!reply) {
    return Fail500(w, "Error reconstructing message", why(reply.error()));
  }
  if (reply->Type == "ERR") {
    return Fail500(w, tarnpost::errors::CreateErrorFromBytes(reply->Data, reply->Header).String());
  }
  if (reply->Type != "DAT") {
    return Fail500(w, "Got wrong type, expecting DAT, got", reply->Type);
  }
  auto data = msg::CreateDataMessageFromBytes(reply->Data, reply->Header);
  if (!data) {
    return Fail500(w, "Error creating message from bytes", data.error());
  }
  if (data->Name != name) {
    return Fail500(w, "Name mismatch. Expected", name, "got", data->Name);
  }
  ReadAhead ahead(**conn, data->Length, [author = conn->get()] { author->Close(); });
  ahead.Start();
  auto plain = data->DecryptReader(ahead);
  if (!plain) {
    return Fail500(w, "Error decrypting data", why(plain.error()));
  }

  if (!data->Filename.empty())
    w.AddHeader("Content-Disposition", ContentDisposition(data->Filename));
  w.AddHeader("Content-Length", std::to_string(data->TrueLength()));
  w.WriteHeader(200);
  std::vector<char> buf(kCopyBytes);
  for (;;) {
    auto n = (*plain)->Read(std::span<char>(buf));
    if (!n) {
      log::Println("Error writing data", why(n.error()));
      return;
    }
    if (*n == 0) break;
    if (auto st = w.Write(BytesView(buf.data(), *n)); !st) {
      log::Println("Error writing data", why(st.error()));
      return;
    }
  }
  if (!data->VerifyPayload()) log::Println("Wait! That was totally not real!");
}

}  // namespace orvella::app
