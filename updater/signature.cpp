/*
 * Builds and checks a bundle's signature file. A walk over the bundle with lstat collects a sorted
 * listing of every directory and regular file, with its SHA-256 and the mode it is signed with,
 * and notes entries owned by another user or carrying forbidden mode bits. SignedText turns a
 * format, signer, version and listing into newline-separated text whose SHA-256 is what gets
 * signed. SignBundle writes that listing and the signature as JSON, and ReadSignatureFile parses
 * the JSON back, rebuilds the same text and verifies it. VerifyBundle then requires the walked
 * listing to equal the signed one in both directions.
 */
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
#include <vector>

#include "lib/base/stream.h"
#include "lib/json/json.h"

namespace orvella::updater {

namespace {

namespace crypto = tarnpost::crypto;
using json::Json;

// Format 1 covered only whether a file is executable and named no version;
// it is still read for the signer of a bundle installed before format 2.
constexpr const char* kFormat1 = "orvella bundle signature 1";
// Each format string is the first line of the signed text, so a signature made in one format
// cannot verify when read as the other.
constexpr const char* kFormat = "orvella bundle signature 2";

// The mode bits a bundle's entries are installed with: what the signature
// states and the installed bundle keeps (modes are applied after unpacking).
constexpr mode_t kDirMode = 0755;
// Equal to kDirMode; a directory and an executable file are told apart in the listing by their
// type, not their mode.
constexpr mode_t kExecMode = 0755;
constexpr mode_t kFileMode = 0644;
// Bits no entry of a bundle may have: write for group or others (they could
// rewrite the installed program) and set-id or sticky bits.
constexpr mode_t kForbiddenBits = 07022;

// One listed path: a directory, or a file with its digest, and the mode the
// signature states for it.
struct Item {
  bool directory = false;
  mode_t mode = 0;
  std::string sha256;  // hexadecimal, files only

