// A self-update through the real orvella program in a temporary directory:
// a stand-in update feed and download host, a stand-in controlling host on
// ORVPORT and a stand-in launcher, with bundles signed by orvella-sign.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/json/json.h"
#include "testing/backend.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/http_stand_in.h"
#include "testing/zip_archives.h"

namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::ReadFile;
using orvella::s3::testing::WriteFile;
using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::e2e::Backend;
using orvella::e2e::Reply;
using orvella::http::testing::Answer;
using orvella::http::testing::SeenRequest;
using orvella::http::testing::StandIn;
using orvella::json::Json;
using orvella::s3::testing::Child;
using orvella::s3::testing::TempDir;
using orvella::updater::testing::ZipEntry;

// A new P-256 release key in PEM form.
void NewKey(const fs::path& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  FILE* f = fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  fclose(f);
  EVP_PKEY_free(key);
}

// Signs a bundle with the project's own command.
void Sign(const fs::path& bundle, const std::string& version, const fs::path& key,
          const fs::path& log) {
  auto c = Child::Start(ORVELLA_SIGN_BIN,
                        {"--key", key.string(), "--version", version, "--bundle", bundle.string()},
                        {}, log);
  ASSERT_TRUE(c);
  auto code = (*c)->Wait(20s);
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 0) << (*c)->Output();
}

// The bundle's files as archive entries below "Orvella.app/", with the modes
// they have (a careless release may carry world-writable ones).
std::vector<ZipEntry> Entries(const fs::path& bundle) {
  std::vector<ZipEntry> out = {{"Orvella.app/", ""}};
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    std::string name = "Orvella.app/" + fs::relative(e.path(), bundle).string();
    auto mode = static_cast<unsigned>(e.symlink_status().permissions());
    if (e.is_directory()) {
      out.push_back({name + "/", "", mode});
    } else {
      out.push_back({name, ReadFile(e.path()), mode});
    }
  }
  return out;
}

orvella::Bytes Zip(const std::vector<ZipEntry>& entries) {
  auto zip = orvella::updater::testing::MakeZip(entries);
  EXPECT_TRUE(zip);
  return zip ? *zip : "";
}

