#include "testing/s3rver.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvella::s3::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string S3rverProgram() {
  fs::path tools;
  // ORVELLA_TOOLS wins over ORVELLA_SOURCE_DIR, and a set but empty variable counts as unset; with
  // neither and no ORVELLA_SOURCE_ROOT, the result is the relative path node_modules/.bin/s3rver.
  if (const char* t = std::getenv("ORVELLA_TOOLS"); t && *t) {
    tools = t;
  } else if (const char* s = std::getenv("ORVELLA_SOURCE_DIR"); s && *s) {
    tools = fs::path(s) / ".tools";
  } else {
#ifdef ORVELLA_SOURCE_ROOT
    tools = fs::path(ORVELLA_SOURCE_ROOT) / ".tools";
#endif
  }
  return (tools / "node_modules" / ".bin" / "s3rver").string();
}

Result<std::unique_ptr<S3rver>> S3rver::Start(const std::vector<std::string>& buckets) {
  std::unique_ptr<S3rver> s(new S3rver());
  if (s->dir_.path().empty()) return Fail("cannot make a temporary directory");
  std::string program = S3rverProgram();
  if (access(program.c_str(), X_OK) != 0) {
    return Fail("s3rver not found at " + program + " (run scripts/install-deps)");
  }
  fs::path data = s->dir_.path() / "data";
  fs::create_directories(data);
  std::vector<std::string> args{"-d", data.string(), "-a", "127.0.0.1", "-p", "0"};
  for (const auto& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  s->child_ = ORV_TRY(Child::Start(program, args, {}, s->dir_.path() / "s3rver.log"));
  const std::string marker = "S3rver listening on 127.0.0.1:";
  if (!s->child_->WaitForOutput(marker, 60s)) {
    return Fail("s3rver did not start: " + s->child_->Output());
  }
  // The port follows on the same line.
  std::string out;
  auto end = std::chrono::steady_clock::now() + 5s;
  do {
    out = s->child_->Output();
    if (out.find('\n', out.find(marker)) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  // atoi reads digits up to the first non-digit, so "...127.0.0.1:4568\n" gives 4568; no digits
  // give 0, which the range check turns into a failure.
  size_t at = out.find(marker) + marker.size();
  int port = std::atoi(out.c_str() + at);
  if (port <= 0 || port > 65535) return Fail("s3rver printed no port: " + out);
  s->port_ = static_cast<uint16_t>(port);
  return s;
}

}  // namespace orvella::s3::testing
