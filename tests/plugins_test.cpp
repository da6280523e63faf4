// The plugin API through the real orvella program, with GitHub's API,
// raw-file and archive hosts played by a stand-in on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "testing/backend.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/github_stand_in.h"
#include "testing/zip_archives.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvella::e2e::Backend;
using orvella::e2e::Reply;
using orvella::json::Json;
using orvella::packaging::testing::FakeGitHub;
using orvella::packaging::testing::FakeTag;
using orvella::s3::testing::TempDir;

// A tag carrying only a name and a commit sha, every other field left empty; in these tests the
// program never installs from one: the "nightly" tag listed first is passed over, and a repository
// holding only such a tag cannot be installed.
FakeTag Plain(const char* name, const char* sha) { return FakeTag{name, sha, {}, {}, {}, {}}; }

// The most memory the process has held so far, in MiB (VmHWM of /proc).
long PeakMiB(pid_t pid) {
  // If the status file cannot be opened, the loop reads no line and the function answers -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:   204800 kB": std::stol skips the spaces after the colon and
    // stops before " kB", so 204800 kB becomes 200 MiB, rounded down.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  // No VmHWM line was found; callers assert a positive value, so this shows up as a failure.
  return -1;
}

// A valid manifest of about `size` bytes: the rest is its description.
std::string Manifest(const std::string& id, const std::string& version, size_t size) {
  // The description starts empty so that the first dump measures every byte that is not
  // description.
  Json j{{"id", id}, {"name", "Big"}, {"version", version}, {"description", ""}};
  // For example, a base of 70 bytes and a size of 100 gives 30 'x' characters and a 100-byte dump,
  // since 'x' needs no escaping; a size at or below the base leaves the manifest at its base size.
  size_t base = j.dump().size();
  if (size > base) j["description"] = std::string(size - base, 'x');
  return j.dump();
}

// Each test gets its own FakeGitHub and its own orvella program, with data, log and TMPDIR all
// inside a fresh temporary directory.
class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program listens on a fixed address, so a busy port skips the test rather than failing
    // it.
    if (!orvella::e2e::PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
    auto g = FakeGitHub::Start();
    ASSERT_TRUE(g);
    github_ = std::move(*g);
    // Made before the start so that the program's temporary files land inside the test's
    // directory, where they are removed with it.
    fs::create_directories(tmp_.path() / "tmp");
    // The API host and the raw-file host both point at the same FakeGitHub URL.
    program_ = std::make_unique<Backend>(
        Backend::Options{.program = ORVELLA_BIN,
                         .data = tmp_.path() / "data",
                         .log = tmp_.path() / "out.txt",
                         .env = {{"ORVGITHUBAPI", github_->URL()},
                                 {"ORVGITHUBRAW", github_->URL()},
                                 {"ORVTIMEOUT", "10"},
                                 {"TMPDIR", (tmp_.path() / "tmp").string()}}});
    auto started = program_->Start();
    // Checked before the assertion, so losing a race for the port skips the test instead of
    // failing it.
    if (program_->AddressTaken()) GTEST_SKIP() << started.error().text;
    ASSERT_TRUE(started) << started.error().text;
  }

  // Answers status and body; the diagnostic lines it caused are in Output.
  std::pair<long, std::string> Post(const std::string& path, const std::string& body = "") {
    // A status of 0 means the program gave no reply at all.
    Reply res = program_->Call(path, body);
    EXPECT_NE(res.status, 0) << res.body;
    // Returns early so that no header is read from a missing reply; the comparisons in the test
    // then fail.
    if (res.status == 0) return {0, ""};
    // Every answered request, success or failure, must carry this origin header, so each Post
    // checks it.
    EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), "http://app.orvella:7776");
    return {res.status, res.body};
  }
  Json Installed() {
    auto [code, body] = Post("/plugins");
    EXPECT_EQ(code, 200);
    // A body that does not parse yields an empty Json, which makes the caller's size checks fail.
    auto j = orvella::json::Parse(body);
    return j ? *j : Json();
  }
  // Installed plugins live under data/plugins/<id>, with ids of the form
  // com.github.<owner>.<repo>.
  fs::path PluginDir(const std::string& id) const { return tmp_.path() / "data" / "plugins" / id; }

  TempDir tmp_;
  std::unique_ptr<FakeGitHub> github_;
  std::unique_ptr<Backend> program_;
};

