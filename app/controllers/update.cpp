#include "app/controllers/update.h"

#include <atomic>
#include <filesystem>
#include <optional>

#include "app/controllers/answer.h"
#include "app/controllers/json_body.h"
#include "lib/base/mutex.h"
#include "lib/channel/channel.h"
#include "lib/log/diag.h"
#include "lib/task/task_group.h"
#include "updater/update.h"

namespace orvella::controllers {

namespace {

using channel::Channel;
using channel::Outcome;
using json::Json;

// The holder answers a poll at once; one that does not answer in this time
// is gone, and the poll must not wait on it with the lock held.
constexpr std::chrono::seconds kHolderWait{5};

// The current download as the polls reach it. Replaced by a download
// request, cleared by the poll that takes its outcome (or when nobody took
// it); every access holds mu.
struct HandOver {
  Channel<Channel<double>> status_requests = Channel<Channel<double>>::Make();
  Channel<Error> errors = Channel<Error>::Make();
  Channel<std::string> dirs = Channel<std::string>::Make();
  // Set once the download's outcome waits for a poll.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  // Makes the download task's waiting hand-over fail at once.
  void Release() const {
    errors.Close();
    dirs.Close();
  }
};

// The unpacked directory a poll handed out: the only one "/update/install"
// takes. Each is some hundred MiB, so there is at most one: it goes when it
// is installed or refused, when a newer download starts, or when it lapses.
struct HandedOut {
  std::string dir;
  // Closed once it is no longer handed out: ends the wait for its lapse.
  Channel<bool> gone = Channel<bool>::Make();
};

Mutex mu;
std::optional<HandOver> current GUARDED_BY(mu);
std::optional<HandedOut> handed_out GUARDED_BY(mu);

// The handed-out directory, which no longer is; empty when there was none.
std::string TakeHandedOut() REQUIRES(mu) {
  if (!handed_out) return "";
  handed_out->gone.Close();
  std::string dir = std::move(handed_out->dir);
  handed_out.reset();
  return dir;
}

// Removes an unpacked update that nobody will install, saying why.
void RemoveUpdate(const std::string& dir, const char* why) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    log::Println("Couldn't remove the update", why + std::string(":"), dir, ec.message());
  } else {
    log::Println("Removed the update", why + std::string(":"), dir);
  }
}

// The download task: hands its outcome to a poll within hold, and otherwise
// clears the state it belongs to and removes what nobody will install.
void Download(const updater::Settings& settings, const std::string& url,
              Channel<double> progress, const HandOver& h, Channel<bool> done,
              std::chrono::milliseconds hold) {
  std::string dir;
  bool taken = false;
  try {
    auto [unpacked, status] = updater::DownloadUpdate(settings, url, progress);
    dir = unpacked;
    h.finished->store(true);
    if (status.HasError()) {
      taken = h.errors.SendFor(Error::Text(status.Error()), hold) == Outcome::kDone;
    } else {
      taken = h.dirs.SendFor(dir, hold) == Outcome::kDone;
    }
  } catch (const std::exception& e) {
    h.finished->store(true);
    taken = h.errors.SendFor(Error::Text(e.what()), hold) == Outcome::kDone;
  }
  if (!taken) {
    {
      MutexLock lock(mu);
      if (current && current->errors == h.errors) current.reset();
    }
    RemoveUpdate(dir, "nobody took");
  }
  done.Close();
}

// Starts the progress holder and then the download task. On failure nothing
// is left running that would need a poll.
bool StartDownload(const DownloadUpdateController& c, const std::string& url, const HandOver& h) {
  auto progress = Channel<double>::Make();
  auto done = Channel<bool>::Make();
  // Holds the latest fraction and answers the polls with it.
  bool holder = c.Start([progress, h, done] {
    double latest = 0;
    bool end = false;
    while (!end) {
      channel::Select sel;
      sel.Recv(progress,
               [&](std::optional<double> f) {
                 if (f) latest = *f;
               })
          .Recv(h.status_requests,
                [&](std::optional<Channel<double>> reply) {
                  if (reply) (void)reply->TrySend(latest);
                })
          .Recv(done, [&](std::optional<bool>) { end = true; });
      if (sel.Wait() < 0) return;
    }
  });
  if (!holder) return false;
  if (!c.Start([settings = c.Settings, url, progress, h, done, hold = c.OutcomeHold] {
        Download(settings, url, progress, h, done, hold);
      })) {
    done.Close();
    return false;
  }
  return true;
}

}  // namespace

