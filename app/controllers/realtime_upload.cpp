// Uploads started over the WebSocket channel. An accepted "uploadFile" runs
// as a task of its own, with a relay task that passes its progress and its
// outcome to the connection's writer. Neither waits on a connection that has
// gone: its writer's hand-over is closed then, and every send fails at once.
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

// Upload tasks and progress relays: two for each upload a connection may
// have running. Never destroyed: detached tasks hold its places.
task::TaskGroup& UploadTasks() {
  static task::TaskGroup* tasks =
      new task::TaskGroup(2 * kMaxUploadsPerConnection * kMaxRealtimeConnections);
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

// The progress relay of one upload: fractions until the uploader closes
// progress, then the stored name (none when the upload failed).
void RunRelay(const channel::Channel<double>& progress, const channel::Channel<std::string>& names,
              const Outbox& events, const std::string& id, const std::string& user,
              const std::string& zone, const std::string& suffix) {
  while (std::optional<double> fraction = progress.Recv()) {
    json::Json data = json::Json::object();
    data["id"] = id;
    data["progress"] = *fraction;
    if (!events.Send(RealtimeEvent("uploadProgress", std::move(data)))) return;
  }
  std::optional<std::string> name = names.Recv();
  if (!name) return;
  json::Json data = json::Json::object();
  data["id"] = id;
  data["name"] = *name;
  data["user"] = user;
  data["url"] = AttachmentURL(zone, suffix, user, *name);
  (void)events.Send(RealtimeEvent("uploadedFile", std::move(data)));
}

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

  channel::Channel<double> progress(0);
  std::unique_ptr<FileUploader> uploader = ORV_TRY(FileUploader::Open(filename, progress));

  models::Alias alias;
  if (!account->Row.Aliases) return Fail("The identity's aliases are not loaded.");
  ORV_CHECK(account->Row.Aliases->One(*Store, &alias));

  channel::Channel<std::string> names(1);
  if (!Spawn([progress, names, events, id, user = alias.String(), zone = Zone, suffix = Suffix] {
        RunRelay(progress, names, events, id, user, zone, suffix);
      })) {
    return Fail(kCannotStart);
  }

  // However the upload ends, the relay is released: it goes on to the name
  // once progress is closed (a last pass that never completed, of an empty
  // file or one that changed size, has not closed it), and a closed name
  // hand-over without a name means failure. A name sent first stays there.
  struct Release {
    FileUploader& uploader;
    const channel::Channel<std::string>& names;
    ~Release() {
      uploader.CloseNotifier();
      names.Close();
    }
  } release{*uploader, names};

  dap::Published published = client->PublishDataMessage(
      *uploader, recipients, type, name, std::filesystem::path(filename).filename().string());
  if (!published.status) return published.status;
  uploader->CloseNotifier();
  (void)names.Send(std::move(published.name));
  return Ok();
}

// ---- RealtimeHandler ----

std::pair<std::string, json::Json> RealtimeHandler::uploadFile(const json::Json& data) {
  if (!data.is_object() || !data.contains("id") || !data["id"].is_string()) {
    return {"uploadError", nullptr};
  }
  std::string id = data["id"].get<std::string>();
  if (uploadsRunning_.load() >= kMaxUploadsPerConnection) {
    json::Json refused = json::Json::object();
    refused["id"] = id;
    refused["error"] = "Too many uploads at once.";
    return {"uploadError", std::move(refused)};
  }

  // Started by replySent, on this task, once "uploadingFile" has gone out.
  // The handler is reached weakly here so that a reply that never goes out
  // leaves no cycle behind.
  std::weak_ptr<RealtimeHandler> weak = weak_from_this();
  uploadAfterReply_ = [weak, data, id] {
    std::shared_ptr<RealtimeHandler> self = weak.lock();
    if (!self) return;
    ++self->uploadsRunning_;
    bool started = Spawn([self, data, id] {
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
        json::Json event = json::Json::object();
        event["id"] = id;
        event["error"] = st.error().text;
        (void)self->dataChan.Send(RealtimeEvent("uploadError", std::move(event)));
      }
      --self->uploadsRunning_;
    });
    if (!started) {
      --self->uploadsRunning_;
      json::Json event = json::Json::object();
      event["id"] = id;
      event["error"] = kCannotStart;
      (void)self->dataChan.Send(RealtimeEvent("uploadError", std::move(event)));
    }
  };

  json::Json reply = json::Json::object();
  reply["id"] = id;
  return {"uploadingFile", std::move(reply)};
}

void RealtimeHandler::replySent() {
  if (!uploadAfterReply_) return;
  std::function<void()> start = std::move(uploadAfterReply_);
  uploadAfterReply_ = nullptr;
  start();
}

}  // namespace orvella::controllers