TEST_F(PluginsTest, InstallListUpdateAndUninstall) {
  github_->SetTags(
      "alice", "hello",
      {Plain("nightly", "1111111"), FakeGitHub::ReleaseTag("alice", "hello", "v1.0.0", "2222222"),
       FakeGitHub::ReleaseTag("alice", "hello", "v3.0.0", "3333333")});
  // With nothing installed, the update check answers an empty JSON array.
  EXPECT_EQ(Post("/plugins/updates"), std::make_pair(200L, std::string("[]")));

  // Keys match without regard to case.
  auto installed = Post("/plugins/install", R"({"repository":"http://github.com/alice/hello"})");
  // The request above spells the key in lower case and is still accepted.
  ASSERT_EQ(installed, std::make_pair(200L, std::string("OK"))) << program_->Output();
  // The id is made from the repository URL's owner and name.
  EXPECT_TRUE(fs::exists(PluginDir("com.github.alice.hello") / "package.json"));
  Json list = Installed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], "com.github.alice.hello");
  EXPECT_EQ(list[0]["version"], "1.0.0");  // the first "v" tag in the API's order
  EXPECT_EQ(Post("/plugins/updates"), std::make_pair(200L, std::string("[]")));

  // Replacing the tags with a single newer release is what makes an update appear.
  github_->SetTags("alice", "hello",
                   {FakeGitHub::ReleaseTag("alice", "hello", "v1.1.0", "4444444")});
  auto [code, body] = Post("/plugins/updates");
  ASSERT_EQ(code, 200) << program_->Output();
  // The update entry uses capitalized keys, unlike the listing's lowercase "id" and "version", and
  // its version drops the tag's "v".
  EXPECT_EQ(body,
            R"([{"Id":"com.github.alice.hello","Version":"1.1.0","Changelog":"Release 1.1.0.",)"
            R"("Repository":"http://github.com/alice/hello"}])");

  // The entry from /plugins/updates is sent back unchanged as the body of the update request.
  Json update = orvella::json::Parse(body)->at(0);
  ASSERT_EQ(Post("/plugins/update", update.dump()), std::make_pair(200L, std::string("OK")))
      << program_->Output();
  list = Installed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["version"], "1.1.0");
  // Once the newest release is installed, no update is offered.
  EXPECT_EQ(Post("/plugins/updates"), std::make_pair(200L, std::string("[]")));

  ASSERT_EQ(Post("/plugins/uninstall", R"({"Id":"com.github.alice.hello"})"),
            std::make_pair(200L, std::string("OK")));
  // Uninstalling removes the plugin's whole directory.
  EXPECT_FALSE(fs::exists(PluginDir("com.github.alice.hello")));
  EXPECT_EQ(Installed(), Json::array());
}

