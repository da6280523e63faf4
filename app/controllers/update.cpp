#include "app/controllers/update.h"

#include <mutex>
#include <optional>
#include <thread>

#include "app/controllers/json_body.h"
#include "app/framework/diag.h"
#include "lib/channel/channel.h"
#include "updater/update.h"

namespace orvella::controllers {

namespace {

using channel::Channel;
using framework::LogLine;
using json::Json;

// The current download as the polls reach it. Replaced by a download
// request, cleared by the poll that takes its outcome; every access holds mu.
struct HandOver {
  Channel<Channel<double>> status_requests = Channel<Channel<double>>::Make();
  Channel<Error> errors = Channel<Error>::Make();
  Channel<std::string> dirs = Channel<std::string>::Make();
};

std::mutex mu;
std::optional<HandOver> current;  // guarded by mu

void StartDownload(const std::string& url, const HandOver& h) {
  auto progress = Channel<double>::Make();
  auto done = Channel<bool>::Make();
  std::thread([url, progress, h, done] {
    try {
      auto [dir, status] = updater::DownloadUpdate(url, progress);
      // Each outcome waits until a poll takes it.
      if (status.HasError()) {
        (void)h.errors.Send(Error::Text(status.Error()));
      } else {
        (void)h.dirs.Send(dir);
      }
    } catch (const std::exception& e) {
      (void)h.errors.Send(Error::Text(e.what()));
    }
    done.Close();
  }).detach();
  // Holds the latest fraction and answers the polls with it.
  std::thread([progress, h, done] {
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
  }).detach();
}

}  // namespace

framework::ViewPtr CheckUpdateController::Handle(framework::Request&) {
  auto [update, status] = updater::CheckForUpdate(Version, Platform);
  if (status.NoUpdate) return std::make_shared<framework::HTTPError>(422, "No update");
  if (status.HasError() || !update) {
    LogLine({"Got error checking for update", status.Error()});
    return std::make_shared<framework::HTTPError>(500, "Update error.");
  }
  return std::make_shared<framework::JSONView>(update->ToJSON());
}

framework::ViewPtr DownloadUpdateController::Handle(framework::Request& request) {
  updater::Update body;
  if (auto st = DecodeJSONBody(request, body); !st) {
    LogLine({"Got error decoding body", st.error().text});
    return framework::Error500();
  }
  std::lock_guard lock(mu);
  if (current)
    return std::make_shared<framework::HTTPError>(409, "A download is already in progress.");
  current.emplace();
  StartDownload(body.Download, *current);
  return std::make_shared<framework::HTTPError>(200, "OK");
}

framework::ViewPtr UpdateProgressController::Handle(framework::Request&) {
  std::lock_guard lock(mu);
  if (!current) return std::make_shared<framework::HTTPError>(409, "No download in progress.");
  if (auto e = current->errors.TryRecv()) {
    current.reset();
    LogLine({"Got error downloading", e->text});
    return framework::Error500();
  }
  if (auto dir = current->dirs.TryRecv()) {
    current.reset();
    return std::make_shared<framework::JSONView>(Json{{"dir", *dir}});
  }
  // The holder lives until the outcome is taken, so it is there to answer.
  auto reply = Channel<double>::Make(1);
  (void)current->status_requests.Send(reply);
  double fraction = reply.Recv().value_or(0);
  return std::make_shared<framework::JSONView>(Json{{"progress", fraction}});
}

framework::ViewPtr InstallUpdateController::Handle(framework::Request& request) {
  LogLine({"Going to install update"});
  std::map<std::string, std::string> body;
  if (auto st = DecodeJSONBody(request, body); !st) {
    LogLine({"Got error decoding body", st.error().text});
    return framework::Error500();
  }
  auto dir = body.find("dir");
  if (dir == body.end()) return std::make_shared<framework::HTTPError>(400, "Need dir.");
  auto status = updater::InstallUpdate(dir->second, AppLocation);
  if (status.HasError()) {
    LogLine({"Error installing update", status.Error()});
    return framework::Error500();
  }
  return std::make_shared<framework::HTTPError>(200, "OK");
}

}  // namespace orvella::controllers