bool StartTask(std::function<void()> fn) {
  // A download and the holder of its progress; one download runs at a
  // time, and one whose outcome nobody took may still be ending. Besides
  // them, the wait for the handed-out update's lapse.
  static task::TaskGroup* tasks = new task::TaskGroup(8);
  Status started = tasks->Spawn([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Println("Update task ended by", e.what());
    }
  });
  if (!started) log::Println("Couldn't start a task", started.error().text);
  return started.has_value();
}

framework::ViewPtr CheckUpdateController::Handle(framework::Request&) {
  auto [update, status] = updater::CheckForUpdate(Settings, Version, Platform);
  if (status.NoUpdate) return std::make_shared<framework::HTTPError>(422, "No update");
  if (status.HasError() || !update) {
    return FailText(500, "Update error.", "Got error checking for update", status.Error());
  }
  return std::make_shared<framework::JSONView>(update->ToJSON());
}

framework::ViewPtr DownloadUpdateController::Handle(framework::Request& request) {
  updater::Update body;
  if (auto st = DecodeJSONBody(request, body); !st)
    return Fail500("Got error decoding body", st.error());
  std::string replaced;
  {
    MutexLock lock(mu);
    if (current) {
      if (!current->finished->load())
        return std::make_shared<framework::HTTPError>(409, "A download is already in progress.");
      // An outcome nobody came for does not hold up a new download.
      log::Println("Dropping the outcome of a download nobody polled");
      current->Release();
      current.reset();
    }
    HandOver h;
    if (!StartDownload(*this, body.Download, h)) return Fail500("Couldn't start the download");
    current = std::move(h);
    // The newer download takes its place.
    replaced = TakeHandedOut();
  }
  RemoveUpdate(replaced, "a newer download replaces");
  return std::make_shared<framework::HTTPError>(200, "OK");
}

framework::ViewPtr UpdateProgressController::Handle(framework::Request&) {
  MutexLock lock(mu);
  if (!current) return std::make_shared<framework::HTTPError>(409, "No download in progress.");
  if (auto e = current->errors.TryRecv()) {
    current.reset();
    return Fail500("Got error downloading", e->text);
  }
  if (auto dir = current->dirs.TryRecv()) {
    current.reset();
    // The download's start took any earlier one's place; none is left here.
    RemoveUpdate(TakeHandedOut(), "a newer download replaces");
    handed_out = HandedOut{*dir};
    // Unless it goes earlier, it goes when it lapses.
    if (!Start([dir = *dir, gone = handed_out->gone, lapse = Lapse] {
          Outcome waited = Outcome::kDone;
          (void)gone.RecvFor(lapse, &waited);
          if (waited != Outcome::kTimeout) return;
          {
            MutexLock held(mu);
            if (!handed_out || handed_out->gone != gone) return;
            (void)TakeHandedOut();
          }
          RemoveUpdate(dir, "that lapsed");
        }))
      log::Println("Couldn't time the lapse of the update:", *dir);
    return std::make_shared<framework::JSONView>(Json{{"dir", *dir}});
  }
  // The holder lives until the outcome is taken, so it is there to answer.
  auto reply = Channel<double>::Make(1);
  std::optional<double> fraction;
  if (current->status_requests.SendFor(reply, kHolderWait) == Outcome::kDone)
    fraction = reply.RecvFor(kHolderWait);
  if (!fraction) {
    // The line comes before the release, after which the download task may write its own.
    framework::ViewPtr answer = Fail500("The download's progress did not answer");
    current->Release();
    current.reset();
    return answer;
  }
  return std::make_shared<framework::JSONView>(Json{{"progress", *fraction}});
}

framework::ViewPtr InstallUpdateController::Handle(framework::Request& request) {
  log::Println("Going to install update");
  std::map<std::string, std::string> body;
  if (auto st = DecodeJSONBody(request, body); !st)
    return Fail500("Got error decoding body", st.error());
  auto dir = body.find("dir");
  if (dir == body.end()) return std::make_shared<framework::HTTPError>(400, "Need dir.");
  {
    // Anything else may be another user's: only what we unpacked is ours.
    MutexLock lock(mu);
    if (!handed_out || handed_out->dir != dir->second)
      return FailText(
          400, "Not a downloaded update.",
          "Refused to install from a directory this back end did not download:", dir->second);
    // Ours to install, and then to remove whatever the outcome.
    (void)TakeHandedOut();
  }
  auto status = updater::InstallUpdate(Settings, dir->second, AppLocation, Version);
  if (status.HasError()) return Fail500("Error installing update", status.Error());
  return std::make_shared<framework::HTTPError>(200, "OK");
}

}  // namespace orvella::controllers
