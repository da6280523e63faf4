// Uploads started over the WebSocket channel. An accepted "uploadFile" runs
// as a task of its own, which also passes its progress and its outcome to the
// connection's outbox: the progress as it reads, without waiting (a fraction
// the outbox has no room for is dropped), the outcome waiting for room. It
// never waits on a connection that has gone: the outbox is closed then, and
// every send fails at once.
#include "app/controllers/realtime_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "app/controllers/account.h"
#include "app/controllers/realtime.h"
#include "app/models/rows.h"
#include "lib/log/diag.h"
#include "lib/task/task_group.h"

namespace orvella::controllers {

namespace {

// Upload tasks: one for each upload a connection may have running. Never
// destroyed: detached tasks hold its places.
task::TaskGroup& UploadTasks() {
  static task::TaskGroup* tasks =
      new task::TaskGroup(kMaxUploadsPerConnection * kMaxRealtimeConnections);
  return *tasks;
}

// Runs body as an upload task. False, after a line, when it cannot start:
// body has not run.
bool Spawn(std::function<void()> body) {
  Status started = UploadTasks().Spawn([body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      log::Println("Upload task ended:", e.what());
    }
  });
  if (!started) log::Println("Cannot start an upload task:", started.error());
  return started.has_value();
}

constexpr const char* kCannotStart = "The upload cannot be started now.";

// Characters a URL path keeps as they are (Go's url package keeps the same).
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, const std::string& piece) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : piece) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

// The source the upload reads: the file, whose progress offers are passed
// on to the browser as they are made, on the upload's own task.
class ReportingSource : public dap::RewindableReader {
 public:
  ReportingSource(FileUploader& file, channel::Channel<double> progress, const Outbox& events,
                  const std::string& id)
      : file_(file), progress_(std::move(progress)), events_(events), id_(id) {}

  Result<size_t> Read(std::span<char> buf) override {
    auto got = file_.Read(buf);
    while (std::optional<double> fraction = progress_.TryRecv()) {
      json::Json data = json::Json::object();
      data["id"] = id_;
      data["progress"] = *fraction;
      (void)events_.Offer(RealtimeEvent("uploadProgress", std::move(data)));
    }
    return got;
  }
  Status Rewind() override { return file_.Rewind(); }

 private:
  FileUploader& file_;
  channel::Channel<double> progress_;
  const Outbox& events_;
  const std::string& id_;
};

}  // namespace

size_t RealtimeUploads() { return UploadTasks().Running(); }

std::string AttachmentURL(const std::string& zone, const std::string& suffix,
                          const std::string& alias, const std::string& name) {
  std::string url = "http://data." + zone + suffix + "/";
  AppendEscaped(url, alias);
  url += '/';
  AppendEscaped(url, name);
  return url;
}

// ---- FileUploader ----

Result<std::unique_ptr<FileUploader>> FileUploader::Open(const std::string& path,
                                                         channel::Channel<double> notifier) {
  // Not blocking, so that opening a pipe cannot wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  std::unique_ptr<FileUploader> f(new FileUploader(fd));
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("Filename must name a regular file.");
  f->total = st.st_size;
  f->notifier = std::move(notifier);
  return f;
}

Result<size_t> FileUploader::Read(std::span<char> buf) {
  auto got = file_.Read(buf);
  if (!got) return got;
  read += static_cast<int64_t>(*got);
  // The last pass is the one that sends; an empty file reports nothing.
  if (timesRead >= 2 && notifier && total > 0) {
    double fraction = static_cast<double>(read) / static_cast<double>(total);
    (void)notifier.TrySend(fraction < 1.0 ? fraction : 1.0);
  }
  if (read >= total) {
    read = 0;
    ++timesRead;
    if (timesRead == 3) CloseNotifier();
  }
  return got;
}

Status FileUploader::Rewind() {
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return Fail(SystemError("seek", errno));
  return Ok();
}

void FileUploader::CloseNotifier() {
  if (!notifier) return;
  notifier.Close();
  notifier = channel::Channel<double>();
}

// ---- UploadController ----

