/*
 * Tests the update steps against local HTTP servers and private temporary directories: how
 * CheckForUpdate maps feed answers to an UpdateStatus, which fractions ProgressManager offers,
 * that DownloadUpdate unpacks and cleans up, PlaceUpdate's checks and bundle swap, and
 * StartDetached's signal reset. The fixtures sign a running bundle and an update with generated
 * keys. The relauncher they install writes its arguments to a file, which tests poll because it
 * runs detached. Captured diagnostic lines are drained before each call, so assertions see only
 * that call's output.
 */
#include "updater/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "testing/child_process.h"
#include "testing/http_stand_in.h"
#include "testing/zip_archives.h"
#include "updater/signature.h"

namespace orvella::updater {
namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::ReadFile;
using orvella::s3::testing::WriteFile;
namespace crypto = tarnpost::crypto;
using namespace std::chrono_literals;
using http::testing::Answer;
using http::testing::SeenRequest;
using http::testing::StandIn;

// Polls every 10 ms until the file exists and has content, or the deadline passes. Shell
// redirection creates the file before echo writes into it, so existence alone could show an empty
// record.
bool WaitForFile(const fs::path& p, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p) && !ReadFile(p).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The server answers by request target, so the platform argument picks the case: "found" gets 200
// with JSON, "none" gets 422, "down" gets 503, and anything else gets 200 with HTML that fails to
// parse as JSON.
TEST(CheckForUpdateTest, FeedAnswers) {
  orvella::log::DiagnosticLines diag;
  auto feed = StandIn::Start([](const SeenRequest& r) -> Answer {
    if (r.target == "/api/updates/1.0.0/found")
      return {200, {}, R"({"version":"1.1.0","CHANGELOG":"Faster.","Download":"http://x/u.zip"})"};
    if (r.target == "/api/updates/1.0.0/none") return {422, {}, "no"};
    if (r.target == "/api/updates/1.0.0/down") return {503, {}, "later"};
    return {200, {}, "<html>not json</html>"};
  });
  ASSERT_TRUE(feed);
  Settings settings;
  settings.hosts.update_feed = (*feed)->URL();

  (void)diag.Take();
  auto [found, ok] = CheckForUpdate(settings, "1.0.0", "found");
  std::string out = diag.TakeText();
  EXPECT_EQ(out, "Checking for updates at " + (*feed)->URL() + "/api/updates/1.0.0/found\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Version, "1.1.0");
  EXPECT_EQ(found->Changelog, "Faster.");
  EXPECT_EQ(found->Download, "http://x/u.zip");
  EXPECT_FALSE(ok.HasError());
  EXPECT_TRUE(ok.Updated);
  EXPECT_EQ(ok.Msg, "Found update");

  // The 422 answer is the only non-200 answer that reports NoUpdate without an error. The 503
  // message is built as "Error getting update feed. " + "503" + " " + StatusText(503).
  struct Case {
    const char* platform;
    bool no_update, error;
    const char* msg;
  } cases[] = {
      {"none", true, false, "No update available."},
      {"down", false, true, "Error getting update feed. 503 Service Unavailable"},
      {"junk", false, true, "Couldn't decode update stream, got error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    (void)diag.Take();
    auto [update, st] = CheckForUpdate(settings, "1.0.0", c.platform);
    (void)diag.Take();
    EXPECT_FALSE(update);
    EXPECT_EQ(st.NoUpdate, c.no_update);
    EXPECT_EQ(st.HasError(), c.error);
    EXPECT_FALSE(st.Updated);
    // Msg is compared, not Error(). For "junk", Error() would also append the parser's own text
    // after the fixed message.
    EXPECT_EQ(st.Msg, c.msg);
  }

  // The port is read before reset shuts the server down, so the request goes to a port nobody
  // listens on, and http::Do fails rather than returning a status.
  uint16_t dead = (*feed)->Port();
  feed->reset();
  settings.hosts.update_feed = "http://127.0.0.1:" + std::to_string(dead);
  (void)diag.Take();
  auto [none, failed] = CheckForUpdate(settings, "1.0.0", "x");
  (void)diag.Take();
  EXPECT_TRUE(failed.HasError());
  // Error() joins Msg and the HTTP error's text with one blank, so the text starts with the fixed
  // message followed by the library's "Get " prefix.
  EXPECT_TRUE(failed.Error().starts_with("Couldn't get updates, got error Get ")) << failed.Error();
}

TEST(ProgressManagerTest, FractionsReachOneAndAreDroppedWhenNobodyWaits) {
  StringWriter sink;
  auto queue = channel::Channel<double>::Make();
  std::vector<double> seen;
  std::thread receiver([&] {
    while (auto f = queue.Recv()) seen.push_back(*f);
  });
  {
    // Length 4 with one-byte writes gives the fractions 0.25, 0.5, 0.75 and 1.0. Finish offers
    // nothing more, because the length is positive.
    ProgressManager pm(sink, 4, queue);
    for (const char* piece : {"a", "b", "c", "d"}) {
      // Each fraction is offered only when the receiver is waiting.
      for (int i = 0; i < 1000 && queue.Size() == 0; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(pm.Write(piece));
    }
    pm.Finish();
  }
  queue.Close();
  receiver.join();
  EXPECT_EQ(sink.data(), "abcd");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Only at most 1.0 is required, since a fraction offered while the receiver was busy is dropped,
  // even the last one.
  EXPECT_LE(seen.back(), 1.0);

  // Nobody receives: nothing waits, nothing is kept.
  auto idle = channel::Channel<double>::Make();
  // The channel has no receiver, so TrySend drops the fraction 2/2 = 1.0. The write still succeeds
  // and total() still counts both bytes.
  ProgressManager lone(sink, 2, idle);
  EXPECT_TRUE(lone.Write("xy"));
  EXPECT_EQ(idle.Size(), 0u);
  EXPECT_EQ(lone.total(), 2);
}

TEST(ProgressManagerTest, WithoutALengthOnlyTheEndIsReported) {
  StringWriter sink;
  // A capacity of 8 keeps every offered fraction, so this test can check the exact sequence.
  auto queue = channel::Channel<double>::Make(8);
  // With length 0, Write never offers anything; only Finish offers 1.0, because Length <= 0.
  ProgressManager pm(sink, 0, queue);
  ASSERT_TRUE(pm.Write("abc"));
  ASSERT_TRUE(pm.Write("def"));
  EXPECT_EQ(queue.Size(), 0u);
  pm.Finish();
  EXPECT_EQ(queue.TryRecv(), 1.0);

  // The reused queue is empty again, since the earlier 1.0 was taken. Here "ab" gives 2/4 = 0.5
  // and "cd" gives 4/4 = 1.0, and Finish with a positive length adds nothing.
  ProgressManager exact(sink, 4, queue);
  ASSERT_TRUE(exact.Write("ab"));
  ASSERT_TRUE(exact.Write("cd"));
  exact.Finish();
  EXPECT_EQ(queue.TryRecv(), 0.5);
  EXPECT_EQ(queue.TryRecv(), 1.0);
  EXPECT_EQ(queue.Size(), 0u);
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The archive holds a directory entry, a relauncher with mode 0755, and a plain readme. The
    // server answers /u.zip with it and answers any other target with 404 and HTML.
    auto zip = testing::MakeZip({{"Orvella.app/", ""},
                                 {"Orvella.app/updater", "#!/bin/sh\n", 0755},
                                 {"Orvella.app/readme", "hello"}});
    ASSERT_TRUE(zip);
    zip_ = *zip;
    auto s = StandIn::Start([this](const SeenRequest& r) -> Answer {
      if (r.target == "/u.zip") return {200, {}, zip_};
      return {404, {}, "<html>Not Found</html>"};
    });
    ASSERT_TRUE(s);
    web_ = std::move(*s);
    // A fresh temporary directory, so TempNames lists only what DownloadUpdate leaves behind.
    settings_.temp_dir = tmp_.path().string();
  }
  // What the temporary directory holds, by name.
  std::vector<std::string> TempNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    return out;
  }
  s3::testing::TempDir tmp_;
  Settings settings_;
  Bytes zip_;
  std::unique_ptr<StandIn> web_;
};

TEST_F(DownloadTest, UnpacksIntoAPrivateTemporaryDirectoryAndDropsTheArchive) {
  // Whatever the file-creation mask, the bundle comes out as it is signed.
  mode_t mask = ::umask(0);
  auto queue = channel::Channel<double>::Make(64);
  auto [dir, st] = DownloadUpdate(settings_, web_->URL() + "/u.zip", queue);
  ::umask(mask);
  ASSERT_FALSE(st.HasError()) << st.Error();
  EXPECT_TRUE(st.Updated);
  EXPECT_EQ(st.Msg, "Updated to directory");
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("orvella_update_extract"));
  EXPECT_EQ(ReadFile(fs::path(dir) / "Orvella.app" / "readme"), "hello");
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  // The mkdtemp mode 0700 is unchanged, because the recursive walk visits only what is below dir,
  // not dir itself.
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(fs::path(dir) / "Orvella.app"), 0755u);
  EXPECT_EQ(mode(fs::path(dir) / "Orvella.app" / "updater"), 0755u);
  EXPECT_EQ(mode(fs::path(dir) / "Orvella.app" / "readme"), 0644u);
  // The mkstemp archive is gone, because the Cleanup destructor unlinked it on return, so only the
  // unpack directory is left.
  EXPECT_EQ(TempNames(), std::vector<std::string>{fs::path(dir).filename()});
  double last = 0;
  // The fractions never decrease and end at 1.0. That last value comes from the final write
  // reaching the stated length, or from Finish when no length was given.
  while (auto f = queue.TryRecv()) {
    EXPECT_GE(*f, last);
    last = *f;
  }
  EXPECT_EQ(last, 1.0);
}

TEST_F(DownloadTest, WithoutALengthTheEndReportsOne) {
  // A server that ends its answer by closing the connection.
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // This server sends no Content-Length, so the header callback stores length -1. Write then
  // offers nothing, and Finish offers the single 1.0 this test expects.
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    // One read of up to 4096 bytes takes the request before the answer is sent.
    char buf[4096];
    (void)(*c)->Read(buf);
    (void)(*c)->Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + zip_);
    (*c)->Close();
  });
  auto queue = channel::Channel<double>::Make(64);
  auto [dir, st] =
      DownloadUpdate(settings_, "http://127.0.0.1:" + std::to_string((*l)->Port()) + "/u.zip", queue);
  server.join();
  ASSERT_FALSE(st.HasError()) << st.Error();
  EXPECT_EQ(ReadFile(fs::path(dir) / "Orvella.app" / "readme"), "hello");
  EXPECT_EQ(queue.TryRecv(), 1.0);
  EXPECT_EQ(queue.Size(), 0u);
}

