#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/controllers/update.h"
#include "lib/log/diag_capture.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/http_stand_in.h"
#include "testing/zip_archives.h"

namespace orvella::controllers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Answer;
using http::testing::SeenRequest;
using http::testing::StandIn;

// A view's status code and the text it wrote.
struct Answered {
  int code;
  std::string body;
};

// Builds a POST request with the given body and writes the resulting view to a string; the empty
// default body suits the progress polls.
Answered Call(framework::Handler& h, std::string body = "") {
  framework::Request r;
  r.method = "POST";
  r.body = std::move(body);
  auto view = h.Handle(r);
  StringWriter out;
  view->Write(out);
  return {view->Code(), out.data()};
}

class UpdateAPITest : public ::testing::Test {
 protected:
  // Unpacked updates go under the test's own temporary directory, which several tests later list
  // or expect to be empty.
  void SetUp() override {
    settings_.temp_dir = tmp_.path().string();
    auto zip = updater::testing::MakeZip({{"Orvella.app/version", "2"}});
    ASSERT_TRUE(zip);
    zip_ = *zip;
    // The feed path's last segment picks the case: "none" answers 422, which CheckUpdateController
    // reports as no update, "down" answers 503, and "linux" answers an update; "/u.zip" serves the
    // bundle and anything else gets 404.
    auto s = StandIn::Start([this](const SeenRequest& r) -> Answer {
      if (r.target == "/api/updates/1.0.0/none") return {422, {}, ""};
      if (r.target == "/api/updates/1.0.0/down") return {503, {}, ""};
      if (r.target == "/api/updates/1.0.0/linux")
        return {200, {}, R"({"Version":"1.1.0","Changelog":"c","Download":"u"})"};
      if (r.target == "/u.zip") return {200, {}, zip_};
      return {404, {}, ""};
    });
    ASSERT_TRUE(s);
    web_ = std::move(*s);
    settings_.hosts.update_feed = web_->URL();
  }
  // Polls until the download's end is reported.
  Answered PollToEnd(std::vector<double>* fractions = nullptr,
                     std::chrono::milliseconds lapse = kHandedOutLapse) {
    // A fresh controller is enough because the download state is global; Lapse reaches the timer
    // started for a handed-out directory.
    UpdateProgressController poll;
    poll.Lapse = lapse;
    // Up to 1000 polls 5 ms apart; it returns the first answer that is not a 200 progress, such as
    // a 200 with "dir", a 500 or a 409.
    for (int i = 0; i < 1000; ++i) {
      Answered a = Call(poll);
      if (a.code != 200 || !a.body.starts_with(R"({"progress")")) return a;
      if (fractions) fractions->push_back(json::Parse(a.body)->at("progress").get<double>());
      std::this_thread::sleep_for(5ms);
    }
    // Code 0 marks that the polls ran out.
    return {0, "no end"};
  }

  s3::testing::TempDir tmp_;
  updater::Settings settings_;
  Bytes zip_;
  std::unique_ptr<StandIn> web_;
};

TEST_F(UpdateAPITest, CheckAnswers) {
  orvella::log::DiagnosticLines diag;
  (void)diag.Take();
  CheckUpdateController found(settings_, "1.0.0", "linux"), none(settings_, "1.0.0", "none"),
      down(settings_, "1.0.0", "down");
  Answered f = Call(found);
  Answered n = Call(none);
  Answered d = Call(down);
  std::string lines = diag.TakeText();
  EXPECT_EQ(f.code, 200);
  EXPECT_EQ(f.body, R"({"Version":"1.1.0","Changelog":"c","Download":"u"})");
  EXPECT_EQ(n.code, 422);
  EXPECT_EQ(n.body, "No update");
  // Fail500 writes a generic body; the status error appears only in the log line.
  EXPECT_EQ(d.code, 500);
  EXPECT_EQ(d.body, "Update error.");
  EXPECT_NE(lines.find("Got error checking for update Error getting update feed. 503 Service "
                       "Unavailable\n"),
            std::string::npos)
      << lines;
}