// Names in a directory.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// A request to the API site of the back end listening on host:7776.
std::pair<long, std::string> PostTo(const std::string& host, const std::string& path,
                                    const std::string& body = "") {
  Reply res = orvella::e2e::CallApi(host + ":7776", path, body, "POST", 30'000);
  return {res.status, res.body};
}

// Starts a download on the back end at host and polls it to its end: the
// final answer (the directory's JSON, or the failure).
std::pair<long, std::string> DownloadAt(const std::string& host, const std::string& url) {
  auto started = PostTo(host, "/update/download", Json{{"Download", url}}.dump());
  if (started.first != 200) return started;
  for (int i = 0; i < 4000; ++i) {
    auto [code, body] = PostTo(host, "/update/download/progress");
    if (code != 200 || !body.starts_with(R"({"progress")")) return {code, body};
    std::this_thread::sleep_for(5ms);
  }
  return {0, "the download did not end"};
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvella::e2e::PortFree(ip_)) GTEST_SKIP() << ip_ << ":7776 is in use by another program";
    NewKey(key_);
    NewKey(other_key_);
    WriteFile(launcher_, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + launched_.string() + "'\n");
    fs::permissions(launcher_, fs::perms::owner_all);

    // The running bundle.
    WriteFile(app_ / "version", "1.0.0");
    fs::copy_file(ORVELLA_UPDATER_BIN, app_ / "updater");
    Sign(app_, "1.0.0", key_, tmp_.path() / "sign.log");

    // The new bundle, as the feed offers it.
    fs::path stage = tmp_.path() / "stage" / "Orvella.app";
    MakeBundle(stage, "1.1.0", key_);
    // Its archive keeps a world-writable mode that the unpack must not.
    auto entries = Entries(stage);
    for (auto& e : entries) {
      if (e.name == "Orvella.app/Resources/client.js") e.mode = 0666;
    }
    zip_ = Zip(entries);

    auto web = StandIn::Start([this](const SeenRequest& r) -> Answer {
      std::lock_guard lock(archives_mu_);
      if (auto it = archives_.find(r.target); it != archives_.end()) return {200, {}, it->second};
      if (r.target == "/api/updates/1.0.0/linux") {
        return {200,
                {},
                Json{{"Version", "1.1.0"},
                     {"Changelog", "New things."},
                     {"Download", web_->URL() + "/Orvella-1.1.0.zip"}}
                    .dump()};
      }
      if (r.target == "/Orvella-1.1.0.zip") return {200, {}, zip_};
      return {404, {}, ""};
    });
    ASSERT_TRUE(web);
    web_ = std::move(*web);
    auto host = StandIn::Start([](const SeenRequest&) { return Answer{200, {}, ""}; });
    ASSERT_TRUE(host);
    host_ = std::move(*host);

    fs::create_directories(tmp_.path() / "tmp");
    options_ = Backend::Options{.program = ORVELLA_BIN,
                                .listen = ip_ + ":7776",
                                .data = tmp_.path() / "data",
                                .log = tmp_.path() / "out.txt",
                                .env = {{"ORVPORT", std::to_string(host_->Port())},
                                        {"ORVVERSION", "1.0.0"},
                                        {"ORVPLATFORM", "linux"},
                                        {"ORVAPP", app_.string()},
                                        {"ORVUPDATES", web_->URL()},
                                        {"ORVOPEN", launcher_.string()},
                                        {"TMPDIR", (tmp_.path() / "tmp").string()}}};
    program_ = std::make_unique<Backend>(options_);
    auto started = program_->Start();
    if (program_->AddressTaken()) GTEST_SKIP() << started.error().text;
    ASSERT_TRUE(started) << started.error().text;
  }

  void MakeBundle(const fs::path& bundle, const std::string& version, const fs::path& key) {
    WriteFile(bundle / "version", version);
    WriteFile(bundle / "Resources" / "client.js", "// " + version);
    fs::copy_file(ORVELLA_UPDATER_BIN, bundle / "updater");
    Sign(bundle, version, key, tmp_.path() / "sign.log");
  }

  // Offers an archive at web_->URL() + target.
  std::string Serve(const std::string& target, orvella::Bytes zip) {
    std::lock_guard lock(archives_mu_);
    archives_[target] = std::move(zip);
    return web_->URL() + target;
  }

  std::pair<long, std::string> Post(const std::string& path, const std::string& body = "") {
    Reply res = program_->Call(path, body);
    EXPECT_NE(res.status, 0) << res.body;
    if (res.status == 0) return {0, ""};
    return {res.status, res.body};
  }

  // Downloads through this back end; the directory it handed out.
  std::string Download(const std::string& url) {
    auto [code, body] = DownloadAt(ip_, url);
    EXPECT_EQ(code, 200) << body << program_->Output();
    auto j = orvella::json::Parse(body);
    if (code != 200 || !j || !j->contains("dir")) return "";
    return (*j)["dir"].get<std::string>();
  }

  // The installed bundle is still the running one and nothing was moved.
  void ExpectNothingMoved() {
    EXPECT_TRUE(program_->Running());
    EXPECT_EQ(ReadFile(app_ / "version"), "1.0.0");
    EXPECT_FALSE(fs::exists(old_));
    EXPECT_EQ(host_->Requests().size(), 1u);  // "/startup" only
    EXPECT_EQ(ReadFile(launched_), "");
  }

  // Where the program listens, on port 7776.
  std::string ip_ = "127.0.0.1";
  TempDir tmp_;
  Backend::Options options_;
  fs::path key_ = tmp_.path() / "release.pem";
  fs::path other_key_ = tmp_.path() / "other.pem";
  fs::path app_ = tmp_.path() / "Applications" / "Orvella.app";
  fs::path old_ = tmp_.path() / "Applications" / ".orvella.old";
  fs::path launcher_ = tmp_.path() / "launcher";
  fs::path launched_ = tmp_.path() / "launched";
  Bytes zip_;
  std::mutex archives_mu_;
  std::map<std::string, Bytes> archives_;  // guarded by archives_mu_
  std::unique_ptr<StandIn> web_;
  std::unique_ptr<StandIn> host_;
  std::unique_ptr<Backend> program_;
};

