// orvella-sign: writes the code signature of an application bundle with a
// release key, so that installed clients accept it as an update.
//
//   orvella-sign --key release-key.pem --version 1.2.0 --bundle path/to/Orvella.app
#include <cstdio>
#include <regex>
#include <string>

#include "lib/flags/flags.h"
#include "updater/signature.h"

namespace {

constexpr const char* kUsage =
    "usage: orvella-sign --key FILE --version X.Y.Z --bundle DIR\n"
    "  --key FILE         the release key: a P-256 private key in PEM form\n"
    "  --version X.Y.Z    the release's version; clients install only a newer one\n"
    "  --bundle DIR       the bundle directory to sign (Orvella.app)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, version, bundle;
  auto help = orvella::flags::Parse(
      argc, argv, {{"--key", &key_file}, {"--version", &version}, {"--bundle", &bundle}});
  if (!help) return orvella::flags::Usage("orvella-sign", kUsage, help.error().text);
  if (*help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (key_file.empty() || version.empty() || bundle.empty()) {
    return orvella::flags::Usage("orvella-sign", kUsage,
                                 "--key, --version and --bundle are required");
  }
  // Clients compare versions as three decimal numbers.
  if (!std::regex_match(version, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")))
    return orvella::flags::Usage("orvella-sign", kUsage, "--version is not like 1.2.0");
  return orvella::flags::Run("orvella-sign", [&]() -> orvella::Status {
    auto key = ORV_TRY(orvella::updater::ReadSigningKey(key_file));
    ORV_CHECK(orvella::updater::SignBundle(bundle, version, key));
    std::printf("Signed %s as version %s\n", bundle.c_str(), version.c_str());
    return orvella::Ok();
  });
}