TEST_F(UpdateAPITest, DownloadThenPollUntilTheDirectory) {
  UpdateProgressController poll;
  // With no download started the poll answers 409 at once.
  EXPECT_EQ(Call(poll).code, 409);
  EXPECT_EQ(Call(poll).body, "No download in progress.");

  DownloadUpdateController download(settings_);
  Answered started = Call(download, R"({"download":")" + web_->URL() + R"(/u.zip"})");
  EXPECT_EQ(started.code, 200);
  EXPECT_EQ(started.body, "OK");
  // Refused with 409 while the first download has not finished, before this body's URL is used.
  Answered again = Call(download, R"({"Download":"x"})");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.body, "A download is already in progress.");

  std::vector<double> fractions;
  Answered end = PollToEnd(&fractions);
  ASSERT_EQ(end.code, 200) << end.body;
  auto j = json::Parse(end.body);
  ASSERT_TRUE(j);
  std::string dir = j->at("dir").get<std::string>();
  EXPECT_TRUE(fs::exists(fs::path(dir) / "Orvella.app" / "version"));
  // The holder only ever reports the latest fraction it received, so the polled values should not
  // go down.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The end has been reported: no download is current any more.
  EXPECT_EQ(Call(poll).code, 409);
  // Once the outcome is taken, a new download may start.
  EXPECT_EQ(Call(download, R"({"Download":")" + web_->URL() + R"(/u.zip"})").code, 200);
  EXPECT_EQ(PollToEnd().code, 200);
}

