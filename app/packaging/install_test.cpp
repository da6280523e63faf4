/*
 * Tests installing, removing and updating plugins, and clearing leftovers, end to end against a
 * fake GitHub server on loopback. Each test sets tags, manifests and zip archives on that server
 * and runs Packager operations on a fresh plugin directory inside a temporary directory. It then
 * checks the error texts, the captured diagnostic lines and the plugin directory's listing. It
 * also checks that no download archive or working folder is left beside the plugins.
 */
#include "app/packaging/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/log/diag_capture.h"
#include "testing/child_process.h"
#include "testing/github_stand_in.h"
#include "testing/zip_archives.h"

namespace orvella::packaging {
namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::ReadFile;
using testing::FakeGitHub;
using testing::FakeTag;

// A Packager on a fresh plugin directory, with GitHub's hosts on loopback.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = FakeGitHub::Start();
    ASSERT_TRUE(g);
    github_ = std::move(*g);
    packager_.Hosts.github_api = github_->URL();
    packager_.Hosts.github_raw = github_->URL();
    packager_.TempDirectory = tmp_.path().string();
    packager_.Plugin = (tmp_.path() / "plugins").string();
    ASSERT_TRUE(packager_.CreatePluginDirectory());
  }
  // Keeps the lines printed during this one install in lines_, replacing those of the previous
  // call. This lets a test check the logged manifest URL or "Error decoding body".
  Status Install(const std::string& url) {
    log::DiagnosticLines lines;
    auto st = packager_.InstallPlugin(url);
    lines_ = lines.TakeText();
    return st;
  }
  // Sorted, so comparisons do not depend on directory order. Hidden names are listed too, so an
  // unpack or removal folder left behind shows up here.
  std::vector<std::string> PluginDir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(packager_.Plugin))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every entry of the temporary directory but the plugin directory, so any download archive that
  // outlived its TempFile is caught.
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename() != "plugins") out.push_back(e.path().filename());
    return out;
  }

  s3::testing::TempDir tmp_;
  std::unique_ptr<FakeGitHub> github_;
  Packager packager_;
  std::string lines_;
};

// "latest" is skipped because it does not begin with "v", and v1.2.0 wins over v9.0.0 only because
// it comes first in the API's order.
TEST_F(InstallTest, InstallsTheFirstReleaseTagInTheAPIsOrder) {
  github_->SetTags("alice", "Hello",
                   {
                       {"latest", "aaaaaaa1", {}, {}, {}, {}},
                       FakeGitHub::ReleaseTag("alice", "Hello", "v1.2.0", "bbbbbbb2"),
                       FakeGitHub::ReleaseTag("alice", "Hello", "v9.0.0", "ccccccc3"),
                   });
  auto st = Install("http://github.com/alice/Hello");
  ASSERT_TRUE(st) << st.error().text << lines_;
  fs::path dir = fs::path(packager_.Plugin) / "com.github.alice.Hello";
  EXPECT_EQ(ReadFile(dir / "index.html"), "<p>1.2.0</p>");
  EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.Hello"});
  EXPECT_TRUE(TempLeftovers().empty());
  // Exactly one line is printed: the raw manifest URL that VerifyPlugin logs.
  EXPECT_EQ(lines_, github_->URL() + "/alice/Hello/v1.2.0/package.json\n");
  auto all = packager_.AllPlugins();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Version, "1.2.0");
}