// In every case, the mkstemp archive is unlinked by Cleanup and the unpack directory by
// remove_all, so the temporary directory must end up empty.
TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  auto damaged = testing::MakeZip({{"Orvella.app/", ""},
                                   {"Orvella.app/readme", "hello"},
                                   {"Orvella.app/orvella", testing::Incompressible(64 << 10)}});
  ASSERT_TRUE(damaged);
  testing::DamageEntry(*damaged, "Orvella.app/orvella");
  auto bomb =
      testing::MakeZip({{"Orvella.app/a", Bytes(3000, 'a')}, {"Orvella.app/b", Bytes(3000, 'b')}});
  ASSERT_TRUE(bomb);
  auto s = StandIn::Start([&](const SeenRequest& r) -> Answer {
    if (r.target == "/damaged.zip") return {200, {}, *damaged};
    if (r.target == "/bomb.zip") return {200, {}, *bomb};
    return {404, {}, "<html>Not Found</html>"};
  });
  ASSERT_TRUE(s);
  struct Case {
    const char* what;
    const char* path;
    int64_t bound;
  } cases[] = {
      {"not an archive", "/missing.zip", kMaxUnpackBytes},
      {"a damaged entry after a good one", "/damaged.zip", kMaxUnpackBytes},
      {"past the bound", "/bomb.zip", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [dir, st] = DownloadUpdate(settings_, (*s)->URL() + c.path, {}, c.bound);
    EXPECT_EQ(dir, "");
    EXPECT_TRUE(st.HasError());
    EXPECT_EQ(st.Msg, "Couldn't unzip file.");
    EXPECT_EQ(TempNames(), std::vector<std::string>{});
  }

  // The connection fails before any byte arrives, so write_failed stays false and the message is
  // "Couldn't download update".
  uint16_t dead = web_->Port();
  web_.reset();
  auto [none, failed] = DownloadUpdate(settings_, "http://127.0.0.1:" + std::to_string(dead) + "/u.zip", {});
  EXPECT_EQ(failed.Msg, "Couldn't download update");
  EXPECT_TRUE(failed.HasError());
}