TEST_F(UpdateAPITest, AFailedDownloadIsReportedByTheNextPoll) {
  orvella::log::DiagnosticLines diag;
  DownloadUpdateController download(settings_);
  // Nothing listens on port 1, so the download fails and its error waits in the errors channel for
  // the next poll.
  EXPECT_EQ(Call(download, R"({"Download":"http://127.0.0.1:1/u.zip"})").code, 200);
  (void)diag.Take();
  Answered end = PollToEnd();
  std::string lines = diag.TakeText();
  EXPECT_EQ(end.code, 500);
  EXPECT_EQ(end.body, "Internal service error.");
  EXPECT_NE(lines.find("Got error downloading Couldn't download update "), std::string::npos)
      << lines;
  (void)diag.Take();
  // A body that is not JSON fails in decoding, before any download state changes.
  EXPECT_EQ(Call(download, "not json").code, 500);
  EXPECT_NE(diag.TakeText().find("Got error decoding body"), std::string::npos);
}

TEST_F(UpdateAPITest, AnOutcomeNobodyTookIsDroppedForTheNextDownload) {
  orvella::log::DiagnosticLines diag;
  DownloadUpdateController download(settings_);
  UpdateProgressController poll;
  std::string url = R"({"Download":")" + web_->URL() + R"(/u.zip"})";
  ASSERT_EQ(Call(download, url).code, 200);
  // Finished, with its directory waiting for a poll that never comes.
  fs::path first;
  // Waits for the extract directory, a sign that the download has unpacked and will soon wait for
  // a poll.
  for (int i = 0; i < 2000 && first.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("orvella_update_extract")) first = e.path();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(first.empty());
  Answered again{0, ""};
  // The finished flag is set only after DownloadUpdate returns, so a new request can still get 409
  // briefly; once accepted, it releases the old hand-over and the old task removes its directory.
  for (int i = 0; i < 2000; ++i) {
    again = Call(download, url);
    if (again.code != 409) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(again.code, 200) << again.body;
  Answered end = PollToEnd();
  ASSERT_EQ(end.code, 200) << end.body;
  // The poll hands out the new download's directory, not the dropped one.
  EXPECT_NE(json::Parse(end.body)->at("dir").get<std::string>(), first.string());
  // Nobody can install what was dropped, so it is not kept.
  for (int i = 0; i < 1000 && fs::exists(first); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_NE(diag.TakeText().find("Dropping the outcome of a download nobody polled\n"),
            std::string::npos);
}

TEST_F(UpdateAPITest, AnOutcomeNobodyTookIsDroppedAfterTheHold) {
  orvella::log::DiagnosticLines diag;
  DownloadUpdateController download(settings_);
  // With a 50 ms hold the task's send times out; it clears current, since its errors channel still
  // matches, and removes the directory.
  download.OutcomeHold = 50ms;
  UpdateProgressController poll;
  ASSERT_EQ(Call(download, R"({"Download":")" + web_->URL() + R"(/u.zip"})").code, 200);
  // No poll comes until the download's task has given up its outcome.
  std::string lines;
  for (int i = 0; i < 2000 && lines.find("Removed the update nobody took:") == std::string::npos;
       ++i) {
    lines += diag.TakeText();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(lines.find("Removed the update nobody took: " + tmp_.path().string() +
                       "/orvella_update_extract"),
            std::string::npos)
      << lines;
  // No hand-over is left, so the poll finds no download.
  Answered a = Call(poll);
  EXPECT_EQ(a.code, 409) << a.body;
  EXPECT_EQ(a.body, "No download in progress.");
  // Besides the removed directory, the download left nothing in the temporary directory.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  EXPECT_EQ(Call(download, R"({"Download":")" + web_->URL() + R"(/u.zip"})").code, 200);
  EXPECT_EQ(PollToEnd().code, 200);
}

TEST_F(UpdateAPITest, ADownloadWhoseTasksCannotStartLeavesNoState) {
  orvella::log::DiagnosticLines diag;
  UpdateProgressController poll;
  std::string url = R"({"Download":")" + web_->URL() + R"(/u.zip"})";
  // The first task started is the progress holder, the second the download.
  for (int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    DownloadUpdateController download(settings_);
    int calls = 0;
    // Every other call goes to the real starter.
    download.Start = [&](std::function<void()> fn) {
      if (++calls == refused) return false;
      return StartTask(std::move(fn));
    };
    (void)diag.Take();
    Answered a = Call(download, url);
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.body, "Internal service error.");
    EXPECT_NE(diag.TakeText().find("Couldn't start the download\n"), std::string::npos);
    // No download is current: the poll answers at once.
    EXPECT_EQ(Call(poll).code, 409);
  }
  DownloadUpdateController download(settings_);
  EXPECT_EQ(Call(download, url).code, 200);
  EXPECT_EQ(PollToEnd().code, 200);
}

TEST_F(UpdateAPITest, InstallTakesOnlyADirectoryAPollHandedOut) {
  orvella::log::DiagnosticLines diag;
  // Gives the install a real application path to act on.
  fs::path app = tmp_.path() / "Orvella.app";
  fs::create_directories(app);
  InstallUpdateController install(settings_, app.string(), "1.0.0");
  DownloadUpdateController download(settings_);
  ASSERT_EQ(Call(download, R"({"Download":")" + web_->URL() + R"(/u.zip"})").code, 200);
  Answered end = PollToEnd();
  ASSERT_EQ(end.code, 200) << end.body;
  std::string dir = json::Parse(end.body)->at("dir").get<std::string>();

  (void)diag.Take();
  // An object without "dir" gets 400, a body that fails to decode gets 500, and a directory other
  // than the handed-out one gets 400. The "/." spelling names the same directory but fails the
  // string comparison, so it is refused too.
  Answered empty = Call(install, "{}");
  Answered junk = Call(install, "[");
  Answered foreign = Call(install, json::Json{{"dir", tmp_.path().string()}}.dump());
  Answered unclean = Call(install, json::Json{{"dir", dir + "/."}}.dump());
  // The handed-out entry is taken before InstallUpdate runs, so the directory goes whatever the
  // install's outcome.
  Answered refused = Call(install, json::Json{{"dir", dir}}.dump());
  std::string lines = diag.TakeText();
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(empty.body, "Need dir.");
  EXPECT_EQ(junk.code, 500);
  for (const Answered& a : {foreign, unclean}) {
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, "Not a downloaded update.");
  }
  EXPECT_NE(lines.find("Refused to install from a directory this back end did not download: " +
                       tmp_.path().string() + "\n"),
            std::string::npos)
      << lines;
  // The downloaded one is taken and checked: it is not signed.
  EXPECT_EQ(refused.code, 500);
  EXPECT_NE(lines.find("Going to install update\n"), std::string::npos);
  EXPECT_NE(lines.find("Error installing update The update's code signature was refused. "),
            std::string::npos)
      << lines;
  // The refused install left the application in place.
  EXPECT_TRUE(fs::exists(app));
  // Refused, it is gone, and not to be offered again.
  EXPECT_FALSE(fs::exists(dir));
  // Nothing is handed out any more, so the same directory is now refused.
  EXPECT_EQ(Call(install, json::Json{{"dir", dir}}.dump()).body, "Not a downloaded update.");
}

// The names in the temporary directory of unpacked updates.
std::vector<std::string> Unpacked(const fs::path& tmp) {
  std::vector<std::string> out;
  // Only extract directories count; other entries, such as an application folder, are ignored.
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("orvella_update_extract"))
      out.push_back(e.path().string());
  return out;
}

TEST_F(UpdateAPITest, OneHandedOutDirectoryAtATimeUntilItLapses) {
  orvella::log::DiagnosticLines diag;
  fs::path app = tmp_.path() / "Orvella.app";
  InstallUpdateController install(settings_, app.string(), "1.0.0");
  DownloadUpdateController download(settings_);
  const std::string url = R"({"Download":")" + web_->URL() + R"(/u.zip"})";
  // Polls one download to its end with the given lapse and returns its directory, or "" when there
  // is none.
  auto handed = [&](std::chrono::milliseconds lapse) {
    Answered end = PollToEnd(nullptr, lapse);
    EXPECT_EQ(end.code, 200) << end.body;
    auto j = json::Parse(end.body);
    return j && j->contains("dir") ? j->at("dir").get<std::string>() : "";
  };

  // Each newer download takes the place of the one handed out before.
  ASSERT_EQ(Call(download, url).code, 200);
  std::string first = handed(kHandedOutLapse);
  // Starting the download removes the first directory at once, before the new one is polled.
  ASSERT_EQ(Call(download, url).code, 200);
  EXPECT_FALSE(fs::exists(first));
  std::string second = handed(kHandedOutLapse);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Unpacked(tmp_.path()), std::vector<std::string>{second});
  // The replaced directory is no longer handed out, so installing it is refused.
  EXPECT_EQ(Call(install, json::Json{{"dir", first}}.dump()).code, 400);
  EXPECT_NE(diag.TakeText().find("Removed the update a newer download replaces: " + first + "\n"),
            std::string::npos);

  // One nobody installs goes after its lapse, and cannot be installed then.
  ASSERT_EQ(Call(download, url).code, 200);
  // After 50 ms the lapse task's wait times out; if its gone channel still matches it takes the
  // entry and removes the directory.
  std::string third = handed(50ms);
  ASSERT_FALSE(third.empty());
  // The line follows the removal: wait for it, not for the directory.
  std::string lines;
  // The line is logged only after removal, so seeing it means the directory is gone.
  EXPECT_TRUE(e2e::Eventually([&] {
    lines += diag.TakeText();
    return lines.find("Removed the update that lapsed: " + third + "\n") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(Unpacked(tmp_.path()), std::vector<std::string>{});
  // A directory that lapsed can no longer be installed.
  EXPECT_EQ(Call(install, json::Json{{"dir", third}}.dump()).body, "Not a downloaded update.");
}

}  // namespace
}  // namespace orvella::controllers
