// orvella-sign: writes the code signature of an application bundle with a
// release key, so that installed clients accept it as an update.
//
//   orvella-sign --key release-key.pem --bundle path/to/Orvella.app
#include <cstdio>
#include <string>

#include "lib/flags/flags.h"
#include "updater/signature.h"

namespace {

constexpr const char* kUsage =
    "usage: orvella-sign --key FILE --bundle DIR\n"
    "  --key FILE    the release key: a P-256 private key in PEM form\n"
    "  --bundle DIR  the bundle directory to sign (Orvella.app)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, bundle;
  auto help = orvella::flags::Parse(argc, argv, {{"--key", &key_file}, {"--bundle", &bundle}});
  if (!help) return orvella::flags::Usage("orvella-sign", kUsage, help.error().text);
  if (*help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (key_file.empty() || bundle.empty())
    return orvella::flags::Usage("orvella-sign", kUsage, "--key and --bundle are required");
  return orvella::flags::Run("orvella-sign", [&]() -> orvella::Status {
    auto key = ORV_TRY(orvella::updater::ReadSigningKey(key_file));
    ORV_CHECK(orvella::updater::SignBundle(bundle, key));
    std::printf("Signed %s\n", bundle.c_str());
    return orvella::Ok();
  });
}
