#include "app/framework/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "lib/log/diag_capture.h"

namespace orvella::framework {
namespace {

namespace fs = std::filesystem;

// A base directory "client" with a sibling "client2", a file outside, links
// in and out, and a link loop.
class FileServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvella-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ / "client";
    fs::create_directories(base_ / "sub");
    fs::create_directories(root_ / "client2");
    Put(base_ / "index.html", "<html>hi</html>");
    Put(base_ / "sub" / "app.js", "var x;");
    Put(base_ / "noext", "data");
    Put(root_ / "client2" / "secret.txt", "secret");
    Put(root_ / "outside.txt", "outside");
    fs::create_symlink(root_ / "outside.txt", base_ / "escape");
    fs::create_symlink("sub/app.js", base_ / "inner-link");
    fs::create_symlink("loop", base_ / "loop");
    ASSERT_EQ(::mkfifo((base_ / "pipe.html").c_str(), 0644), 0);
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  static void Put(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path root_, base_;
};

TEST_F(FileServingTest, ResolvesInsideTheBaseAndRefusesTheRest) {
  struct Case {
    std::string name;
    int code;
    std::string log;  // a line the request must write
  };
  std::vector<Case> cases = {
      {"/index.html", 200, "Opening File " + base_.string() + "/index.html"},
      {"/sub/../sub/app.js", 200, ""},
      {"/inner-link", 200, ""},
      {"", 404, "Turns out it's a directory!"},
      {"/", 404, "Turns out it's a directory!"},
      {"/sub", 404, "Turns out it's a directory!"},
      {"/../client2/secret.txt", 404, "File has incorrect prefix " + base_.string()},
      {"/../../../outside.txt", 404, "File has incorrect prefix"},
      {"/escape", 404, "File has incorrect prefix"},
      {"/index.html/more", 404, "Got an error getting the file"},
      {"/missing.css", 404, "Got an error getting the file"},
      {"/loop", 500, "Error checking file:"},
      {"/pipe.html", 404, "Opening File"},  // nobody writes: opening it would block
      // Names too long for the file system name no file either.
      {"/" + std::string(300, 'n') + ".html", 404, "Got an error getting the file"},
      {[] {
         std::string deep;
         for (int i = 0; i < 2100; ++i) deep += "/d";
         return deep;
       }(),
       404, "Got an error getting the file"},
  };
  log::DiagnosticLines lines;
  for (auto& c : cases) {
    ViewPtr v = ServeFile(base_.string(), c.name);
    std::string out = lines.TakeText();
    EXPECT_EQ(v->Code(), c.code) << c.name;
    EXPECT_NE(out.find(c.log), std::string::npos) << c.name << ": " << out;
    if (c.code == 500) {
      EXPECT_NE(out.find("Unexpected Error Serving File"), std::string::npos);
    }
    if (c.code == 404) {
      EXPECT_EQ(v, Error404());
    }
  }
}

// Without a base there is no directory to stay within: nothing is served,
// not even a file named by its absolute path.
TEST_F(FileServingTest, AnEmptyBaseServesNothing) {
  log::DiagnosticLines lines;
  EXPECT_EQ(ServeFile("", (base_ / "index.html").string()), Error404());
}

TEST_F(FileServingTest, FileViewCarriesSizeTypeAndBody) {
  auto f = GetFile(base_.string(), "/sub/app.js");
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ((*f)->ContentLength(), 6);
  EXPECT_EQ((*f)->ContentType(), "application/x-javascript");
  StringWriter w;
  (*f)->Write(w);
  EXPECT_EQ(w.data(), "var x;");
  auto noext = GetFile(base_.string(), "noext");
  ASSERT_TRUE(noext);
  EXPECT_EQ((*noext)->ContentType(), "");
  auto missing = GetFile(base_.string(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().text, "Couldn't find that file.");
  // Same text, other kind: not the not-found error.
  EXPECT_FALSE(Error::Text("Couldn't find that file.").IsNotFound());
}

TEST_F(FileServingTest, RelativeBaseIsTakenBelowTheWorkingDirectoryOnEveryCall) {
  fs::path cwd = fs::current_path();
  log::DiagnosticLines lines;
  fs::current_path(root_);
  auto ok = GetFile("client", "/index.html");
  auto out_of_base = GetFile("client", "/../client2/secret.txt");
  fs::current_path(root_ / "client2");
  auto moved = GetFile("client", "/index.html");
  fs::current_path(cwd);
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_FALSE(out_of_base);
  EXPECT_TRUE(out_of_base.error().IsNotFound());
  ASSERT_FALSE(moved);
}

// Paths with and without links are served alike: the view names the file
// where it really is, and its type comes from that name.
TEST_F(FileServingTest, TheViewNamesTheFileWhereItReallyIs) {
  fs::create_directory_symlink(base_, root_ / "linked-client");
  struct Case {
    fs::path base;
    std::string name;
    fs::path file;
    std::string type;
  };
  const std::vector<Case> cases = {
      {base_, "/index.html", base_ / "index.html", "text/html; charset=utf-8"},
      {base_, "/inner-link", base_ / "sub" / "app.js", "application/x-javascript"},
      {root_ / "linked-client", "/sub/app.js", base_ / "sub" / "app.js",
       "application/x-javascript"},
  };
  for (const auto& c : cases) {
    auto f = GetFile(c.base.string(), c.name);
    ASSERT_TRUE(f) << c.name << ": " << f.error().text;
    EXPECT_EQ((*f)->Name, fs::canonical(c.file).string()) << c.name;
    EXPECT_EQ((*f)->ContentType(), c.type) << c.name;
  }
}

// Someone who may write in a served directory swaps one of its directories
// for a link to a directory outside, again and again, while its file is
// asked for. Whatever the request meets, it gets the file inside or none:
// never the one outside. (The swap lands between a check and an open only
// now and then, so many requests are made; a bounded count, no clock.)
struct SwapCounts {
  int inside = 0, outside = 0, refused = 0;
};
SwapCounts RequestWhileSwapping(const fs::path& root, const fs::path& base, int requests) {
  fs::create_directories(base / "swap");
  std::ofstream(base / "swap" / "page.html") << "inside";
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "page.html") << "outside";
  fs::create_directory_symlink(root / "elsewhere", base / "swap-link");
  const std::string dir = (base / "swap").string(), link = (base / "swap-link").string();

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  constexpr int kThreads = 4;
  std::atomic<int> inside{0}, outside{0}, refused{0};
  log::DiagnosticLines lines;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < requests / kThreads; ++i) {
        auto f = GetFile(base.string(), "/swap/page.html");
        if (!f) {
          ++refused;
          continue;
        }
        StringWriter w;
        (*f)->Write(w);
        ++(w.data() == "outside" ? outside : inside);
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  swapper.join();
  return {inside, outside, refused};
}

TEST_F(FileServingTest, ADirectorySwappedForALinkNeverServesOutside) {
  SwapCounts n = RequestWhileSwapping(root_, base_, 20000);
  EXPECT_EQ(n.outside, 0) << n.inside << " served inside, " << n.refused << " refused";
  EXPECT_EQ(n.inside + n.outside + n.refused, 20000);
}

// Where the system has no openat2 (an old kernel, a system-call filter),
// each component is opened on its own without following it: the same files
// are served and refused, and the swap still never serves outside.
TEST_F(FileServingTest, WithoutOpenat2TheComponentsAreWalked) {
  auto without_openat2 = [&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      std::_Exit(2);
    }
    int faults = 0;
    const std::vector<std::pair<std::string, int>> cases = {
        {"/index.html", 200}, {"/sub/app.js", 200}, {"/inner-link", 200},   {"/sub", 404},
        {"/escape", 404},     {"/missing", 404},    {"/index.html/x", 404}, {"/loop", 500},
        {"/pipe.html", 404},
    };
    {
      log::DiagnosticLines lines;
      for (const auto& [name, code] : cases) {
        int got = ServeFile(base_.string(), name)->Code();
        if (got != code) {
          std::fprintf(stderr, "%s: %d, not %d\n", name.c_str(), got, code);
          ++faults;
        }
      }
    }
    SwapCounts n = RequestWhileSwapping(root_, base_, 8000);
    if (n.outside != 0 || n.inside == 0) {
      std::fprintf(stderr, "swap: %d inside, %d outside\n", n.inside, n.outside);
      ++faults;
    }
    std::_Exit(faults == 0 ? 0 : 1);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(without_openat2(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvella::framework