Status UploadController::HandleWSRequest(const json::Json& data, const Outbox& events,
                                         const std::string& id) {
  if (!data.contains("filename")) return Fail("Data must include filename.");
  if (!data["filename"].is_string()) return Fail("Filename must be string.");
  // The system would read the path only up to a NUL: another file.
  if (data["filename"].get_ref<const std::string&>().find('\0') != std::string::npos) {
    return Fail("Filename must not hold a NUL character.");
  }

  if (!data.contains("to")) return Fail("Data must include to.");
  const json::Json& to = data["to"];
  if (!to.is_array()) return Fail("To must be an array of strings.");
  std::vector<tarnpost::identity::AddressPtr> addresses;
  for (const json::Json& each : to) {
    if (!each.is_string()) return Fail("To must be an array of strings.");
    auto address = tarnpost::identity::CreateAddressFromString(each.get<std::string>());
    if (!address) return Fail("To must hold hexadecimal addresses.");
    addresses.push_back(std::move(address));
  }

  if (!data.contains("type")) return Fail("Data must include type.");
  if (!data["type"].is_string()) return Fail("Type of data must be string.");

  if (!data.contains("name")) return Fail("Data must include name.");
  if (!data["name"].is_string()) return Fail("Name of data must be string.");

  return UploadFile(data["filename"].get<std::string>(), addresses, data["type"].get<std::string>(),
                    data["name"].get<std::string>(), events, id);
}

Status UploadController::UploadFile(const std::string& filename,
                                    const std::vector<tarnpost::identity::AddressPtr>& to,
                                    const std::string& type, const std::string& name,
                                    const Outbox& events, const std::string& id) {
  auto account = Accounts->Current(Tables ? controllers::TableNamed(*Tables, "identity") : nullptr);
  if (!account) return Fail(controllers::kNoManager);
  std::shared_ptr<const dap::Client> client = ORV_TRY(account->Client());

  // The browser names recipients by fingerprint alone; the header is
  // encrypted for each, so their keys come from the trackers first.
  std::vector<tarnpost::identity::AddressPtr> recipients;
  if (!to.empty()) {
    auto lookups = ORV_TRY(account->Router());
    for (const auto& each : to) {
      recipients.push_back(each->CanSend() ? each
                                           : ORV_TRY(lookups->Lookup(each->String(), "MAIL")));
    }
  }

  // Room for the one offer each read makes, taken at once by the source.
  channel::Channel<double> progress(1);
  std::unique_ptr<FileUploader> uploader = ORV_TRY(FileUploader::Open(filename, progress));

  models::Alias alias;
  if (!account->Row.Aliases) return Fail("The identity's aliases are not loaded.");
  ORV_CHECK(account->Row.Aliases->One(*Store, &alias));

  ReportingSource source(*uploader, progress, events, id);
  dap::Published published = client->PublishDataMessage(
      source, recipients, type, name, std::filesystem::path(filename).filename().string());
  uploader->CloseNotifier();
  if (!published.status) return published.status;
  const std::string user = alias.String();
  json::Json data = json::Json::object();
  data["id"] = id;
  data["name"] = published.name;
  data["user"] = user;
  data["url"] = AttachmentURL(Zone, Suffix, user, published.name);
  (void)events.Send(RealtimeEvent("uploadedFile", std::move(data)));
  return Ok();
}

// ---- RealtimeHandler ----

RealtimeReply RealtimeHandler::uploadFile(const json::Json& data) {
  if (!data.is_object() || !data.contains("id") || !data["id"].is_string()) {
    return {"uploadError", nullptr};
  }
  std::string id = data["id"].get<std::string>();
  if (uploads_running_.load() >= kMaxUploadsPerConnection) {
    json::Json refused = json::Json::object();
    refused["id"] = id;
    refused["error"] = "Too many uploads at once.";
    return {"uploadError", std::move(refused)};
  }

  // Run once "uploadingFile" has gone out, so that the upload's events follow
  // it. The handler is reached weakly so that a reply that never goes out
  // leaves no cycle behind.
  auto start = [weak = weak_from_this(), data, id] {
    std::shared_ptr<RealtimeHandler> self = weak.lock();
    if (!self) return;
    auto failed = [self, id](const std::string& text) {
      json::Json event = json::Json::object();
      event["id"] = id;
      event["error"] = text;
      (void)self->dataChan.Send(RealtimeEvent("uploadError", std::move(event)));
    };
    ++self->uploads_running_;
    bool started = Spawn([self, data, id, failed] {
      UploadController controller{self->Store, self->Accounts, self->Tables, self->settings_.Zone,
                                  self->Suffix};
      Status st = Fail("The upload ended unexpectedly.");
      try {
        st = controller.HandleWSRequest(data, self->dataChan, id);
      } catch (const std::exception& e) {
        st = Fail(e.what());
      }
      if (!st) {
        log::Println("Unable to upload file.", st.error());
        failed(st.error().text);
      }
      --self->uploads_running_;
    });
    if (!started) {
      --self->uploads_running_;
      failed(kCannotStart);
    }
  };

  json::Json reply = json::Json::object();
  reply["id"] = id;
  return {"uploadingFile", std::move(reply), std::move(start)};
}

}  // namespace orvella::controllers
