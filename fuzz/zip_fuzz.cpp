// Archives from downloads (plugin tag archives, update bundles): any bytes
// unpack or are refused, and nothing is ever written outside the
// destination: its parent holds only the destination and a sentinel file
// afterwards, and no symbolic link appears below it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lib/log/diag.h"
#include "updater/zip.h"

namespace {

namespace fs = std::filesystem;

std::string base;  // a private directory for this process
constexpr const char* kSentinelText = "untouched";

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "zip: %s\n", what.c_str());
  std::abort();
}

void Check(const fs::path& dest) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    std::string name = e.path().filename();
    if (name != "out" && name != "sentinel") Broken("written outside the destination: " + name);
  }
  std::ifstream in(fs::path(base) / "sentinel");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text != kSentinelText) Broken("the file beside the destination changed");
  if (!fs::exists(dest)) return;
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) Broken("a symbolic link was unpacked: " + it->path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  const char* t = std::getenv("TMPDIR");
  std::string templ = std::string(t && *t ? t : "/tmp") + "/zip_fuzz_XXXXXX";
  if (!::mkdtemp(templ.data())) Broken("cannot make a temporary directory");
  base = templ;
  std::ofstream(fs::path(base) / "sentinel") << kSentinelText;
  // Removed at exit; a crash leaves it for a look.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path dest = fs::path(base) / "out";
  std::error_code ec;
  fs::create_directory(dest, ec);
  orvella::BytesView bytes(reinterpret_cast<const char*>(data), size);
  orvella::updater::BytesReaderAt reader(bytes);
  orvella::updater::ExtractOptions options;
  options.keep_executable = size % 2 == 1;
  options.links_as_files = size % 4 >= 2;
  (void)orvella::updater::ExtractZip(reader, static_cast<int64_t>(size), dest.string(), options);
  Check(dest);
  fs::remove_all(dest, ec);
  return 0;
}
