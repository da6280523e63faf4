// Plugin versions and ids from manifests, tags and site names: any two texts
// compare as versions without fault, "after" is a strict order, and an id
// taken from a site label is one directory name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/packaging/install.h"
#include "app/packaging/packager.h"
#include "lib/semver/semver.h"
#include "app/server.h"
#include "app/static_sites.h"
#include "lib/json/json.h"
#include "lib/log/diag.h"

namespace {

namespace packaging = orvella::packaging;
namespace semver = orvella::semver;

[[noreturn]] void Broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "semver: %s: \"%.*s\" \"%.*s\"\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Two texts, split at the first line end.
  size_t cut = in.find('\n');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  semver::SemVer x{std::string(a)}, y{std::string(b)};
  bool xy = x.After(y), yx = y.After(x);
  if (xy && yx) Broken("both versions are after each other", a, b);
  if (x.After(x)) Broken("a version is after itself", a);

  for (std::string_view label : {a, b}) {
    std::string id = orvella::app::PluginIdFromLabel(label);
    if (!id.empty() && (id == "." || id == ".." || id.find('/') != std::string::npos))
      Broken("an id from a label is not one directory name", label, id);
    (void)packaging::SingleName(label);
    (void)orvella::app::HostLabel(label, ":7776");
  }

  // A manifest: its id and version are what the packager reads.
  if (auto j = orvella::json::Parse(in)) {
    if (auto p = packaging::Plugin::FromJSON(*j)) {
      (void)p->ToJSON().dump(-1, ' ', false, orvella::json::Json::error_handler_t::replace);
      (void)semver::SemVer(p->Version).After(semver::SemVer("1.0.0"));
    }
    (void)packaging::SimplePlugin::FromJSON(*j);
    (void)packaging::Provider::FromJSON(*j);
  }
  return 0;
}