TEST_F(InstallTest, RefusedInstallations) {
  FakeTag wrong_id = FakeGitHub::ReleaseTag("alice", "other", "v1.0.0", "ddddddd4");
  FakeTag wrong_version = FakeGitHub::ReleaseTag("alice", "ver", "v1.0.0", "eeeeeee5");
  wrong_version.manifest = R"({"id":"com.github.alice.ver","version":"v1.0.0"})";
  FakeTag no_manifest = FakeGitHub::ReleaseTag("alice", "gone", "v1.0.0", "fffffff6");
  no_manifest.manifest.reset();
  FakeTag double_v = FakeGitHub::ReleaseTag("alice", "vv", "vv2.0.0", "aaaaaaa7");
  double_v.manifest = R"({"id":"com.github.alice.vv","version":"v2.0.0"})";
  github_->SetTags("alice", "Other", {wrong_id});
  github_->SetTags("alice", "ver", {wrong_version});
  github_->SetTags("alice", "gone", {no_manifest});
  github_->SetTags("alice", "vv", {double_v});
  github_->SetTags("alice", "norelease",
                   {{"1.0.0", "bbbbbbb8", {}, {}, {}, {}}, {"latest", "ccccccc9", {}, {}, {}, {}}});

  // Each URL is refused at a different step: the web host prefix, the user and repository names,
  // the tag list, the GET itself, the manifest's id, and its version. The last case is the
  // manifest's JSON.
  struct Case {
    const char* url;
    const char* error;  // the start of the error's text
  } cases[] = {
      {"https://github.com/alice/Hello", "Not a valid github repo url."},
      {"http://gitlab.com/alice/Hello", "Not a valid github repo url."},
      {"", "Not a valid github repo url."},
      {"http://github.com/alice/", "Not a valid github repo url."},
      {"http://github.com/alice/..", "Not a valid github repo url."},
      {"http://github.com/alice/norelease", "Can't install a repository without a release."},
      {"http://github.com/alice/missing", "GET "},
      {"http://github.com/alice/Other",
       "Couldn't get plugin as ids didn't match. Expected com.github.alice.Other, got "
       "com.github.alice.other"},
      {"http://github.com/alice/ver",
       "Plugin doesn't have correct version (1.0.0) in the manifest file (v1.0.0)."},
      {"http://github.com/alice/gone", "[json.exception.parse_error"},
  };
  // Each case starts from the same empty plugin directory, since a refused install must leave
  // nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = Install(c.url);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(c.error)) << st.error().text;
  }
  // "vv2.0.0" asks for the version "v2.0.0": only one "v" is taken off.
  EXPECT_TRUE(Install("http://github.com/alice/vv"));
  // Repeated to capture this install's lines, which show the manifest that did not decode. The
  // manifest is read whatever the reply's status.
  ASSERT_FALSE(Install("http://github.com/alice/gone"));
  EXPECT_NE(lines_.find("Error decoding body\n"), std::string::npos) << lines_;
  // Of all the attempts, only the "vv" release got in.
  EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.vv"});
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(InstallTest, AnInstalledPluginIsNotInstalledTwice) {
  github_->SetTags("alice", "Hello",
                   {FakeGitHub::ReleaseTag("alice", "Hello", "v1.0.0", "abcdef1")});
  ASSERT_TRUE(Install("http://github.com/alice/Hello"));
  // The second install fails at the rename, because RenameNoReplace never replaces an existing
  // folder; its unpack folder still goes away.
  auto st = Install("http://github.com/alice/Hello");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("rename ")) << st.error().text;
  EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.Hello"});
}

