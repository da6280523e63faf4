// The relauncher `updater` as a program: its pause, the deletion of the old
// bundle and the start of the launcher, and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::ReadFile;
using namespace std::chrono_literals;
using orvella::s3::testing::Child;
using orvella::s3::testing::TempDir;

class RelauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher is a shell script that writes its first argument and a newline into record_.
    // Run points updater at it through ORVOPEN, so Launched() shows which path updater asked to
    // open.
    std::ofstream(launcher_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << record_.string() << "'\n";
    // Without execute permission the script could not be started, and every case would fail like
    // ALauncherThatCannotStart.
    fs::permissions(launcher_, fs::perms::owner_all);
    MakeOldBundle(old_);
  }
  // What the self-update leaves: the moved-aside bundle with its signature.
  static void MakeOldBundle(const fs::path& dir) {
    fs::create_directories(dir / "Contents");
    std::ofstream(dir / "Contents" / "file") << "old";
    std::ofstream(dir / "orvella.sig") << "signature";
  }
  // Runs updater to its end; its exit status.
  int Run(const std::vector<std::string>& args, const std::string& launcher = "") {
    // An empty launcher argument means launcher_; a non-empty one replaces it in ORVOPEN. The
    // tests read the child's output from out_.
    auto c = Child::Start(ORVELLA_UPDATER_BIN, args,
                          {{"ORVOPEN", launcher.empty() ? launcher_.string() : launcher}}, out_);
    EXPECT_TRUE(c) << c.error().text;
    if (!c) return -1;
    started_ = std::chrono::steady_clock::now();
    // Sampled right after the start, so a later absence of old_ can only come from updater.
    old_present_at_start_ = fs::exists(old_);
    auto code = (*c)->Wait(20s);
    // Time from start to exit; the tests compare it with 500 ms to see the pause.
    took_ = std::chrono::steady_clock::now() - started_;
    EXPECT_TRUE(code);
    return code ? *code : -1;
  }
  // What the launcher was given, once it has run.
  std::string Launched() {
    // Polls up to 500 times at 10 ms, about 5 s, because the launcher may still be writing after
    // updater has exited. It gives an empty string if the launcher never ran.
    for (int i = 0; i < 500 && ReadFile(record_).empty(); ++i) std::this_thread::sleep_for(10ms);
    return ReadFile(record_);
  }

  TempDir tmp_;
  fs::path launcher_ = tmp_.path() / "launcher";
  fs::path record_ = tmp_.path() / "launched";
  fs::path app_ = tmp_.path() / "Orvella.app";
  fs::path old_ = tmp_.path() / ".orvella.old";
  fs::path out_ = tmp_.path() / "out.txt";
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration took_{};
  bool old_present_at_start_ = false;
};

TEST_F(RelauncherTest, DeletesTheOldBundleAfterItsPauseAndOpensTheNewOne) {
  EXPECT_EQ(Run({"-app=" + app_.string(), "-old=" + old_.string()}), 0);
  EXPECT_TRUE(old_present_at_start_);
  // Deletion and launch both come after a pause of at least 500 ms.
  EXPECT_GE(took_, 500ms);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(Launched(), app_.string() + "\n");
  // A successful run prints nothing.
  EXPECT_EQ(ReadFile(out_), "");
}

TEST_F(RelauncherTest, FlagsMayTakeTheirValueSeparately) {
  // Both one-dash and two-dash flags are accepted, each followed by its value as a separate
  // argument.
  EXPECT_EQ(Run({"-app", app_.string(), "--old", old_.string()}), 0);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(Launched(), app_.string() + "\n");
}

TEST_F(RelauncherTest, WithoutOldNothingIsDeletedAndTheAppStillOpens) {
  EXPECT_EQ(Run({"-app=" + app_.string()}), 0);
  EXPECT_TRUE(fs::exists(old_ / "Contents" / "file"));
  EXPECT_EQ(Launched(), app_.string() + "\n");
}

TEST_F(RelauncherTest, AMissingOldBundleCausesNoMessage) {
  // An -old path that does not exist is skipped without any message.
  EXPECT_EQ(Run({"-app=" + app_.string(), "-old=" + (tmp_.path() / "none").string()}), 0);
  EXPECT_EQ(ReadFile(out_), "");
  EXPECT_EQ(Launched(), app_.string() + "\n");
}

TEST_F(RelauncherTest, ThePauseComesFirstAlsoWithoutOld) {
  EXPECT_EQ(Run({"-app=" + app_.string()}), 0);
  EXPECT_GE(took_, 500ms);
  EXPECT_EQ(Launched(), app_.string() + "\n");
}

TEST_F(RelauncherTest, WithoutAppItSaysSoAndDoesNothing) {
  // Three command lines without a usable -app: none at all, only -old, and -app with an empty
  // value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"-old=" + old_.string()},
                                               {"-app=", "-old=" + old_.string()}}) {
    // Labels failures by the last argument, or by nothing for the empty list.
    SCOPED_TRACE(args.empty() ? "" : args.back());
    EXPECT_NE(Run(args), 0);
    std::string out = ReadFile(out_);
    EXPECT_NE(out.find("-app is required"), std::string::npos) << out;
    // The old bundle survives, so nothing was deleted before the missing -app was noticed.
    EXPECT_TRUE(fs::exists(old_ / "Contents" / "file"));
  }
  // Gives a launcher started late time to write record_ before the check that it never ran.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadFile(record_), "");
}

