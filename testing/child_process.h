// For tests: child processes that cannot outlive the test, temporary
// directories and files, and environment variables set for a scope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/stream.h"

namespace orvella::s3::testing {

// A program started with its own arguments and environment additions; its
// standard output and error go to a file. It is killed when the parent dies
// and when the Child is destroyed.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env,
      const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& output() const { return output_; }
  std::string Output() const;

  // Waits until the output holds `text`; false when the deadline passes or
  // the program ends first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) const;
  // Waits for the program to end on its own; its exit status, or an error
  // when the deadline passes (the program is then killed).
  Result<int> Wait(std::chrono::milliseconds deadline);
  // SIGTERM, then SIGKILL when it has not ended within a second.
  void Stop();
  bool Running();

 private:
  Child(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path output_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's whole content; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes content to path, making the directories above it.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace orvella::s3::testing
