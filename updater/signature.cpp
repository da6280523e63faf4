#include "updater/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "lib/base/stream.h"
#include "lib/json/json.h"

namespace orvella::updater {

namespace {

namespace crypto = tarnpost::crypto;
using json::Json;

constexpr const char* kFormat = "orvella bundle signature 1";

// One listed path: a directory, or a file with its digest and mode.
struct Item {
  bool directory = false;
  bool executable = false;
  std::string sha256;  // hexadecimal, files only

  bool operator==(const Item&) const = default;
};
using Listing = std::map<std::string, Item>;  // by path relative to the bundle

Result<std::string> FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdStream in(fd, /*owned=*/true);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Fail("SHA-256 is not available.");
  char buf[64 * 1024];
  while (true) {
    size_t n = ORV_TRY(in.Read(buf));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(BytesView(reinterpret_cast<const char*>(md), len));
}

// A name the listing can hold on one line.
bool PlainName(const std::string& name) {
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Walks the bundle without following links; a link or special file refuses it.
Status Walk(const std::string& root, const std::string& rel, Listing& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(SystemError("open " + dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err) return Fail(SystemError("read " + dir, err));
  for (const auto& n : names) {
    std::string path = rel.empty() ? n : rel + "/" + n;
    if (path == kSignatureFile) continue;
    if (!PlainName(path)) return Fail("The bundle holds a file name with control characters.");
    std::string full = root + "/" + path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return Fail(SystemError("lstat " + full, errno));
    if (S_ISDIR(st.st_mode)) {
      out[path] = Item{true, false, ""};
      ORV_CHECK(Walk(root, path, out));
    } else if (S_ISREG(st.st_mode)) {
      out[path] = Item{false, (st.st_mode & 0111) != 0, ORV_TRY(FileDigest(full))};
    } else {
      return Fail("The bundle holds " + path + ", which is neither a file nor a directory.");
    }
  }
  return Ok();
}

// The signed text: the format, the signer and one line per path in order.
Bytes SignedText(const Bytes& signer_form, const Listing& listing) {
  Bytes text = std::string(kFormat) + "\nsigner " + HexEncode(signer_form) + "\n";
  for (const auto& [path, item] : listing) {
    if (item.directory) {
      text += "dir " + path + "\n";
    } else {
      text += "file " + item.sha256 + (item.executable ? " x " : " - ") + path + "\n";
    }
  }
  return text;
}

struct SignatureFile {
  crypto::EcPublicKey signer;
  Listing listing;
};

Result<SignatureFile> ReadSignatureFile(const std::string& bundle) {
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(Error::NotFound("There is no bundle at " + bundle + "."));
  std::string path = bundle + "/" + kSignatureFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(Error::NotFound("The bundle " + bundle + " is not signed."));
    return Fail(SystemError("open " + path, errno));
  }
  FdStream in(fd, /*owned=*/true);
  Bytes text = ORV_TRY(ReadAll(in));
  const Error unreadable = Error::Text("The signature of " + bundle + " cannot be read.");
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return Fail(unreadable);
  std::string format, signer_hex, r_hex, s_hex;
  if (!json::ReadString(*j, "format", format) || !json::ReadString(*j, "signer", signer_hex) ||
      !json::ReadString(*j, "r", r_hex) || !json::ReadString(*j, "s", s_hex) || format != kFormat) {
    return Fail(unreadable);
  }
  auto signer_form = HexDecode(signer_hex);
  auto r = HexDecode(r_hex);
  auto s = HexDecode(s_hex);
  if (!signer_form || !r || !s) return Fail(unreadable);
  auto signer = crypto::BytesToKey(*signer_form);
  if (!signer) return Fail(unreadable);

  SignatureFile out{*signer, {}};
  const Json* entries = json::Find(*j, "entries");
  if (!entries || !entries->is_array()) return Fail(unreadable);
  for (const auto& e : *entries) {
    std::string p, type, sha;
    bool exec = false;
    if (!e.is_object() || !json::ReadString(e, "path", p) || !json::ReadString(e, "type", type) ||
        !json::ReadString(e, "sha256", sha) || !json::ReadBool(e, "executable", exec) ||
        p.empty() || !PlainName(p) || (type != "dir" && type != "file")) {
      return Fail(unreadable);
    }
    out.listing[p] = Item{type == "dir", exec, sha};
  }
  Bytes digest = crypto::HashSHA(SignedText(*signer_form, out.listing));
  if (!crypto::VerifyPayload(out.signer, digest, *r, *s))
    return Fail("The signature of " + bundle + " does not verify.");
  return out;
}

}  // namespace

Result<crypto::EcPrivateKey> ReadSigningKey(const std::string& pem_path) {
  FILE* f = ::fopen(pem_path.c_str(), "re");
  if (!f) return Fail(SystemError("open " + pem_path, errno));
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  ::fclose(f);
  if (!pkey) return Fail("The key file " + pem_path + " holds no private key in PEM form.");
  auto key = crypto::EcPrivateKey::FromPkey(crypto::PkeyPtr(pkey, EVP_PKEY_free));
  if (!key) return Fail("The key in " + pem_path + " is not a P-256 key.");
  return key;
}

Status SignBundle(const std::string& bundle, const crypto::EcPrivateKey& key) {
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0) return Fail(SystemError("lstat " + bundle, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(bundle + " is not a directory.");
  Listing listing;
  ORV_CHECK(Walk(bundle, "", listing));
  Bytes form = crypto::KeyToBytes(key.Public());
  auto sig = ORV_TRY(crypto::SignPayload(key, crypto::HashSHA(SignedText(form, listing))));
  Json entries = Json::array();
  for (const auto& [path, item] : listing) {
    entries.push_back(Json{{"path", path},
                           {"type", item.directory ? "dir" : "file"},
                           {"sha256", item.sha256},
                           {"executable", item.executable}});
  }
  Json out{{"format", kFormat},
           {"signer", HexEncode(form)},
           {"entries", std::move(entries)},
           {"r", HexEncode(sig.r)},
           {"s", HexEncode(sig.s)}};
  std::string path = bundle + "/" + kSignatureFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdStream file(fd, /*owned=*/true);
  return file.Write(out.dump(1) + "\n");
}

Result<crypto::EcPublicKey> BundleSigner(const std::string& bundle) {
  auto sig = ORV_TRY(ReadSignatureFile(bundle));
  return sig.signer;
}

Status VerifyBundle(const std::string& bundle, const crypto::EcPublicKey& signer) {
  auto sig = ORV_TRY(ReadSignatureFile(bundle));
  if (!(sig.signer == signer))
    return Fail("The bundle " + bundle + " is signed by another signer than the running one.");
  Listing found;
  ORV_CHECK(Walk(bundle, "", found));
  for (const auto& [path, item] : found) {
    auto it = sig.listing.find(path);
    if (it == sig.listing.end())
      return Fail("The bundle holds " + path + ", which its signature does not list.");
    if (!(it->second == item)) return Fail("The bundle's " + path + " differs from its signature.");
  }
  for (const auto& [path, item] : sig.listing) {
    if (!found.contains(path))
      return Fail("The bundle lacks " + path + ", which its signature lists.");
  }
  return Ok();
}

}  // namespace orvella::updater