  // The defaulted comparison covers all three fields, which is what VerifyBundle compares, so a
  // changed digest, type or execute bit each shows as a difference.
  bool operator==(const Item&) const = default;
};
using Listing = std::map<std::string, Item>;  // by path relative to the bundle

// The mode a found entry is signed with.
mode_t SignedMode(bool directory, mode_t found) {
  if (directory) return kDirMode;
  // Any execute bit, for owner, group or others, makes a file executable: found modes 0700 and
  // 0711 both sign as 0755, and 0600 signs as 0644. All other bits of found are dropped.
  return (found & 0111) != 0 ? kExecMode : kFileMode;
}

std::string ModeText(mode_t mode) {
  char buf[8];
  // Four octal digits with leading zeros, so 0644 becomes "0644"; the reader accepts a mode text
  // only in exactly this form.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

// What a walk finds besides the listing: entries whose owner or mode bits
// make them unsafe to install, by path ("" for the bundle itself).
struct Found {
  Listing listing;
  std::vector<std::string> foreign;   // owned by another user
  std::vector<std::string> writable;  // with kForbiddenBits
};

// Only records the path; the caller decides which list refuses the bundle. Signing checks only
// writable, while verifying checks both lists.
void Note(const std::string& path, const struct stat& st, Found& out) {
  if (st.st_uid != ::geteuid()) out.foreign.push_back(path);
  if ((st.st_mode & kForbiddenBits) != 0) out.writable.push_back(path);
}

Result<std::string> FileDigest(const std::string& path) {
  // O_NOFOLLOW makes open fail if the path is a symbolic link at this point, even though Walk's
  // lstat saw a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdStream in(fd, /*owned=*/true);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Fail("SHA-256 is not available.");
  // Reads 64 KiB blocks until Read returns 0 at end of file, so a file is never held in memory
  // whole; the 32-byte digest hex-encodes to 64 characters.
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
  // Rejects bytes below 0x20 and DEL. The signed text holds one entry per line, so a newline
  // inside a path would otherwise let it span or add lines.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Walks the bundle without following links; a link or special file refuses it.
Status Walk(const std::string& root, const std::string& rel, Found& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(SystemError("open " + dir, errno));
  std::vector<std::string> names;
  // errno is reset because readdir returns null both at the end and on error; only a nonzero errno
  // afterwards means the read failed.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err) return Fail(SystemError("read " + dir, err));
  // All names are read and the directory is closed before recursing, so open directory handles do
  // not pile up with depth.
  for (const auto& n : names) {
    std::string path = rel.empty() ? n : rel + "/" + n;
    // Only the top-level signature file is skipped, because path equals kSignatureFile only when
    // rel is empty; a nested file of that name is listed.
    if (path == kSignatureFile) continue;
    if (!PlainName(path)) return Fail("The bundle holds a file name with control characters.");
    std::string full = root + "/" + path;
    struct stat st;
    // lstat, not stat, so a symbolic link is seen as a link and falls to the refusing branch below
    // instead of being followed.
    if (::lstat(full.c_str(), &st) != 0) return Fail(SystemError("lstat " + full, errno));
    if (S_ISDIR(st.st_mode)) {
      Note(path, st, out);
      // A directory is listed with an empty digest before its contents are walked.
      out.listing[path] = Item{true, SignedMode(true, st.st_mode), ""};
      ORV_CHECK(Walk(root, path, out));
    } else if (S_ISREG(st.st_mode)) {
      Note(path, st, out);
      out.listing[path] = Item{false, SignedMode(false, st.st_mode), ORV_TRY(FileDigest(full))};
    } else {
      return Fail("The bundle holds " + path + ", which is neither a file nor a directory.");
    }
  }
  return Ok();
}

// The signed text: the format, the signer, the version and one line per
// path in order, with the mode each path is installed with.
Bytes SignedText(const std::string& format, const Bytes& signer_form, const std::string& version,
                 const Listing& listing) {
  // Format 1 lines carry the digest followed by x or - for the execute bit, and the text has no
  // version line. Format 2 lines carry the four-digit mode, e.g. "file <64 hex digits> 0644
  // Contents/Info.plist".
  bool first = format == kFormat1;
  Bytes text = format + "\nsigner " + HexEncode(signer_form) + "\n";
  if (!first) text += "version " + version + "\n";
  // The map iterates paths in byte order, so the signer and the verifier build identical text no
  // matter the order in which entries were found or stored.
  for (const auto& [path, item] : listing) {
    if (first) {
      text += item.directory
                  ? "dir " + path + "\n"
                  : "file " + item.sha256 + (item.mode & 0111 ? " x " : " - ") + path + "\n";
    } else if (item.directory) {
      text += "dir " + ModeText(item.mode) + " " + path + "\n";
    } else {
      text += "file " + item.sha256 + " " + ModeText(item.mode) + " " + path + "\n";
    }
  }
  return text;
}

struct SignatureFile {
  std::string format;
  crypto::EcPublicKey signer;
  std::string version;  // empty in format 1
  Listing listing;
};

Result<SignatureFile> ReadSignatureFile(const std::string& bundle) {
  struct stat st;
  // lstat, so a link at the bundle's own path is not followed into another directory.
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(Error::NotFound("There is no bundle at " + bundle + "."));
  std::string path = bundle + "/" + kSignatureFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing signature file is reported as NotFound, apart from other open failures.
    if (errno == ENOENT) return Fail(Error::NotFound("The bundle " + bundle + " is not signed."));
    return Fail(SystemError("open " + path, errno));
  }
  FdStream in(fd, /*owned=*/true);
  Bytes text = ORV_TRY(ReadAll(in));
  // Every malformed field produces this same error, without saying which field was wrong.
  const Error unreadable = Error::Text("The signature of " + bundle + " cannot be read.");
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return Fail(unreadable);
  std::string format, signer_hex, version, r_hex, s_hex;
  if (!json::ReadString(*j, "format", format) || !json::ReadString(*j, "signer", signer_hex) ||
      !json::ReadString(*j, "version", version) || !json::ReadString(*j, "r", r_hex) ||
      !json::ReadString(*j, "s", s_hex) || (format != kFormat && format != kFormat1) ||
      (format == kFormat && (version.empty() || !PlainName(version)))) {
    return Fail(unreadable);
  }
  bool first = format == kFormat1;
  auto signer_form = HexDecode(signer_hex);
  auto r = HexDecode(r_hex);
  auto s = HexDecode(s_hex);
  if (!signer_form || !r || !s) return Fail(unreadable);
  auto signer = crypto::BytesToKey(*signer_form);
  if (!signer) return Fail(unreadable);

  // Format 1 keeps an empty version, so SignedText rebuilds its text without a version line.
  SignatureFile out{format, *signer, first ? "" : version, {}};
  const Json* entries = json::Find(*j, "entries");
  if (!entries || !entries->is_array()) return Fail(unreadable);
  for (const auto& e : *entries) {
    std::string p, type, sha, mode_text;
    bool exec = false;
    if (!e.is_object() || !json::ReadString(e, "path", p) || !json::ReadString(e, "type", type) ||
        !json::ReadString(e, "sha256", sha) || p.empty() || !PlainName(p) ||
        (type != "dir" && type != "file")) {
      return Fail(unreadable);
    }
    bool directory = type == "dir";
    mode_t mode;
    if (first) {
      if (!json::ReadBool(e, "executable", exec)) return Fail(unreadable);
      // Format 1 stores only an executable flag, which is mapped to 0755 or 0644 the same way
      // SignedMode maps a found file.
      mode = SignedMode(directory, exec ? 0111 : 0);
    } else {
      // Only the modes a signer writes are accepted.
      if (!json::ReadString(e, "mode", mode_text)) return Fail(unreadable);
      // Picks the one mode allowed for the entry and requires the text to match it exactly. A
      // directory must say "0755"; a file must say "0755" or "0644". A file marked "0700" maps to
      // 0644, whose text differs, so it is refused.
      mode = directory ? kDirMode : mode_text == ModeText(kExecMode) ? kExecMode : kFileMode;
      if (mode_text != ModeText(mode)) return Fail(unreadable);
    }
    out.listing[p] = Item{directory, mode, sha};
  }
  // The text is rebuilt from the parsed values, so neither the JSON layout nor the order of
  // entries affects verification.
  Bytes digest = crypto::HashSHA(SignedText(format, *signer_form, out.version, out.listing));
  if (!crypto::VerifyPayload(out.signer, digest, *r, *s))
    return Fail("The signature of " + bundle + " does not verify.");
  return out;
}

}  // namespace

Result<crypto::EcPrivateKey> ReadSigningKey(const std::string& pem_path) {
  // The "e" mode flag opens the file close-on-exec.
  FILE* f = ::fopen(pem_path.c_str(), "re");
  if (!f) return Fail(SystemError("open " + pem_path, errno));
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  ::fclose(f);
  if (!pkey) return Fail("The key file " + pem_path + " holds no private key in PEM form.");
  // pkey is handed to PkeyPtr with EVP_PKEY_free as its deleter.
  auto key = crypto::EcPrivateKey::FromPkey(crypto::PkeyPtr(pkey, EVP_PKEY_free));
  if (!key) return Fail("The key in " + pem_path + " is not a P-256 key.");
  return key;
}

Status SignBundle(const std::string& bundle, const std::string& version,
                  const crypto::EcPrivateKey& key) {
  // PlainName keeps the version on its own single line of the signed text.
  if (version.empty() || !PlainName(version))
    return Fail("The version to sign must be a text on one line, such as 1.2.0.");
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0) return Fail(SystemError("lstat " + bundle, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(bundle + " is not a directory.");
  Found found;
  // The bundle directory itself is noted under the empty path; error messages replace that path
  // with the bundle's name.
  Note("", st, found);
  ORV_CHECK(Walk(bundle, "", found));
  // What others could write to may have been changed before it was signed.
  if (!found.writable.empty()) {
    return Fail("The bundle's " + (found.writable[0].empty() ? bundle : found.writable[0]) +
                " is writable by group or others or has a set-id or sticky bit; run "
                "chmod -R go-w,ug-s,-t on the bundle first.");
  }
  // The signer field is the public key's byte form, hex-encoded. The reader decodes it both to
  // rebuild the key and to rebuild the signed text.
  Bytes form = crypto::KeyToBytes(key.Public());
  auto sig = ORV_TRY(
      crypto::SignPayload(key, crypto::HashSHA(SignedText(kFormat, form, version, found.listing))));
  Json entries = Json::array();
  for (const auto& [path, item] : found.listing) {
    entries.push_back(Json{{"path", path},
                           {"type", item.directory ? "dir" : "file"},
                           {"sha256", item.sha256},
                           {"mode", ModeText(item.mode)}});
  }
  Json out{{"format", kFormat},     {"signer", HexEncode(form)},
           {"version", version},    {"entries", std::move(entries)},
           {"r", HexEncode(sig.r)}, {"s", HexEncode(sig.s)}};
  std::string path = bundle + "/" + kSignatureFile;
  // O_TRUNC replaces an earlier signature. The signature file is outside the listing, so
  // re-signing never hashes the old one. Mode 0644 applies only when the file is newly created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdStream file(fd, /*owned=*/true);
  return file.Write(out.dump(1) + "\n");
}

// Only the signature file is checked here, not the bundle's files, so a format-1 signature is
// accepted.
Result<crypto::EcPublicKey> BundleSigner(const std::string& bundle) {
  auto sig = ORV_TRY(ReadSignatureFile(bundle));
  return sig.signer;
}

Result<std::string> VerifyBundle(const std::string& bundle, const crypto::EcPublicKey& signer) {
  auto sig = ORV_TRY(ReadSignatureFile(bundle));
  // The signer is compared before the format, so a format-1 bundle from another signer is reported
  // as signed by another signer.
  if (!(sig.signer == signer))
    return Fail("The bundle " + bundle + " is signed by another signer than the running one.");
  if (sig.format != kFormat) return Fail("The signature of " + bundle + " names no version.");
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0) return Fail(SystemError("lstat " + bundle, errno));
  Found found;
  Note("", st, found);
  ORV_CHECK(Walk(bundle, "", found));
  std::string sig_path = bundle + "/" + kSignatureFile;
  // The walk skips the signature file, so it is noted here to face the same owner and mode checks
  // as every listed entry.
  if (::lstat(sig_path.c_str(), &st) != 0) return Fail(SystemError("lstat " + sig_path, errno));
  Note(kSignatureFile, st, found);
  auto named = [&](const std::string& p) { return p.empty() ? bundle : bundle + "/" + p; };
  // Ownership is checked before mode bits, and only the first offending path is named.
  if (!found.foreign.empty())
    return Fail("The bundle's " + named(found.foreign[0]) + " belongs to another user.");
  if (!found.writable.empty()) {
    return Fail("The bundle's " + named(found.writable[0]) +
                " is writable by group or others or has a set-id or sticky bit.");
  }
  // Two passes: this one catches entries that were added or changed, and the next catches listed
  // entries that are gone.
  for (const auto& [path, item] : found.listing) {
    auto it = sig.listing.find(path);
    if (it == sig.listing.end())
      return Fail("The bundle holds " + path + ", which its signature does not list.");
    if (!(it->second == item)) return Fail("The bundle's " + path + " differs from its signature.");
  }
  for (const auto& [path, item] : sig.listing) {
    if (!found.listing.contains(path))
      return Fail("The bundle lacks " + path + ", which its signature lists.");
  }
  // The version is returned only after every check passes; a format-1 signature never reaches this
  // point.
  return sig.version;
}

}  // namespace orvella::updater