TEST_F(SelfUpdateTest, OfferDownloadInstallAndRelaunch) {
  auto [code, offer] = Post("/update");
  ASSERT_EQ(code, 200) << program_->Output();
  Json update = *orvella::json::Parse(offer);
  EXPECT_EQ(update["Version"], "1.1.0");
  EXPECT_EQ(update["Changelog"], "New things.");

  EXPECT_EQ(Post("/update/download/progress"),
            std::make_pair(409L, std::string("No download in progress.")));
  ASSERT_EQ(Post("/update/download", offer), std::make_pair(200L, std::string("OK")));

  std::string dir;
  double last = 0;
  for (int i = 0; i < 2000 && dir.empty(); ++i) {
    auto [status, body] = Post("/update/download/progress");
    ASSERT_EQ(status, 200) << body << program_->Output();
    Json j = *orvella::json::Parse(body);
    if (j.contains("dir")) {
      dir = j["dir"].get<std::string>();
    } else {
      double f = j["progress"].get<double>();
      EXPECT_GE(f, last);
      last = f;
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("orvella_update_extract"));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(Post("/update/download/progress").first, 409);

  // The install ends the process; no answer comes.
  (void)program_->Call("/update/install", Json{{"dir", dir}}.dump(), "POST", 10'000);
  auto exit = program_->Wait(20s);
  ASSERT_TRUE(exit) << program_->Output();
  EXPECT_EQ(*exit, 0);
  std::string out = program_->Output();
  EXPECT_NE(out.find("Going to install update\nAbout to install update.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Going down for update.\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(app_ / "version"), "1.1.0");
  // Ours, and writable by nobody else, whatever modes the archive carried.
  for (const auto& e : fs::recursive_directory_iterator(app_)) {
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << e.path();
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
  }
  EXPECT_EQ(fs::status(app_ / "Resources" / "client.js").permissions(),
            static_cast<fs::perms>(0644));
  ASSERT_TRUE(host_->WaitForRequests(2, 10s));
  EXPECT_EQ(host_->Requests()[0].target, "/startup");
  EXPECT_EQ(host_->Requests()[1].target, "/kill");

  // The new bundle's relauncher removes the old bundle after its pause and
  // opens the application again.
  for (int i = 0; i < 1000 && ReadFile(launched_).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(launched_), app_.string() + "\n");
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SelfUpdateTest, DownloadedBundlesThatFailTheChecksMoveNothing) {
  const char* refused = "The update's code signature was refused. ";
  const char* older = "The update is not newer than the running version. ";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* line;
  } cases[] = {
      {"another key", [&](const fs::path& b) { MakeBundle(b, "6.6.6", other_key_); }, refused},
      {"unsigned",
       [&](const fs::path& b) {
         MakeBundle(b, "6.6.6", key_);
         fs::remove(b / "orvella.sig");
       },
       refused},
      {"changed file",
       [&](const fs::path& b) {
         MakeBundle(b, "6.6.6", key_);
         WriteFile(b / "Resources" / "client.js", "// changed");
       },
       refused},
      {"an older release", [&](const fs::path& b) { MakeBundle(b, "0.9.0", key_); }, older},
      {"the running release", [&](const fs::path& b) { MakeBundle(b, "1.0.0", key_); }, older},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path stage = tmp_.path() / ("stage" + std::to_string(++n)) / "Orvella.app";
    c.make(stage);
    std::string dir = Download(Serve("/case" + std::to_string(n) + ".zip", Zip(Entries(stage))));
    ASSERT_FALSE(dir.empty());
    size_t before = program_->Output().size();
    auto [code, body] = Post("/update/install", Json{{"dir", dir}}.dump());
    EXPECT_EQ(code, 500);
    EXPECT_EQ(body, "Internal service error.");
    EXPECT_NE(program_->Output().find(std::string("Error installing update ") + c.line, before),
              std::string::npos)
        << program_->Output();
    // Refused, it is of no use: it is removed.
    EXPECT_FALSE(fs::exists(dir));
    ExpectNothingMoved();
  }
  EXPECT_EQ(Post("/update/install", "{}"), std::make_pair(400L, std::string("Need dir.")));
  EXPECT_TRUE(orvella::e2e::WaitServing());
  ExpectNothingMoved();
}

// A second user on the machine runs its own back end (as "nobody", on
// 127.0.0.2), downloads the same validly signed release into its own
// directory, opens that to everyone and posts it to our back end.
TEST_F(SelfUpdateTest, AnotherUsersDirectoryIsRefused) {
  const bool other_user = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
  const uid_t nobody = 65534;
  fs::path theirs = tmp_.path() / "theirs";
  fs::create_directories(theirs / "tmp");
  fs::create_directories(theirs / "data");
  if (other_user) {
    // They must reach their program and their own directories.
    fs::permissions(tmp_.path(), static_cast<fs::perms>(0755));
    for (const auto& p : {theirs, theirs / "tmp", theirs / "data"})
      ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
  }
  auto their_host = StandIn::Start([](const SeenRequest&) { return Answer{200, {}, ""}; });
  ASSERT_TRUE(their_host);
  Backend::Options theirs_options{.program = ORVELLA_BIN,
                                  .listen = "127.0.0.2:7776",
                                  .data = theirs / "data",
                                  .log = tmp_.path() / "theirs.txt",
                                  .env = {{"ORVPORT", std::to_string((*their_host)->Port())},
                                          {"ORVVERSION", "1.0.0"},
                                          {"ORVPLATFORM", "linux"},
                                          {"ORVAPP", (theirs / "Orvella.app").string()},
                                          {"ORVUPDATES", web_->URL()},
                                          {"TMPDIR", (theirs / "tmp").string()}}};
  if (other_user) {
    theirs_options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"};
  }
  Backend second(std::move(theirs_options));
  auto started = second.Start();
  ASSERT_TRUE(started) << started.error().text;
  std::pair<long, std::string> got;
  for (int i = 0; i < 500; ++i) {
    got = DownloadAt("127.0.0.2", web_->URL() + "/Orvella-1.1.0.zip");
    if (got.first != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(got.first, 200) << got.second << second.Output();
  std::string dir = (*orvella::json::Parse(got.second))["dir"].get<std::string>();
  ASSERT_TRUE(dir.starts_with((theirs / "tmp").string())) << dir;
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other_user ? nobody : geteuid());
  // They open it to everyone, so that they can rewrite it once it is installed.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : static_cast<fs::perms>(0666),
                    fs::perm_options::add);
  }
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);

  size_t before = program_->Output().size();
  auto [code, body] = Post("/update/install", Json{{"dir", dir}}.dump());
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, "Not a downloaded update.");
  EXPECT_NE(
      program_->Output().find(
          "Refused to install from a directory this back end did not download: " + dir, before),
      std::string::npos)
      << program_->Output();
  EXPECT_EQ(ReadFile(fs::path(dir) / "Orvella.app" / "version"), "1.1.0");
  ExpectNothingMoved();
  second.Stop();
}

