// Building blocks of crypto.h, exposed for the package's tests.
#pragma once

#include <cstddef>

#include "tarnpost/crypto/crypto.h"

namespace tarnpost::crypto {

// The 4-byte check value of a 20-byte digest: SHA-256(SHA-256(digest))[0:4].
Bytes generateChecksum(BytesView digest);
// Left-pads with zero bytes to length; an input longer than length gives "".
Bytes padding(BytesView in, size_t length);
// A key of bits/8 bytes from the system's random source.
Result<AESKey> generateRandomAESKey(int bits);
// A fresh random IV followed by AES-CFB128 of plaintext.
Result<Bytes> encryptAES(BytesView key, BytesView plaintext);
// AES-CFB128 decryption of IV-first ciphertext.
Result<Bytes> decryptAES(BytesView key, BytesView ciphertext);

}  // namespace tarnpost::crypto
