// A running SHA-256 over data that arrives in pieces (uploads and their
// verification never hold a whole attachment).
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella::dap {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw TaskAbort("Cannot start a SHA-256 digest.");
    }
  }
  void Update(BytesView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      throw TaskAbort("Cannot update a SHA-256 digest.");
    }
  }
  // The digest of everything so far; the state goes on accepting data.
  Bytes Digest() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes out(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), U8(out), &size) != 1) {
      throw TaskAbort("Cannot finish a SHA-256 digest.");
    }
    out.resize(size);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace orvella::dap