// A running bundle and an unpacked update beside it, both signed, with a
// relauncher that records its arguments and a host that records "/kill".
class PlaceUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two keys: key_ signs both the running bundle and the default update, while other_ signs the
    // update in the "another signer" case.
    auto a = crypto::GenerateEcKey();
    auto b = crypto::GenerateEcKey();
    ASSERT_TRUE(a && b);
    key_ = *a;
    other_ = *b;
    // The host answers every request with 200, so the "/kill" request is recorded.
    auto h = StandIn::Start([](const SeenRequest&) { return Answer{200, {}, ""}; });
    ASSERT_TRUE(h);
    host_ = std::move(*h);
    settings_.controller_port = std::to_string(host_->Port());

    WriteFile(app_ / "version", "1");
    // Without this signature the running bundle trusts no update, as
    // AnUnsignedRunningBundleTrustsNoUpdate shows.
    ASSERT_TRUE(SignBundle(app_, "1.0.0", key_));
    MakeUpdate(dir_, key_);
  }
  void MakeUpdate(const fs::path& dir, const crypto::EcPrivateKey& key,
                  const std::string& version = "1.1.0") {
    fs::path bundle = dir / kBundleName;
    WriteFile(bundle / "version", "2");
    // The relauncher echoes its arguments into record_. Mode owner_all, 0700, makes it executable
    // and writable by its owner alone.
    WriteFile(bundle / kRelauncherName, "#!/bin/sh\necho \"$@\" > '" + record_.string() + "'\n");
    fs::permissions(bundle / kRelauncherName, fs::perms::owner_all);
    ASSERT_TRUE(SignBundle(bundle, version, key));
  }
  UpdateStatus Place(const fs::path& dir) {
    (void)diag_.Take();
    // The running version is always "1.0.0", so only update versions after it pass the SemVer
    // check.
    auto st = PlaceUpdate(settings_, dir, app_, "1.0.0");
    lines_ = diag_.TakeText();
    return st;
  }

  orvella::log::DiagnosticLines diag_;
  s3::testing::TempDir tmp_;
  fs::path app_ = tmp_.path() / "Applications" / "Orvella.app";
  fs::path old_ = tmp_.path() / "Applications" / ".orvella.old";
  fs::path dir_ = tmp_.path() / "orvella_update_extract1";
  fs::path record_ = tmp_.path() / "relauncher-args";
  crypto::EcPrivateKey key_, other_;
  std::unique_ptr<StandIn> host_;
  Settings settings_;
  std::string lines_;
};