TEST_F(SelfUpdateTest, AFailedUnpackLeavesNothingInTheTemporaryDirectory) {
  auto entries = Entries(tmp_.path() / "stage" / "Orvella.app");
  entries.push_back(
      {"Orvella.app/Resources/big", orvella::updater::testing::Incompressible(64 << 10)});
  Bytes damaged = Zip(entries);
  orvella::updater::testing::DamageEntry(damaged, "Orvella.app/Resources/big");
  auto [code, body] = DownloadAt("127.0.0.1", Serve("/damaged.zip", damaged));
  EXPECT_EQ(code, 500);
  EXPECT_EQ(body, "Internal service error.");
  EXPECT_NE(program_->Output().find("Got error downloading Couldn't unzip file. "),
            std::string::npos)
      << program_->Output();
  EXPECT_EQ(Names(tmp_.path() / "tmp"), std::vector<std::string>{});
}

// An update unpacks to far more than its archive. Each newer download takes
// the place of the one handed out before, and a refused install removes its
// directory: a local program that repeats them cannot fill the disk.
TEST_F(SelfUpdateTest, AtMostOneUnpackedUpdateIsKept) {
  auto entries = Entries(tmp_.path() / "stage" / "Orvella.app");
  // 64 MiB from an archive of some KiB, and not in the signed bundle, so
  // that its install is refused.
  constexpr size_t kBig = size_t{64} << 20;
  entries.push_back({"Orvella.app/Resources/big", Bytes(kBig, '\0')});
  const Bytes big = Zip(entries);
  ASSERT_LT(big.size(), size_t{1} << 20);
  std::string last;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    last = Download(Serve("/big" + std::to_string(i) + ".zip", big));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(Names(tmp_.path() / "tmp"), std::vector<std::string>{fs::path(last).filename()});
    EXPECT_EQ(fs::file_size(fs::path(last) / "Orvella.app" / "Resources" / "big"), kBig);
  }
  auto [code, body] = Post("/update/install", Json{{"dir", last}}.dump());
  EXPECT_EQ(code, 500) << body;
  EXPECT_EQ(Names(tmp_.path() / "tmp"), std::vector<std::string>{}) << program_->Output();
  ExpectNothingMoved();
}