TEST_F(PluginsTest, FailuresAnswer500WithTheReasonInADiagnosticLine) {
  github_->SetTags("alice", "hello",
                   {FakeGitHub::ReleaseTag("alice", "hello", "v1.0.0", "2222222")});
  // A repository whose only tag is one made by Plain.
  github_->SetTags("alice", "none", {Plain("1.0", "5555555")});
  // The repository is named "Case" while the release's manifest is made for "case", so the two ids
  // differ only in letter case and are expected to be refused.
  github_->SetTags("alice", "Case", {FakeGitHub::ReleaseTag("alice", "case", "v1.0.0", "6666666")});
  FakeTag version = FakeGitHub::ReleaseTag("alice", "ver", "v2.0.0", "7777777");
  // The manifest's version differs from the tag's.
  version.manifest = R"({"id":"com.github.alice.ver","version":"2.0.1"})";
  github_->SetTags("alice", "ver", {version});
  FakeTag gone = FakeGitHub::ReleaseTag("alice", "gone", "v1.0.0", "8888888");
  // Without a manifest, the expected diagnostic is a JSON parse error.
  gone.manifest.reset();
  github_->SetTags("alice", "gone", {gone});
  // Installing hello first makes the later attempt to install it again fail at the rename step.
  ASSERT_EQ(Post("/plugins/install", R"({"Repository":"http://github.com/alice/hello"})").first,
            200);

  // Each case is the request path, its body, and a piece of text that must appear in the program's
  // diagnostic output.
  struct Case {
    std::string path, body, line;
  } cases[] = {
      {"/plugins/install", R"({"Repository":"https://github.com/alice/hello"})",
       "Error install application Not a valid github repo url."},
      {"/plugins/install", R"({"Repository":"http://github.com/alice/none"})",
       "Error install application Can't install a repository without a release."},
      {"/plugins/install", R"({"Repository":"http://github.com/alice/Case"})",
       "Error install application Couldn't get plugin as ids didn't match. Expected "
       "com.github.alice.Case, got com.github.alice.case"},
      {"/plugins/install", R"({"Repository":"http://github.com/alice/ver"})",
       "Error install application Plugin doesn't have correct version (2.0.0) in the manifest "
       "file (2.0.1)."},
      {"/plugins/install", R"({"Repository":"http://github.com/alice/gone"})",
       "Error decoding body\nError install application [json.exception.parse_error"},
      {"/plugins/install", R"({"Repository":"http://github.com/alice/hello"})",
       "Error install application rename "},
      {"/plugins/install", "", "Couldn't deocde JSON Body EOF"},
      {"/plugins/uninstall", R"({"Id":".."})", "Error uninstalling application The plugin id"},
      {"/plugins/update", "[", "Couldn't deocde JSON Body "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Searching only from this offset ties the expected line to this request and not to an earlier
    // one.
    size_t before = program_->Output().size();
    auto [code, body] = Post(c.path, c.body);
    EXPECT_EQ(code, 500);
    // Every failure answers the same generic body; the reason appears only in the diagnostic
    // output.
    EXPECT_EQ(body, "Internal service error.");
    EXPECT_NE(program_->Output().find(c.line, before), std::string::npos) << program_->Output();
  }
  // The installed plugin is untouched by the failed second installation.
  Json list = Installed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "com.github.alice.hello");
  // The failures leave the data directory itself in place.
  EXPECT_TRUE(fs::exists(tmp_.path() / "data"));

  // A preflight runs nothing.
  orvella::http::Request pre;
  pre.method = "OPTIONS";
  pre.url = "http://127.0.0.1:7776/plugins/uninstall";
  pre.headers = {{"Host", "api.orvella:7776"}};
  pre.body = R"({"Id":"com.github.alice.hello"})";
  auto res = orvella::http::Do(pre);
  ASSERT_TRUE(res);
  // The preflight is answered 200 and the plugin is still listed afterwards, so the uninstall body
  // carried with it was not acted on.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Installed().size(), 1u);
}

// GitHub's archive of a repository with symbolic links holds them as link
// entries: the plugin installs, and each is a plain file holding the target.
TEST_F(PluginsTest, ARepositorysLinksInstallAsFilesHoldingTheirTarget) {
  FakeTag tag = FakeGitHub::ReleaseTag("alice", "links", "v1.0.0", "abcdef0");
  // The archive's top folder is named owner-repo-sha, matching the tag made just above.
  const std::string folder = "alice-links-abcdef0/";
  // Entries with mode 0777 and the last field set are link entries, and their content is the
  // link's target, one relative and one absolute.
  auto zip =
      orvella::updater::testing::MakeZip({{folder, ""},
                                          {folder + "package.json", *tag.manifest},
                                          {folder + "index.html", "<p>links</p>"},
                                          {folder + "docs/", ""},
                                          {folder + "docs/start.html", "../index.html", 0777, true},
                                          {folder + "passwd", "/etc/passwd", 0777, true}});
  ASSERT_TRUE(zip) << zip.error().text;
  tag.zip = *zip;
  github_->SetTags("alice", "links", {tag});

  ASSERT_EQ(Post("/plugins/install", R"({"Repository":"http://github.com/alice/links"})"),
            std::make_pair(200L, std::string("OK")))
      << program_->Output();
  const fs::path dir = PluginDir("com.github.alice.links");
  for (const auto& [name, target] : std::vector<std::pair<fs::path, std::string>>{
           {"docs/start.html", "../index.html"}, {"passwd", "/etc/passwd"}}) {
    SCOPED_TRACE(name);
    // symlink_status does not follow links, so a regular file here means the entry was written as
    // a file and not as a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
    // The file's contents are the link's target text.
    EXPECT_EQ(orvella::s3::testing::ReadFile(dir / name), target);
  }
  Json list = Installed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], "com.github.alice.links");
}

