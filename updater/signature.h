// The code signature of an application bundle: a file at the bundle's top
// that lists every file and directory it holds (names, SHA-256 digests,
// whether a file is executable) and an ECDSA P-256 signature over that list
// by the release key. An update is accepted only when its signature verifies,
// its signer is the running bundle's signer, and its files are exactly the
// listed ones.
#pragma once

#include <string>

#include "lib/base/result.h"
#include "tarnpost/crypto/crypto.h"

namespace orvella::updater {

// The signature file's name at the top of a bundle; it is not itself listed.
inline constexpr const char* kSignatureFile = "orvella.sig";

// Reads a P-256 private key from a PEM file (SEC1 or PKCS #8).
Result<tarnpost::crypto::EcPrivateKey> ReadSigningKey(const std::string& pem_path);

// Writes the signature file of the bundle directory with the key.
Status SignBundle(const std::string& bundle, const tarnpost::crypto::EcPrivateKey& key);

// The signer of a bundle whose signature file verifies (its files are not
// looked at): how the running bundle names the signer it trusts.
Result<tarnpost::crypto::EcPublicKey> BundleSigner(const std::string& bundle);

// Checks the bundle against its signature and the expected signer.
Status VerifyBundle(const std::string& bundle, const tarnpost::crypto::EcPublicKey& signer);

}  // namespace orvella::updater