TEST_F(SelfUpdateTest, AnOutcomeNobodyTookGivesWayToTheNextDownload) {
  std::string url = web_->URL() + "/Orvella-1.1.0.zip";
  ASSERT_EQ(Post("/update/download", Json{{"Download", url}}.dump()),
            std::make_pair(200L, std::string("OK")));
  // The page that asked went away: its download ends and nobody polls.
  std::string first;
  for (int i = 0; i < 2000; ++i) {
    auto names = Names(tmp_.path() / "tmp");
    if (names.size() == 1 && names[0].starts_with("orvella_update_extract")) {
      first = names[0];
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(first.empty()) << program_->Output();
  std::pair<long, std::string> again;
  for (int i = 0; i < 400; ++i) {
    again = Post("/update/download", Json{{"Download", url}}.dump());
    if (again.first != 409) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(again, std::make_pair(200L, std::string("OK"))) << program_->Output();
  std::string dir;
  for (int i = 0; i < 2000 && dir.empty(); ++i) {
    auto [status, body] = Post("/update/download/progress");
    ASSERT_EQ(status, 200) << body << program_->Output();
    Json j = *orvella::json::Parse(body);
    if (j.contains("dir")) dir = j["dir"].get<std::string>();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(fs::path(dir).filename(), first);
  // What nobody was handed is removed.
  for (int i = 0; i < 500 && fs::exists(tmp_.path() / "tmp" / first); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(tmp_.path() / "tmp" / first));
}

// The back end killed at each step of a self-update, each step reached on
// purpose (the program stops there when ORVELLA_TEST_STOP_AT names it), then
// started again: the installed bundle is the old one or the new one, whole
// and runnable, nothing unpacked is left, and the update can be done again.
// An address of its own: the program starts again and again.
class SelfUpdateCrashTest : public SelfUpdateTest {
 protected:
  SelfUpdateCrashTest() { ip_ = "127.0.0.38"; }
};

TEST_F(SelfUpdateCrashTest, KilledAtEachStepLeavesAWholeBundle) {
  struct Case {
    const char* step;
    bool during_install;  // else during the download
    const char* installed;  // the version at the application path after the kill
  } cases[] = {
      {"update-downloaded", false, "1.0.0"}, {"update-unpacked", false, "1.0.0"},
      {"update-checked", true, "1.0.0"},     {"update-swapped", true, "1.1.0"},
      {"update-moved", true, "1.1.0"},       {"update-handed-over", true, "1.1.0"},
  };
  const std::string url = web_->URL() + "/Orvella-1.1.0.zip";
  auto download = [&] { return Download(url); };
  int starts = 0;
  auto start = [&](const std::string& step) {
    program_.reset();
    Backend::Options o = options_;

    o.log = tmp_.path() / ("crash" + std::to_string(++starts) + ".txt");
    if (!step.empty()) o.env.push_back({"ORVELLA_TEST_STOP_AT", step});
    program_ = std::make_unique<Backend>(o);
    auto started = program_->Start();
    ASSERT_TRUE(started) << started.error().text;
  };
  auto whole = [&](const std::string& version) {
    EXPECT_EQ(ReadFile(app_ / "version"), version);
    if (version != "1.0.0") {
      EXPECT_EQ(ReadFile(app_ / "Resources" / "client.js"), "// " + version);
    }
    auto help = Child::Start((app_ / "updater").string(), {"-h"}, {}, tmp_.path() / "help.txt");
    ASSERT_TRUE(help) << help.error().text;
    auto code = (*help)->Wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  };
  auto install = [&](const std::string& dir) {
    (void)program_->Call("/update/install", Json{{"dir", dir}}.dump(), "POST", 10'000);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The running bundle is 1.0.0 again, once the last relauncher is done.
    EXPECT_TRUE(orvella::e2e::Eventually([&] { return !fs::exists(old_); }, 30s));
    std::error_code ec;
    fs::remove_all(app_, ec);
    WriteFile(app_ / "version", "1.0.0");
    fs::copy_file(ORVELLA_UPDATER_BIN, app_ / "updater");
    Sign(app_, "1.0.0", key_, tmp_.path() / "sign.log");

    ASSERT_NO_FATAL_FAILURE(start(c.step));
    std::thread call;
    if (c.during_install) {
      std::string dir = download();
      ASSERT_FALSE(dir.empty());
      call = std::thread(install, dir);
    } else {
      ASSERT_EQ(Post("/update/download", Json{{"Download", url}}.dump()),
                std::make_pair(200L, std::string("OK")));
    }
    bool stopped = orvella::e2e::Eventually(
        [&] {
          return program_->Output().find(std::string("Stopped at ") + c.step + "\n") !=
                 std::string::npos;
        },
        60s);
    int killed = kill(program_->pid(), SIGKILL);
    if (call.joinable()) call.join();
    ASSERT_EQ(killed, 0);
    ASSERT_TRUE(stopped) << "never reached " << c.step << ": " << program_->Output();
    (void)program_->Wait(20s);
    whole(c.installed);

    ASSERT_NO_FATAL_FAILURE(start(""));
    // Whatever the relauncher did meanwhile, it is done in its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Names(tmp_.path() / "tmp"), std::vector<std::string>{}) << program_->Output();
    EXPECT_FALSE(fs::exists(old_));
    whole(c.installed);
    // The update goes through now.
    std::string dir = download();
    ASSERT_FALSE(dir.empty());
    install(dir);
    auto exit = program_->Wait(20s);
    ASSERT_TRUE(exit) << program_->Output();
    EXPECT_EQ(*exit, 0) << program_->Output();
    whole("1.1.0");
  }
}

}  // namespace