// Each archive either escapes or does not open with its folder. Resolved from the unpack folder,
// "x/../../../evil" would land at tmp_/evil, which the last check looks for.
TEST_F(InstallTest, ArchivesMustNotReachOutOrAroundTheirFolder) {
  struct Case {
    const char* what;
    std::vector<updater::testing::ZipEntry> entries;
  } cases[] = {
      {"climbing", {{"x/", ""}, {"x/../../../evil", "x"}}},
      {"no folder first", {{"package.json", "{}"}, {"x/a", "a"}}},
      {"skipped first", {{"__MACOSX/../../evil", "x"}, {"x/a", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTag tag = FakeGitHub::ReleaseTag("alice", "bad", "v1.0.0", "abcdef2");
    auto zip = updater::testing::MakeZip(c.entries);
    ASSERT_TRUE(zip);
    tag.zip = *zip;
    github_->SetTags("alice", "bad", {tag});
    EXPECT_FALSE(Install("http://github.com/alice/bad"));
    // Empty means no unpack folder survived the failed install either.
    EXPECT_TRUE(PluginDir().empty());
    EXPECT_TRUE(TempLeftovers().empty());
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil"));
  }
}

// The archive's own manifest is what gets installed: it passes the checks of
// the downloaded one, and both are bounded in size.
TEST_F(InstallTest, ManifestsInTheArchiveAndOnGitHubAreCheckedAndBounded) {
  // The archive's one folder. Any name works, since FetchRelease takes the first entry's.
  const std::string kFolder = "alice-p-abcdef8/";
  // Pads the description with 'x' so the text is exactly size bytes. A 60-byte start with size 100
  // gets 38 x's plus the closing quote and brace. With size 0 nothing is added.
  auto manifest = [](const std::string& id, const std::string& version, size_t size = 0) {
    std::string text = R"({"id":")" + id + R"(","version":")" + version + R"(","description":")";
    if (size > text.size() + 2) text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  const std::string good = manifest("com.github.alice.p", "1.0.0");
  struct Case {
    const char* what;
    std::optional<std::string> raw;       // on the raw-file host
    std::optional<std::string> archived;  // in the archive's folder
    // Both bounds are hit at one byte past kMaxManifestBytes. Past the archive's bound the failure
    // comes from reading the file; past the raw host's it comes from the reply limit.
    std::string error;                    // in the error's text; empty: installed
  } cases[] = {
      {"both alike", good, good, ""},
      {"archive up to the bound", good, manifest("com.github.alice.p", "1.0.0", kMaxManifestBytes),
       ""},
      {"archive for another id", good, manifest("com.github.mallory.p", "1.0.0"),
       "The plugin archive's package.json: Couldn't get plugin as ids didn't match. Expected "
       "com.github.alice.p, got com.github.mallory.p"},
      {"archive of another version", good, manifest("com.github.alice.p", "9.9.9"),
       "The plugin archive's package.json: Plugin doesn't have correct version (1.0.0) in the "
       "manifest file (9.9.9)."},
      {"archive not JSON", good, "{nope", "The plugin archive's package.json: [json.exception"},
      {"archive without one", good, std::nullopt,
       "The plugin archive has no package.json in its folder."},
      {"archive past the bound", good,
       manifest("com.github.alice.p", "1.0.0", kMaxManifestBytes + 1),
       "The plugin archive's package.json: "},
      {"raw past the bound", manifest("com.github.alice.p", "1.0.0", kMaxManifestBytes + 1), good,
       "Maximum file size exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<updater::testing::ZipEntry> entries = {{kFolder, ""},
                                                       {kFolder + "index.html", "<p>p</p>"}};
    if (c.archived) entries.push_back({kFolder + "package.json", *c.archived});
    auto zip = updater::testing::MakeZip(entries);
    ASSERT_TRUE(zip);
    FakeTag tag = FakeGitHub::ReleaseTag("alice", "p", "v1.0.0", "abcdef8");
    tag.manifest = c.raw;
    tag.zip = *zip;
    github_->SetTags("alice", "p", {tag});
    auto st = Install("http://github.com/alice/p");
    // After a good install, the plugin is uninstalled so that the next case starts from an empty
    // plugin directory.
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.p"});
      ASSERT_TRUE(packager_.UninstallPlugin("com.github.alice.p"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find(c.error), std::string::npos) << st.error().text;
      EXPECT_TRUE(PluginDir().empty());
    }
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

// Uninstall refuses any id that is not one directory name before anything moves. "../keep" would
// reach tmp_/keep, and "com.github.a.b/sub" a folder inside a plugin.
TEST_F(InstallTest, UninstallTakesOnlyADirectoryName) {
  fs::create_directories(fs::path(packager_.Plugin) / "com.github.a.b" / "sub");
  fs::create_directories(tmp_.path() / "keep");
  for (const char* id : {"", ".", "..", "../keep", "com.github.a.b/sub", "/tmp"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(packager_.UninstallPlugin(id));
  }
  EXPECT_TRUE(fs::exists(tmp_.path() / "keep"));
  EXPECT_TRUE(fs::exists(fs::path(packager_.Plugin) / "com.github.a.b" / "sub"));
  EXPECT_TRUE(packager_.UninstallPlugin("com.github.a.b"));
  // Removing a plugin that is not there succeeds, because the rename's not-found error counts as
  // done.
  EXPECT_TRUE(packager_.UninstallPlugin("com.github.never.there"));
  // Nothing is left, not even the removal folders.
  EXPECT_TRUE(PluginDir().empty());
}

// Three plugins are installed, but only alice's gets a newer tag. bob's stays at 1.0.0, so it is
// not listed, and carol's id cannot be parsed.
TEST_F(InstallTest, UpdatesAreNewerReleasesWithTheirChangelog) {
  github_->SetTags("alice", "Hello",
                   {FakeGitHub::ReleaseTag("alice", "Hello", "v1.0.0", "abcdef3")});
  github_->SetTags("bob", "same", {FakeGitHub::ReleaseTag("bob", "same", "v1.0.0", "abcdef4")});
  ASSERT_TRUE(Install("http://github.com/alice/Hello"));
  ASSERT_TRUE(Install("http://github.com/bob/same"));
  // A repository name with a dot gives an id of five pieces.
  fs::path dotted = fs::path(packager_.Plugin) / "com.github.carol.my.plugin";
  fs::create_directories(dotted);
  std::ofstream(dotted / "package.json")
      << R"({"id":"com.github.carol.my.plugin","version":"1.0.0"})";

  FakeTag listed = FakeGitHub::ReleaseTag("alice", "Hello", "v1.10.0", "abcdef5");
  listed.list_message = "From the list.";
  // 1.10.0 must compare as newer than 1.0.0 by its numbers, not by its text.
  github_->SetTags("alice", "Hello", {listed});
  log::DiagnosticLines captured;
  auto updates = packager_.CheckForPluginUpdates();
  std::string lines = captured.TakeText();
  ASSERT_TRUE(updates) << updates.error().text;
  ASSERT_EQ(updates->size(), 1u);
  const PluginUpdate& u = (*updates)[0];
  EXPECT_EQ(u.Id, "com.github.alice.Hello");
  EXPECT_EQ(u.Version.str(), "1.10.0");
  EXPECT_EQ(u.Changelog, "From the list.");
  EXPECT_EQ(u.Repository, "http://github.com/alice/Hello");
  // The malformed id is logged with its pieces in brackets and skipped, without failing the whole
  // check.
  EXPECT_NE(lines.find("Error checking for updates on plugin com.github.carol.my.plugin Unable to "
                       "get plugin with malformed id ([com github carol my plugin]).\n"),
            std::string::npos)
      << lines;

  // Without a message in the list, the commit's message is asked for.
  github_->SetTags("alice", "Hello",
                   {FakeGitHub::ReleaseTag("alice", "Hello", "v2.0.0", "abcdef6")});
  updates = packager_.CheckForPluginUpdates();
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ((*updates)[0].Changelog, "Release 2.0.0.");
  // The keys come out in the order Describe lists them, with the version as its text.
  EXPECT_EQ(updates->at(0).ToJSON().dump(),
            R"({"Id":"com.github.alice.Hello","Version":"2.0.0","Changelog":"Release 2.0.0.",)"
            R"("Repository":"http://github.com/alice/Hello"})");

  // The lines this update prints are dropped from the capture.
  ASSERT_TRUE(packager_.ExecuteUpdate((*updates)[0]));
  (void)captured.Take();
  EXPECT_EQ(ReadFile(fs::path(packager_.Plugin) / "com.github.alice.Hello" / "index.html"),
            "<p>2.0.0</p>");

  // An update that cannot be installed leaves the installed version as it
  // was, and nothing beside it.
  PluginUpdate broken = (*updates)[0];
  // Refused at the web host prefix, before anything is downloaded.
  broken.Repository = "https://github.com/alice/Hello";
  EXPECT_FALSE(packager_.ExecuteUpdate(broken));
  PluginUpdate other = (*updates)[0];
  // bob's release holds com.github.bob.same, so the id check refuses it after unpacking.
  other.Repository = "http://github.com/bob/same";
  EXPECT_FALSE(packager_.ExecuteUpdate(other));
  EXPECT_EQ(ReadFile(fs::path(packager_.Plugin) / "com.github.alice.Hello" / "index.html"),
            "<p>2.0.0</p>");
  // After both failed updates, no unpack folder is left beside the three plugins.
  EXPECT_EQ(PluginDir(), (std::vector<std::string>{"com.github.alice.Hello", "com.github.bob.same",
                                                   "com.github.carol.my.plugin"}));
}

// What a crash left is removed at the next start: unpack and removal
// folders among the plugins, our own archives in the temporary directory;
// nothing else, and never a plugin.
TEST_F(InstallTest, LeftoversOfCutShortWorkAreRemoved) {
  // Beside one real plugin, this builds what an interrupted run could leave: an unpack folder, a
  // removal folder, and one of our download archives. It also adds a file with another name that
  // must survive.
  github_->SetTags("alice", "Hello",
                   {FakeGitHub::ReleaseTag("alice", "Hello", "v1.0.0", "abcdef3")});
  ASSERT_TRUE(Install("http://github.com/alice/Hello"));
  fs::path plugins = packager_.Plugin;
  fs::create_directories(plugins / ".orvella_plugin_extract_abc123" / "alice-Hello-x");
  fs::create_directories(plugins / ".orvella_plugin_remove_def456" / "plugin" / "sub");
  std::ofstream(tmp_.path() / "orvella_plugin_download_xyz789") << "PK";
  std::ofstream(tmp_.path() / "someone_elses") << "x";
  // A leftover is never listed, even holding a manifest of its own name.
  std::ofstream(plugins / ".orvella_plugin_remove_def456" / "package.json")
      << R"({"id":".orvella_plugin_remove_def456","version":"1.0.0"})";
  // The removal folder holds a manifest naming itself, yet only the real plugin is listed.
  auto listed = packager_.AllPlugins();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // The archive goes because it is a regular file with our prefix owned by the effective user;
  // "someone_elses" stays.
  ASSERT_TRUE(packager_.RemoveLeftovers());
  EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.Hello"});
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{"someone_elses"});
  EXPECT_TRUE(fs::exists(plugins / "com.github.alice.Hello" / "package.json"));
}

// A removal moves the plugin out of the listing in one step before it
// deletes it; an update swaps the new version in, and the old one goes.
TEST_F(InstallTest, UninstallAndUpdateLeaveNothingBeside) {
  github_->SetTags("alice", "Hello",
                   {FakeGitHub::ReleaseTag("alice", "Hello", "v1.0.0", "abcdef3")});
  ASSERT_TRUE(Install("http://github.com/alice/Hello"));
  github_->SetTags("alice", "Hello",
                   {FakeGitHub::ReleaseTag("alice", "Hello", "v1.1.0", "abcdef4")});
  PluginUpdate update{"com.github.alice.Hello", SemVer("1.1.0"), "",
                      "http://github.com/alice/Hello"};
  // The new version takes the old one's place, and the old one goes with the unpack folder, so
  // only one entry remains.
  ASSERT_TRUE(packager_.ExecuteUpdate(update));
  EXPECT_EQ(ReadFile(fs::path(packager_.Plugin) / "com.github.alice.Hello" / "index.html"),
            "<p>1.1.0</p>");
  EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.Hello"});
  ASSERT_TRUE(packager_.UninstallPlugin("com.github.alice.Hello"));
  EXPECT_EQ(PluginDir(), std::vector<std::string>{});
  // An update of a plugin that is not installed installs it.
  ASSERT_TRUE(packager_.ExecuteUpdate(update));
  EXPECT_EQ(PluginDir(), std::vector<std::string>{"com.github.alice.Hello"});
  // Neither path leaves a download archive in the temporary directory.
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvella::packaging
