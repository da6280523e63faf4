/*
 * Tests signing and verification on a small bundle built in a temporary directory: an executable,
 * a plist and an empty directory, plus two freshly generated keys. Most tests sign the bundle,
 * change something, and expect VerifyBundle to fail with a message containing a given phrase, so
 * they depend on the exact error texts in signature.cpp. One test reads a stored format-1 bundle
 * and its key from testdata, resolved against the working directory.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/child_process.h"

namespace orvella::updater {
namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::WriteFile;
namespace crypto = tarnpost::crypto;

// Writes a key as PEM, as `openssl ecparam -genkey` or `genpkey` would.
void WritePEM(const fs::path& p, EVP_PKEY* key) {
  FILE* f = fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The null cipher and callbacks write the key unencrypted, so ReadSigningKey reads it without a
  // passphrase.
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  fclose(f);
}

// Replaces the first `from` in the bundle's signature file.
void EditSignature(const fs::path& bundle, const std::string& from, const std::string& to) {
  std::ifstream in(bundle / kSignatureFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t at = text.find(from);
  // Fails when the text is absent, so an edit that matched nothing cannot let a case pass by
  // accident.
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  WriteFile(bundle / kSignatureFile, text);
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = crypto::GenerateEcKey();
    auto b = crypto::GenerateEcKey();
    ASSERT_TRUE(a && b);
    key_ = *a;
    other_ = *b;
    WriteFile(bundle_ / "Contents" / "MacOS" / "orvella", "binary");
    // owner_all sets the mode to 0700, which is listed as 0755 because an execute bit is set; with
    // no group or other write bits, signing is allowed.
    fs::permissions(bundle_ / "Contents" / "MacOS" / "orvella", fs::perms::owner_all);
    WriteFile(bundle_ / "Contents" / "Info.plist", "<plist/>");
    // An empty directory is still listed, so it is part of what must match.
    fs::create_directories(bundle_ / "Contents" / "Resources");
  }
  s3::testing::TempDir tmp_;
  fs::path bundle_ = tmp_.path() / "Orvella.app";
  crypto::EcPrivateKey key_, other_;
};

TEST_F(SignatureTest, ASignedBundleVerifiesAndNamesItsSignerAndVersion) {
  ASSERT_TRUE(SignBundle(bundle_, "1.2.0", key_));
  EXPECT_TRUE(fs::exists(bundle_ / kSignatureFile));
  auto signer = BundleSigner(bundle_);
  ASSERT_TRUE(signer) << signer.error().text;
  EXPECT_TRUE(*signer == key_.Public());
  auto version = VerifyBundle(bundle_, key_.Public());
  ASSERT_TRUE(version) << version.error().text;
  EXPECT_EQ(*version, "1.2.0");
  // Signing again replaces the signature, which is not listed in itself.
  ASSERT_TRUE(SignBundle(bundle_, "1.3.0", key_));
  // value_or gives an empty string on failure, so a failed verification shows up as a mismatch
  // with "1.3.0".
  EXPECT_EQ(VerifyBundle(bundle_, key_.Public()).value_or(""), "1.3.0");
}

// A bundle installed before signatures named versions still names the
// signer it trusts; such a signature is never installed as an update.
TEST_F(SignatureTest, AnOlderSignatureStillNamesTheSigner) {
  fs::path old = "testdata/format1/Orvella.app";
  auto key = ReadSigningKey("testdata/format1/release-key.pem");
  ASSERT_TRUE(key) << key.error().text;
  auto signer = BundleSigner(old);
  ASSERT_TRUE(signer) << signer.error().text;
  EXPECT_TRUE(*signer == key->Public());
  // The signer matches, so this refusal comes from the format check.
  auto st = VerifyBundle(old, key->Public());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("names no version"), std::string::npos) << st.error().text;
}

TEST_F(SignatureTest, AnyChangeAfterSigningIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* text;
  } cases[] = {
      {"changed file", [](const fs::path& b) { WriteFile(b / "Contents" / "Info.plist", "<x/>"); },
       "differs from its signature"},
      {"added file", [](const fs::path& b) { WriteFile(b / "Contents" / "MacOS" / "extra", "x"); },
       "which its signature does not list"},
      {"added directory", [](const fs::path& b) { fs::create_directories(b / "Plugins"); },
       "which its signature does not list"},
      {"removed file", [](const fs::path& b) { fs::remove(b / "Contents" / "Info.plist"); },
       "which its signature lists"},
      {"execute bit",
       [](const fs::path& b) {
         // Adds only owner execute: the walk now finds 0755 where 0644 is listed, so the entry
         // differs.
         fs::permissions(b / "Contents" / "Info.plist", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       "differs from its signature"},
      {"world-writable file",
       [](const fs::path& b) {
         fs::permissions(b / "Contents" / "MacOS" / "orvella", fs::perms::others_write,
                         fs::perm_options::add);
       },
       "is writable by group or others"},
      {"group-writable directory",
       [](const fs::path& b) {
         // A group-writable directory is refused by the mode check before any listing comparison.
         fs::permissions(b / "Contents", fs::perms::group_write, fs::perm_options::add);
       },
       "is writable by group or others"},
      {"set-id program",
       [](const fs::path& b) {
         fs::permissions(b / "Contents" / "MacOS" / "orvella", fs::perms::set_uid,
                         fs::perm_options::add);
       },
       "set-id"},
      {"world-writable bundle",
       [](const fs::path& b) { fs::permissions(b, fs::perms::all, fs::perm_options::replace); },
       "is writable by group or others"},
      {"edited version", [](const fs::path& b) { EditSignature(b, "\"1.2.0\"", "\"9.9.9\""); },
       "does not verify"},
      {"edited mode",
       [](const fs::path& b) {
         // The first file listed is Info.plist.
         EditSignature(b, "\"0644\"", "\"0755\"");
         // With the execute bit set, the walked mode 0755 matches the edited listing, so only the
         // signature check is left to refuse it.
         fs::permissions(b / "Contents" / "Info.plist", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       "does not verify"},
      {"edited listing", [](const fs::path& b) { EditSignature(b, "Info.plist", "Info.plisx"); },
       "does not verify"},
      {"unsigned", [](const fs::path& b) { fs::remove(b / kSignatureFile); }, "is not signed"},
      {"garbage signature", [](const fs::path& b) { WriteFile(b / kSignatureFile, "{]"); },
       "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bundle is re-signed each round and only a fresh copy is changed, so one case's change
    // never reaches the next.
    ASSERT_TRUE(SignBundle(bundle_, "1.2.0", key_));
    fs::path copy = tmp_.path() / "copy.app";
    fs::remove_all(copy);
    fs::copy(bundle_, copy, fs::copy_options::recursive);
    c.change(copy);
    auto st = VerifyBundle(copy, key_.Public());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find(c.text), std::string::npos) << st.error().text;
  }
}

TEST_F(SignatureTest, AnEntryOfAnotherUserIsRefused) {
  // Giving a file to another user needs root. Because the files were created as root, ownership is
  // restored to uid and gid 0 after each case.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_TRUE(SignBundle(bundle_, "1.2.0", key_));
  for (const fs::path& p : {bundle_ / "Contents" / "MacOS" / "orvella", bundle_}) {
    SCOPED_TRACE(p.string());
    // lchown changes the entry itself; both a file inside the bundle and the bundle directory are
    // tried.
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    auto st = VerifyBundle(bundle_, key_.Public());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("belongs to another user"), std::string::npos)
        << st.error().text;
    ASSERT_EQ(::lchown(p.c_str(), 0, 0), 0);
  }
  // Once each owner is restored the bundle verifies again, showing the failures came from
  // ownership alone.
  EXPECT_TRUE(VerifyBundle(bundle_, key_.Public()));
}

TEST_F(SignatureTest, WhatOthersCanWriteIsNotSigned) {
  fs::permissions(bundle_ / "Contents" / "Info.plist", fs::perms::group_write,
                  fs::perm_options::add);
  auto st = SignBundle(bundle_, "1.2.0", key_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("chmod -R go-w"), std::string::npos) << st.error().text;
  EXPECT_FALSE(fs::exists(bundle_ / kSignatureFile));
}

TEST_F(SignatureTest, AnotherSignerIsRefused) {
  ASSERT_TRUE(SignBundle(bundle_, "1.2.0", other_));
  auto st = VerifyBundle(bundle_, key_.Public());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("signed by another signer"), std::string::npos);
}

TEST_F(SignatureTest, LinksAreNeverPartOfABundle) {
  // A link is refused by Walk both at signing and when added after signing, whatever it points to.
  fs::create_symlink("/etc/passwd", bundle_ / "Contents" / "link");
  EXPECT_FALSE(SignBundle(bundle_, "1.2.0", key_));
  fs::remove(bundle_ / "Contents" / "link");
  ASSERT_TRUE(SignBundle(bundle_, "1.2.0", key_));
  fs::create_symlink("/etc/passwd", bundle_ / "Contents" / "link");
  EXPECT_FALSE(VerifyBundle(bundle_, key_.Public()));
}

TEST_F(SignatureTest, KeysAreReadFromPEM) {
  fs::path pem = tmp_.path() / "release.pem";
  WritePEM(pem, key_.get());
  auto key = ReadSigningKey(pem);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_TRUE(key->Public() == key_.Public());

  // An RSA key is valid PEM but not P-256, so it reaches the second error. Plain text holds no PEM
  // key, and a missing file fails at open.
  auto rsa = crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(rsa);
  WritePEM(pem, rsa->get());
  EXPECT_FALSE(ReadSigningKey(pem));
  WriteFile(pem, "not a key");
  EXPECT_FALSE(ReadSigningKey(pem));
  EXPECT_FALSE(ReadSigningKey(tmp_.path() / "missing.pem"));
}

}  // namespace
}  // namespace orvella::updater