// A plugin's manifest of many megabytes, installed by hand or inside a
// release's archive, is refused without being read; the listing keeps
// answering and the back end's memory stays where it was.
TEST_F(PluginsTest, HugeManifestsAreRefusedAndTheListingStaysSmall) {
  // 48 MiB, that is 50,331,648 bytes.
  constexpr size_t kHuge = 48 << 20;
  // The archive's manifest differs from the small one on the raw-file host.
  FakeTag tag = FakeGitHub::ReleaseTag("alice", "big", "v1.0.0", "9999999");
  const std::string folder = "alice-big-9999999/";
  auto zip = orvella::updater::testing::MakeZip(
      {{folder, ""},
       {folder + "package.json", Manifest("com.github.alice.big", "1.0.0", kHuge)},
       {folder + "index.html", "<p>big</p>"}});
  ASSERT_TRUE(zip);
  tag.zip = *zip;
  github_->SetTags("alice", "big", {tag});
  github_->SetTags("alice", "hello",
                   {FakeGitHub::ReleaseTag("alice", "hello", "v1.0.0", "2222222")});
  ASSERT_EQ(Post("/plugins/install", R"({"Repository":"http://github.com/alice/hello"})").first,
            200);

  // Output is measured here so that the search below looks only at lines caused by this
  // installation.
  size_t before = program_->Output().size();
  EXPECT_EQ(Post("/plugins/install", R"({"Repository":"http://github.com/alice/big"})").first, 500);
  EXPECT_NE(program_->Output().find("Error install application The plugin archive's package.json: ",
                                    before),
            std::string::npos)
      << program_->Output().substr(before, 2000);
  // Nothing of the refused install is left in the plugin directory.
  EXPECT_FALSE(fs::exists(PluginDir("com.github.alice.big")));

  // One put in place by hand.
  fs::create_directories(PluginDir("com.github.alice.hand"));
  // Written straight into the plugin directory while the program runs, bypassing the install
  // request.
  std::ofstream(PluginDir("com.github.alice.hand") / "package.json")
      << Manifest("com.github.alice.hand", "1.0.0", kHuge);
  // The baseline is taken after the refused install, so only the listings are measured.
  long start = PeakMiB(program_->pid());
  ASSERT_GT(start, 0);
  // Each of three listings must again log the parse error and list only hello.
  for (int i = 0; i < 3; i++) {
    before = program_->Output().size();
    Json list = Installed();
    ASSERT_EQ(list.size(), 1u) << list.dump().substr(0, 200);
    EXPECT_EQ(list[0]["id"], "com.github.alice.hello");
    EXPECT_NE(program_->Output().find("com.github.alice.hand package.json parse error: ", before),
              std::string::npos)
        << program_->Output().substr(before, 2000);
  }
  // The refused manifests are a multiple of this; the listing never read them.
  long peak = PeakMiB(program_->pid());
  // 16 MiB is a third of one 48 MiB manifest, so reading even one of them into memory would push
  // the peak past the limit.
  EXPECT_LT(peak - start, 16) << "from " << start << " MiB to " << peak << " MiB";
}

// The back end killed at each step of an install, an update and a removal,
// each step reached on purpose (the program stops there when
// ORVELLA_TEST_STOP_AT names it), then started again: the listing holds only
// whole plugins, nothing of the cut-short work is left, and the work can be
// done again.
class PluginCrashTest : public ::testing::Test {
 protected:
  // Each listed plugin is checked file by file across this many pages, so a half-copied version
  // shows up as a short count.
  static constexpr int kFiles = 200;
  // The plugin that the many-file releases install; ExpectNothingLeft allows only this name in the
  // plugin directory.
  static constexpr const char* kId = "com.github.alice.many";

  void SetUp() override {
    // An address of its own: it starts the program again and again.
    if (!orvella::e2e::PortFree(kIP)) GTEST_SKIP() << kIP << ":7776 is in use by another program";
    auto g = FakeGitHub::Start();
    ASSERT_TRUE(g);
    github_ = std::move(*g);
    fs::create_directories(tmp_.path() / "tmp");
  }
  static constexpr const char* kIP = "127.0.0.37";

  // A release of many files, each naming the version.
  FakeTag Release(const std::string& version, const std::string& sha) {
    FakeTag tag = FakeGitHub::ReleaseTag("alice", "many", "v" + version, sha);
    const std::string folder = "alice-many-" + sha + "/";
    std::vector<orvella::updater::testing::ZipEntry> entries = {
        {folder, ""}, {folder + "package.json", *tag.manifest}};
    for (int i = 0; i < kFiles; ++i) {
      // Every page holds the version's text, which lets ListedVersions tell versions apart.
      entries.push_back({folder + "page" + std::to_string(i) + ".html", "<p>" + version + "</p>"});
    }
    auto zip = orvella::updater::testing::MakeZip(entries);
    EXPECT_TRUE(zip);
    // If the archive could not be made, the EXPECT above has already failed and the tag carries an
    // empty archive.
    tag.zip = zip ? *zip : "";
    return tag;
  }

  // (Re)starts the program, stopping at step when it is not empty.
  void Start(const std::string& step) {
    // The previous Backend is released before a new one is made for the same address.
    program_.reset();
    std::vector<std::pair<std::string, std::string>> env = {
        {"ORVGITHUBAPI", github_->URL()},
        {"ORVGITHUBRAW", github_->URL()},
        {"ORVTIMEOUT", "10"},
        {"TMPDIR", (tmp_.path() / "tmp").string()}};
    // An empty step starts the program without a stopping point.
    if (!step.empty()) env.push_back({"ORVELLA_TEST_STOP_AT", step});
    program_ = std::make_unique<Backend>(
        Backend::Options{.program = ORVELLA_BIN,
                         .listen = std::string(kIP) + ":7776",
                         .data = tmp_.path() / "data",
                         .log = tmp_.path() / ("out" + std::to_string(++starts_) + ".txt"),
                         .env = env});
    auto started = program_->Start();
    ASSERT_TRUE(started) << started.error().text;
  }

  // Sends the request, waits until the program has stopped at step, and
  // kills it there.
  void KillAt(const std::string& step, const std::string& path, const std::string& body) {
    // The call runs on its own thread because the program holds the request at the step and does
    // not answer it.
    std::thread call([this, path, body] { (void)program_->Call(path, body, "POST", 60'000); });
    bool stopped = orvella::e2e::Eventually(
        [&] { return program_->Output().find("Stopped at " + step + "\n") != std::string::npos; },
        60s);
    // The kill is sent even when the step was never seen, so that the call returns and the thread
    // can be joined.
    int killed = kill(program_->pid(), SIGKILL);
    // Joined before any assertion: an ASSERT that returned while the thread was still joinable
    // would end the process through std::terminate.
    call.join();
    ASSERT_EQ(killed, 0);
    ASSERT_TRUE(stopped) << "never reached " << step << ": " << program_->Output();
    (void)program_->Wait(20s);
  }

  // Unlike PluginsTest::Post, nothing is checked here, and a status of 0 is passed on.
  std::pair<long, std::string> Post(const std::string& path, const std::string& body = "") {
    Reply res = program_->Call(path, body);
    return {res.status, res.body};
  }

  // The listed plugins, each checked whole: every file of one version.
  std::vector<std::string> ListedVersions() {
    auto [code, body] = Post("/plugins");
    EXPECT_EQ(code, 200) << body;
    auto list = orvella::json::Parse(body);
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& p : *list) {
      std::string version = p["version"].get<std::string>();
      fs::path dir = tmp_.path() / "data" / "plugins" / p["id"].get<std::string>();
      int whole = 0;
      // Each comparison adds 1 when a page holds exactly this version's text.
      for (int i = 0; i < kFiles; ++i) {
        whole += orvella::s3::testing::ReadFile(dir / ("page" + std::to_string(i) + ".html")) ==
                 "<p>" + version + "</p>";
      }
      EXPECT_EQ(whole, kFiles) << version;
      out.push_back(version);
    }
    return out;
  }

  // Nothing but installed plugins in the plugin directory, and no archive of
  // ours in the temporary one.
  void ExpectNothingLeft() {
    std::vector<std::string> plugins, temp;
    // The plugins directory must exist by now: directory_iterator throws on a missing one.
    for (const auto& e : fs::directory_iterator(tmp_.path() / "data" / "plugins"))
      if (e.path().filename() != kId) plugins.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp"))
      temp.push_back(e.path().filename());
    // Comparing with an empty vector prints the leftover names when the check fails.
    EXPECT_EQ(plugins, std::vector<std::string>{});
    EXPECT_EQ(temp, std::vector<std::string>{});
  }

  TempDir tmp_;
  std::unique_ptr<FakeGitHub> github_;
  std::unique_ptr<Backend> program_;
  // Counts the starts so that each gets a fresh log file name.
  int starts_ = 0;
};

TEST_F(PluginCrashTest, KilledAtEachStepLeavesOnlyWholePlugins) {
  const std::string install = R"({"Repository":"http://github.com/alice/many"})";
  // The update body uses the capitalized keys in which /plugins/updates answers.
  const std::string update =
      Json{{"Id", kId}, {"Version", "2.0.0"}, {"Changelog", ""},
           {"Repository", "http://github.com/alice/many"}}
          .dump();
  const std::string uninstall = Json{{"Id", kId}}.dump();
  struct Case {
    const char* step;
    bool installed_before;     // 1.0.0 is installed before; the request is for 2.0.0
    const char* path;          // the request that reaches the step
    // Empty means nothing is listed after the restart.
    std::vector<std::string> after;  // what is listed after the start
  } cases[] = {
      {"plugin-downloaded", false, "/plugins/install", {}},
      {"plugin-unpacked", false, "/plugins/install", {}},
      {"plugin-installed", false, "/plugins/install", {"2.0.0"}},
      {"plugin-downloaded", true, "/plugins/update", {"1.0.0"}},
      {"plugin-unpacked", true, "/plugins/update", {"1.0.0"}},
      {"plugin-swapped", true, "/plugins/update", {"2.0.0"}},
      {"plugin-moved-out", true, "/plugins/uninstall", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + c.step);
    // Each case begins with only 1.0.0 published; the previous case ended with an uninstall, so no
    // plugin is left over from it.
    github_->SetTags("alice", "many", {Release("1.0.0", "1111111")});
    ASSERT_NO_FATAL_FAILURE(Start(""));
    if (c.installed_before) {
      ASSERT_EQ(Post("/plugins/install", install), std::make_pair(200L, std::string("OK")))
          << program_->Output();
    }
    // Published after the optional install, so an install fetches 2.0.0 and an update goes from
    // 1.0.0 to 2.0.0.
    github_->SetTags("alice", "many", {Release("2.0.0", "2222222")});
    program_.reset();
    ASSERT_NO_FATAL_FAILURE(Start(c.step));
    const std::string& body = std::string(c.path) == "/plugins/install"  ? install
                              : std::string(c.path) == "/plugins/update" ? update
                                                                         : uninstall;
    ASSERT_NO_FATAL_FAILURE(KillAt(c.step, c.path, body));

    // Started again without a stop step to see what the killed run left behind.
    ASSERT_NO_FATAL_FAILURE(Start(""));
    EXPECT_EQ(ListedVersions(), c.after) << program_->Output();
    ExpectNothingLeft();
    // The work can be done again, and then holds.
    std::pair<long, std::string> again = c.after.empty() ? Post("/plugins/install", install)
                                                         : Post("/plugins/update", update);
    EXPECT_EQ(again, std::make_pair(200L, std::string("OK"))) << program_->Output();
    EXPECT_EQ(ListedVersions(), std::vector<std::string>{"2.0.0"});
    ExpectNothingLeft();
    // The uninstall leaves the plugin directory empty for the next case.
    EXPECT_EQ(Post("/plugins/uninstall", uninstall), std::make_pair(200L, std::string("OK")));
    EXPECT_EQ(ListedVersions(), std::vector<std::string>{});
    ExpectNothingLeft();
  }
}

}  // namespace
