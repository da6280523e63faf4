// The OpenSSL calls the benchmarks set beside our wrappers: the floor, with
// nothing of ours in between.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "lib/base/bytes.h"

namespace bench {

inline EVP_CIPHER* Aes256Cfb() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  return cipher;
}

// RSA-OAEP with SHA-256 for the label hash and MGF1, as the wrapper uses it.
inline void OaepParams(OSSL_PARAM (&params)[4]) {
  static char pad[] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
  static char sha256[] = "SHA256";
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, pad, 0);
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, sha256, 0);
  params[2] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, sha256, 0);
  params[3] = OSSL_PARAM_construct_end();
}

// AES-256-CFB of in under key and iv into out, with a fresh context as the wrapper has.
inline bool RawCfb(const unsigned char* key, const unsigned char* iv, const orvella::Bytes& in,
                   unsigned char* out, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  bool ok = EVP_CipherInit_ex2(ctx, Aes256Cfb(), key, iv, enc, nullptr) == 1 &&
            EVP_CipherUpdate(ctx, out, &outl, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace bench
