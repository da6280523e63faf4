// The code signature of an application bundle: a file at the bundle's top
// that names the release's version and lists every file and directory it
// holds (names, SHA-256 digests, the mode each is installed with: 0755 for
// directories and executables, 0644 for other files) and an ECDSA P-256
// signature over that by the release key. An update is accepted only when
// its signature verifies, its signer is the running bundle's signer, its
// files are exactly the listed ones with the listed execute bits, and every
// entry belongs to this process's user and is writable by nobody else.
#pragma once

#include <string>

#include "lib/base/result.h"
#include "tarnpost/crypto/crypto.h"

namespace orvella::updater {

// The signature file's name at the top of a bundle; it is not itself listed.
inline constexpr const char* kSignatureFile = "orvella.sig";

// Reads a P-256 private key from a PEM file (SEC1 or PKCS #8).
Result<tarnpost::crypto::EcPrivateKey> ReadSigningKey(const std::string& pem_path);

// Writes the signature file of the bundle directory, naming the release's
// version, with the key. A bundle with an entry that group or others may
// write (or with a set-id or sticky bit) is not signed.
Status SignBundle(const std::string& bundle, const std::string& version,
                  const tarnpost::crypto::EcPrivateKey& key);

// The signer of a bundle whose signature file verifies (its files are not
// looked at): how the running bundle names the signer it trusts.
Result<tarnpost::crypto::EcPublicKey> BundleSigner(const std::string& bundle);

// Checks the bundle against its signature, the expected signer and its
// entries' owner and modes; the version its signature names.
Result<std::string> VerifyBundle(const std::string& bundle,
                                 const tarnpost::crypto::EcPublicKey& signer);

}  // namespace orvella::updater
