// For tests: a stand-in notifier program, a shell script written to a fresh
// directory, that records the arguments it was started with.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvella::notifications::testing {

class StandInNotifier {
 public:
  // `tail` runs after the arguments are recorded ("exit 3", "exec sleep 5").
  explicit StandInNotifier(const std::string& tail = "") {
    char tmpl[] = "/tmp/orvella-notifier-XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    program_ = (dir_ / "notifier").string();
    std::ofstream script(program_);
    // Each argument followed by a NUL byte, so that any text survives.
    script << "#!/bin/sh\n"
              "out=\"$(dirname \"$0\")/args\"\n"
              ": > \"$out.tmp\"\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.tmp\"; done\n"
              "mv \"$out.tmp\" \"$out\"\n"
           << tail << "\n";
    script.close();
    ::chmod(program_.c_str(), 0755);
  }
  ~StandInNotifier() { std::filesystem::remove_all(dir_); }
  StandInNotifier(const StandInNotifier&) = delete;
  StandInNotifier& operator=(const StandInNotifier&) = delete;

  const std::string& Program() const { return program_; }
  const std::filesystem::path& Dir() const { return dir_; }
  bool Ran() const { return std::filesystem::exists(dir_ / "args"); }

  // The arguments after the program's name.
  std::vector<std::string> Args() const {
    std::ifstream in(dir_ / "args", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(text.substr(start, nul - start));
    }
    return args;
  }

 private:
  std::filesystem::path dir_;
  std::string program_;
};

}  // namespace orvella::notifications::testing