// -old deletes a whole tree: only the old bundle of this application beside
// the new one is taken, anything else is kept with one line, and the new
// bundle is opened all the same.
TEST_F(RelauncherTest, OldMustBeAnOldBundleBesideTheApp) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& tmp)> make;  // the path given to -old
    fs::path kept;                                      // must still exist afterwards
  };
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  const Case cases[] = {
      {"another name",
       [](const fs::path& t) {
         MakeOldBundle(t / "Documents");
         return t / "Documents";
       },
       "Documents/orvella.sig"},
      {"no signature file",
       [](const fs::path& t) {
         fs::remove(t / ".orvella.old" / "orvella.sig");
         return t / ".orvella.old";
       },
       ".orvella.old/Contents/file"},
      {"a signature that is a directory",
       [](const fs::path& t) {
         fs::remove(t / ".orvella.old" / "orvella.sig");
         fs::create_directories(t / ".orvella.old" / "orvella.sig");
         return t / ".orvella.old";
       },
       ".orvella.old/Contents/file"},
      {"a file of that name",
       [](const fs::path& t) {
         // Replaces the bundle directory with a plain file of the same name.
         fs::remove_all(t / ".orvella.old");
         std::ofstream(t / ".orvella.old") << "x";
         return t / ".orvella.old";
       },
       ".orvella.old"},
      {"a link to a bundle",
       [](const fs::path& t) {
         fs::rename(t / ".orvella.old", t / "data");
         // .orvella.old becomes a symlink to a real bundle; the bundle behind the link must be
         // kept.
         fs::create_directory_symlink(t / "data", t / ".orvella.old");
         return t / ".orvella.old";
       },
       "data/Contents/file"},
      {"not beside the app",
       [](const fs::path& t) {
         MakeOldBundle(t / "elsewhere" / ".orvella.old");
         return t / "elsewhere" / ".orvella.old";
       },
       "elsewhere/.orvella.old/orvella.sig"},
      {"a name that breaks the line",
       [](const fs::path& t) {
         // The newline in the name checks that the message stays on one line; the check below
         // replaces it with '?'.
         MakeOldBundle(t / "x\n.orvella.old");
         return t / "x\n.orvella.old";
       },
       "x\n.orvella.old/orvella.sig"},
      {"the app's own directory", [](const fs::path& t) { return t; },
       ".orvella.old/Contents/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh directory with its own app path and .orvella.old, so no case sees
    // another's leftovers.
    TempDir dir;
    fs::path app = dir.path() / "Orvella.app";
    MakeOldBundle(dir.path() / ".orvella.old");
    fs::path old = c.make(dir.path());
    // Without this, Launched() could return the previous case's record at once.
    fs::remove(record_);
    EXPECT_EQ(Run({"-app=" + app.string(), "-old=" + old.string()}), 0);
    EXPECT_TRUE(fs::exists(dir.path() / c.kept));
    std::string out = ReadFile(out_);
    std::string shown = old.string();
    std::replace(shown.begin(), shown.end(), '\n', '?');
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the message.
    EXPECT_EQ(out.rfind("Not removing " + shown + ", which is no old Orvella bundle: ", 0), 0u)
        << out;
    // Exactly one newline: the single message line, with no extra break coming from the path.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(Launched(), app.string() + "\n");
  }
}

TEST_F(RelauncherTest, TheOldBundleMayBeNamedAsTheSelfUpdateNamesIt) {
  // The self-update passes the bundle's path joined with "../.orvella.old".
  fs::create_directories(app_);
  // app_/../.orvella.old names the same directory as old_. app_ is created first so that ".." can
  // be resolved through it.
  EXPECT_EQ(Run({"-app=" + app_.string(), "-old=" + (app_ / ".." / ".orvella.old").string()}), 0);
  EXPECT_FALSE(fs::exists(old_));
  // Only the old bundle goes; the new one stays.
  EXPECT_TRUE(fs::exists(app_));
  EXPECT_EQ(ReadFile(out_), "");
}

TEST_F(RelauncherTest, ALauncherThatCannotStart) {
  // A launcher path that does not exist: updater still exits with 0, and the old bundle is already
  // gone by then.
  EXPECT_EQ(Run({"-app=" + app_.string(), "-old=" + old_.string()},
                (tmp_.path() / "no-such-launcher").string()),
            0);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(ReadFile(out_), "Error starting Orvella again.\n");
}

TEST_F(RelauncherTest, OtherArgumentsPrintTheUsageAndEndTheProgram) {
  for (const char* arg : {"-kill=x", "--verbose", "stray"}) {
    SCOPED_TRACE(arg);
    // An unknown flag, an unknown double-dash flag and a stray positional argument each give exit
    // status 2.
    EXPECT_EQ(Run({arg, "-old=" + old_.string()}), 2);
    std::string out = ReadFile(out_);
    EXPECT_NE(out.find("Usage of updater:"), std::string::npos) << out;
    EXPECT_NE(out.find("-app string"), std::string::npos) << out;
    EXPECT_NE(out.find("Location of the new application to launch."), std::string::npos) << out;
    EXPECT_NE(out.find("-old string"), std::string::npos) << out;
    EXPECT_NE(out.find("Location of the old application to killl."), std::string::npos) << out;
    // The usage ends the program before -old is acted on.
    EXPECT_TRUE(fs::exists(old_));
  }
  // The launcher never ran for any of the three arguments.
  EXPECT_EQ(ReadFile(record_), "");
}

}  // namespace
