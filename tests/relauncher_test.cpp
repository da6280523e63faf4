// The relauncher `updater` as a program: its pause, the deletion of the old
// bundle and the start of the launcher, and its command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    std::ofstream(launcher_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << record_.string() << "'\n";
    fs::permissions(launcher_, fs::perms::owner_all);
    fs::create_directories(old_ / "Contents");
    std::ofstream(old_ / "Contents" / "file") << "old";
  }
  // Runs updater to its end; its exit status.
  int Run(const std::vector<std::string>& args, const std::string& launcher = "") {
    auto c = Child::Start(ORVELLA_UPDATER_BIN, args,
                          {{"ORVOPEN", launcher.empty() ? launcher_.string() : launcher}}, out_);
    EXPECT_TRUE(c) << c.error().text;
    if (!c) return -1;
    started_ = std::chrono::steady_clock::now();
    old_present_at_start_ = fs::exists(old_);
    auto code = (*c)->Wait(20s);
    took_ = std::chrono::steady_clock::now() - started_;
    EXPECT_TRUE(code);
    return code ? *code : -1;
  }
  // What the launcher was given, once it has run.
  std::string Launched() {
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
  EXPECT_GE(took_, 500ms);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(Launched(), app_.string() + "\n");
  EXPECT_EQ(ReadFile(out_), "");
}

TEST_F(RelauncherTest, FlagsMayTakeTheirValueSeparately) {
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
  EXPECT_EQ(Run({"-app=" + app_.string(), "-old=" + (tmp_.path() / "none").string()}), 0);
  EXPECT_EQ(ReadFile(out_), "");
  EXPECT_EQ(Launched(), app_.string() + "\n");
}

TEST_F(RelauncherTest, ThePauseComesFirstAlsoWithoutFlags) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_GE(took_, 500ms);
  EXPECT_EQ(Launched(), "\n");
}

TEST_F(RelauncherTest, ALauncherThatCannotStart) {
  EXPECT_EQ(Run({"-app=" + app_.string(), "-old=" + old_.string()},
                (tmp_.path() / "no-such-launcher").string()),
            0);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(ReadFile(out_), "Error starting Orvella again.\n");
}

TEST_F(RelauncherTest, OtherArgumentsPrintTheUsageAndEndTheProgram) {
  for (const char* arg : {"-kill=x", "--verbose", "stray"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(Run({arg, "-old=" + old_.string()}), 2);
    std::string out = ReadFile(out_);
    EXPECT_NE(out.find("Usage of updater:"), std::string::npos) << out;
    EXPECT_NE(out.find("-app string"), std::string::npos) << out;
    EXPECT_NE(out.find("Location of the new application to launch."), std::string::npos) << out;
    EXPECT_NE(out.find("-old string"), std::string::npos) << out;
    EXPECT_NE(out.find("Location of the old application to killl."), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(old_));
  }
  EXPECT_EQ(ReadFile(record_), "");
}

}  // namespace