TEST_F(PlaceUpdateTest, SwapsTheBundlesStartsTheRelauncherAndStopsTheHost) {
  auto st = Place(dir_);
  ASSERT_FALSE(st.HasError()) << st.Error() << lines_;
  EXPECT_TRUE(st.Updated);
  // The bundles swapped places, and the old bundle then moved from dir_ to old_. That left dir_
  // empty, so RemoveIfEmpty deleted it.
  EXPECT_EQ(ReadFile(app_ / "version"), "2");
  EXPECT_EQ(ReadFile(old_ / "version"), "1");
  EXPECT_FALSE(fs::exists(dir_));
  ASSERT_TRUE(WaitForFile(record_, 10s));
  // echo joins the two arguments with one blank and ends the line with a newline.
  EXPECT_EQ(ReadFile(record_), "-app=" + app_.string() + " -old=" + old_.string() + "\n");
  ASSERT_TRUE(host_->WaitForRequests(1, 5s));
  EXPECT_EQ(host_->Requests()[0].target, "/kill");
  EXPECT_EQ(lines_, "About to install update.\nGoing down for update.\n");
}

// Each case builds its update in its own directory under tmp_. PlaceUpdate leaves dir in place on
// failure, because only InstallUpdate removes it.
TEST_F(PlaceUpdateTest, RefusedBundlesMoveNothing) {
  const char* refused = "The update's code signature was refused.";
  const char* older = "The update is not newer than the running version.";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* msg;
  } cases[] = {
      {"another signer", [&](const fs::path& d) { MakeUpdate(d, other_); }, refused},
      {"unsigned",
       [&](const fs::path& d) {
         MakeUpdate(d, key_);
         fs::remove(d / kBundleName / kSignatureFile);
       },
       refused},
      {"changed file",
       [&](const fs::path& d) {
         MakeUpdate(d, key_);
         WriteFile(d / kBundleName / "version", "3");
       },
       refused},
      {"added file",
       [&](const fs::path& d) {
         MakeUpdate(d, key_);
         WriteFile(d / kBundleName / "payload", "x");
       },
       refused},
      {"no bundle", [&](const fs::path& d) { fs::create_directories(d); }, refused},
      {"world-writable directory",
       [&](const fs::path& d) {
         MakeUpdate(d, key_);
         fs::permissions(d, fs::perms::all, fs::perm_options::replace);
       },
       refused},
      {"world-writable program",
       [&](const fs::path& d) {
         MakeUpdate(d, key_);
         fs::permissions(d / kBundleName / kRelauncherName, fs::perms::all,
                         fs::perm_options::replace);
       },
       refused},
      {"the running version", [&](const fs::path& d) { MakeUpdate(d, key_, "1.0.0"); }, older},
      {"an older version", [&](const fs::path& d) { MakeUpdate(d, key_, "0.9.9"); }, older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = tmp_.path() / c.what;
    c.make(dir);
    auto st = Place(dir);
    EXPECT_TRUE(st.HasError());
    EXPECT_EQ(st.Msg, c.msg);
    EXPECT_EQ(ReadFile(app_ / "version"), "1");
    EXPECT_FALSE(fs::exists(old_));
    EXPECT_TRUE(fs::exists(dir));
  }
  // No case got as far as starting the relauncher or asking the host to stop.
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(PlaceUpdateTest, AnotherUsersUpdateIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Theirs is the unpacked directory, or a file inside the bundle.
  for (const fs::path& p : {dir_, dir_ / kBundleName / kRelauncherName}) {
    SCOPED_TRACE(p.string());
    // Ownership moves to another uid and goes back to root at the end of the loop, so each
    // iteration tests exactly one foreign owner.
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    auto st = Place(dir_);
    EXPECT_TRUE(st.HasError());
    EXPECT_NE(st.Error().find("belongs to another user"), std::string::npos) << st.Error();
    EXPECT_EQ(ReadFile(app_ / "version"), "1");
    EXPECT_TRUE(fs::exists(dir_ / kBundleName));
    ASSERT_EQ(::lchown(p.c_str(), 0, 0), 0);
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(PlaceUpdateTest, AnUnsignedRunningBundleTrustsNoUpdate) {
  fs::remove(app_ / kSignatureFile);
  auto st = Place(dir_);
  EXPECT_TRUE(st.HasError());
  EXPECT_EQ(ReadFile(app_ / "version"), "1");
}

TEST_F(PlaceUpdateTest, ALeftOverOldBundleStopsTheFirstRename) {
  // A file in old_ keeps RemoveIfEmpty from deleting it, so lstat finds old_. PlaceUpdate then
  // fails with ENOTEMPTY before any rename.
  WriteFile(old_ / "stale", "x");
  auto st = Place(dir_);
  EXPECT_TRUE(st.HasError());
  EXPECT_EQ(st.Msg, "Can't rename old orvella.");
  EXPECT_NE(lines_.find("Error updating renaming rename "), std::string::npos) << lines_;
  EXPECT_EQ(ReadFile(app_ / "version"), "1");
}

TEST_F(PlaceUpdateTest, AFailedSecondRenamePutsTheRunningBundleBack) {
  // An update on another file system cannot be renamed into place.
  fs::path shm = "/dev/shm";
  // The update must sit on another device than app_, or the test has nothing to show.
  struct stat a, b;
  if (stat(shm.c_str(), &a) != 0 || stat(tmp_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to move from";
  // The process id in the name keeps parallel test runs apart.
  fs::path far = shm / ("orvella-test-" + std::to_string(getpid()));
  MakeUpdate(far, key_);
  // If renameat2 is supported, the cross-device exchange fails with an errno other than EINVAL or
  // ENOSYS, and nothing moves. If it is not, the fallback moves app_ aside, fails the second
  // rename, and moves app_ back. Both paths give this message and leave no old_.
  auto st = Place(far);
  fs::remove_all(far);
  EXPECT_TRUE(st.HasError());
  EXPECT_EQ(st.Msg, "Can't move in new orvella");
  EXPECT_NE(lines_.find("Error updating renaming (2)"), std::string::npos) << lines_;
  EXPECT_EQ(ReadFile(app_ / "version"), "1");
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(PlaceUpdateTest, OtherFilesOfTheUnpackedDirectoryStay) {
  // Only the bundle moves, so dir_ still holds __MACOSX. RemoveIfEmpty then cannot delete dir_,
  // and the entry stays.
  WriteFile(dir_ / "__MACOSX" / "x", "x");
  auto st = Place(dir_);
  ASSERT_FALSE(st.HasError()) << st.Error();
  EXPECT_TRUE(fs::exists(dir_ / "__MACOSX" / "x"));
  ASSERT_TRUE(WaitForFile(record_, 10s));
}

TEST(StartDetachedTest, TheProgramGetsSigpipeBackThoughThisProcessIgnoresIt) {
  s3::testing::TempDir tmp;
  const fs::path out = tmp.path() / "ignored";
  // Ignored dispositions are inherited across exec, so without the spawn attribute's signal
  // default the child would start with SIGPIPE ignored.
  auto before = std::signal(SIGPIPE, SIG_IGN);
  Status started = StartDetached(
      "/bin/sh", {"-c", "grep SigIgn /proc/self/status > " + out.string() + ".part && mv " +
                            out.string() + ".part " + out.string()});
  std::signal(SIGPIPE, before);
  ASSERT_TRUE(started) << started.error().text;
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::string label, mask;
  // The line reads "SigIgn:" followed by the hex mask of ignored signals.
  ASSERT_TRUE(in >> label >> mask);
  // Signal 13 is bit 12 of the mask.
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

}  // namespace
}  // namespace orvella::updater
