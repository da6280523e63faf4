// For end-to-end tests: orvella-tracker and orvella-dispatcher as real
// programs on loopback, each on a fresh database of the CTest fixture
// "postgres" (the dispatcher also on an SQLite file), the dispatcher with an
// s3rver as its object store. A test that links this is declared with
// orvella_pg_test.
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
#include "testing/eventually.h"
#include "testing/s3rver.h"

namespace orvella::e2e {

inline constexpr std::chrono::seconds kProgramStartDeadline{60};

// A loopback port nothing listens on at the moment of asking.
uint16_t FreePort();

// A memory figure of /proc/<pid>/status in bytes ("VmRSS" now, "VmHWM" at
// its peak); -1 when the process has none.
long StatusBytes(pid_t pid, const std::string& field);

// Waits until 127.0.0.1:port takes a connection; false when the program
// ends first or the deadline passes.
bool WaitUntilListening(uint16_t port, s3::testing::Child& program,
                        std::chrono::milliseconds deadline = kProgramStartDeadline);

// orvella-tracker on a fresh PostgreSQL database, listening when Start
// returns. Its key file and log are "tracker.key" and "tracker.log" in dir.
class TrackerProgram {
 public:
  struct Options {
    std::filesystem::path dir{};
    std::string database_prefix = "tracker";  // names the fresh database
    std::vector<std::string> flags{};          // more flags
    std::string program{};                     // empty: the orvella-tracker built here
  };
  static Result<std::unique_ptr<TrackerProgram>> Start(const Options& options);

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", as clients and the dispatcher's --tracker take it.
  std::string Url() const;
  const std::filesystem::path& KeyFile() const { return key_file_; }
  const std::filesystem::path& Log() const { return child_->output(); }
  std::string Output() const { return child_->Output(); }
  s3::testing::Child& Process() { return *child_; }

 private:
  TrackerProgram() = default;
  uint16_t port_ = 0;
  std::filesystem::path key_file_;
  std::unique_ptr<s3::testing::Child> child_;
};

// orvella-dispatcher registered with a tracker, listening when Start
// returns. Its key file is "<alias>.key" in dir, its log "<alias>.log"
// ("<alias>.<n>.log" after the n-th restart).
class DispatcherProgram {
 public:
  struct Options {
    std::filesystem::path dir{};
    std::string tracker{};             // the tracker's URL: TrackerProgram::Url()
    std::string alias = "dispatcher";  // the name it registers under
    uint16_t port = 0;                 // 0: a free one
    std::string location{};            // what it announces (--me); empty: 127.0.0.1:<port>
    std::string dbtype = "postgres";   // or "sqlite"
    std::string db{};                  // empty: a fresh PostgreSQL database, or
                                       // "<alias>.db" in dir for sqlite
    std::string s3_endpoint{};         // empty: an s3rver of its own
    std::vector<std::string> flags{};  // more flags, such as {"--account-bytes", "1M"}
    // Added to its environment.
    std::vector<std::pair<std::string, std::string>> env{};
    std::string program{};  // empty: the orvella-dispatcher built here
  };
  static Result<std::unique_ptr<DispatcherProgram>> Start(Options options);

  // Stops the program and starts it again on the same port, key file,
  // database and object store.
  Status Restart();
  void Stop() { child_->Stop(); }

  uint16_t Port() const { return options_.port; }
  // "127.0.0.1:<port>": where it listens.
  std::string Url() const;
  // Where it says it is, which clients are sent to.
  const std::string& Location() const { return options_.location; }
  const std::string& Database() const { return options_.db; }
  const std::string& S3Endpoint() const { return options_.s3_endpoint; }
  const std::filesystem::path& KeyFile() const { return key_file_; }
  const std::filesystem::path& Log() const { return child_->output(); }
  std::string Output() const { return child_->Output(); }
  s3::testing::Child& Process() { return *child_; }

 private:
  DispatcherProgram() = default;
  Status Launch();

  Options options_;
  std::filesystem::path key_file_;
  std::unique_ptr<s3::testing::S3rver> s3_;  // when none was named
  std::unique_ptr<s3::testing::Child> child_;
  int starts_ = 0;
};

}  // namespace orvella::e2e
