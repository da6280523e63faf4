// The crypto wrappers beside the bare OpenSSL calls they make, to keep the
// wrapping cost visible. Build in Release or RelWithDebInfo and run
// `crypto_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>

#include "bench/raw_openssl.h"
#include "tarnpost/crypto/crypto.h"

namespace {

using bench::Aes256Cfb;
using bench::OaepParams;
using bench::RawCfb;

using namespace tarnpost::crypto;

const RsaPrivateKey& Rsa() {
  static const RsaPrivateKey key = *GenerateRsaKey(2048);
  return key;
}
const EcPrivateKey& Ec() {
  static const EcPrivateKey key = *GenerateEcKey();
  return key;
}
const Bytes& Plain1K() {
  static const Bytes data(1024, 'p');
  return data;
}

void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("OpenSSL call failed");
}

void BM_HybridEncrypt1K(benchmark::State& state) {
  RsaPublicKey pub = Rsa().Public();
  for (auto _ : state) {
    auto sealed = EncryptDataWithRandomAESKey(Plain1K());
    auto wrapped = EncryptAESKey(sealed->key, pub);
    benchmark::DoNotOptimize(wrapped);
  }
}
BENCHMARK(BM_HybridEncrypt1K);

void BM_RawHybridEncrypt1K(benchmark::State& state) {
  EVP_PKEY* pkey = Rsa().get();
  OSSL_PARAM params[4];
  OaepParams(params);
  for (auto _ : state) {
    unsigned char key[32];
    std::string out(16 + Plain1K().size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    bool ok =
        RAND_bytes(key, 32) == 1 && RAND_bytes(o, 16) == 1 && RawCfb(key, o, Plain1K(), o + 16, 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    size_t len = 0;
    ok = ok && EVP_PKEY_encrypt_init_ex(ctx, params) == 1 &&
         EVP_PKEY_encrypt(ctx, nullptr, &len, key, 32) == 1;
    std::string wrapped(len, '\0');
    ok = ok && EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(wrapped.data()), &len, key,
                                32) == 1;
    EVP_PKEY_CTX_free(ctx);
    Check(ok, state);
    benchmark::DoNotOptimize(wrapped);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawHybridEncrypt1K);

struct Sealed {
  Bytes wrapped, ciphertext;
};
const Sealed& Sealed1K() {
  static const Sealed s = [] {
    auto sealed = *EncryptDataWithRandomAESKey(Plain1K());
    return Sealed{*EncryptAESKey(sealed.key, Rsa().Public()), sealed.ciphertext};
  }();
  return s;
}

void BM_HybridDecrypt1K(benchmark::State& state) {
  const Sealed& s = Sealed1K();
  for (auto _ : state) {
    auto plain = HybridDecryption(Rsa(), s.wrapped, s.ciphertext);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_HybridDecrypt1K);

void BM_RawHybridDecrypt1K(benchmark::State& state) {
  const Sealed& s = Sealed1K();
  EVP_PKEY* pkey = Rsa().get();
  OSSL_PARAM params[4];
  OaepParams(params);
  Bytes body = s.ciphertext.substr(16);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    unsigned char key[256];
    size_t len = sizeof key;
    bool ok =
        EVP_PKEY_decrypt_init_ex(ctx, params) == 1 &&
        EVP_PKEY_decrypt(ctx, key, &len, reinterpret_cast<const unsigned char*>(s.wrapped.data()),
                         s.wrapped.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    std::string plain(body.size(), '\0');
    ok = ok && RawCfb(key, reinterpret_cast<const unsigned char*>(s.ciphertext.data()), body,
                      reinterpret_cast<unsigned char*>(plain.data()), 0);
    Check(ok, state);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_RawHybridDecrypt1K);

void BM_Sign(benchmark::State& state) {
  Bytes digest = HashSHA("benchmark");
  for (auto _ : state) {
    auto sig = SignPayload(Ec(), digest);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign);

void BM_RawSign(benchmark::State& state) {
  Bytes digest = HashSHA("benchmark");
  EVP_PKEY* pkey = Ec().get();
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    unsigned char der[80];
    size_t len = sizeof der;
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_sign(ctx, der, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                            digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    Check(ok, state);
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_RawSign);

void BM_Verify(benchmark::State& state) {
  Bytes digest = HashSHA("benchmark");
  Signature sig = *SignPayload(Ec(), digest);
  EcPublicKey pub = Ec().Public();
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPayload(pub, digest, sig.r, sig.s));
}
BENCHMARK(BM_Verify);

void BM_RawVerify(benchmark::State& state) {
  Bytes digest = HashSHA("benchmark");
  EVP_PKEY* pkey = Ec().get();
  unsigned char der[80];
  size_t der_len = sizeof der;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, der, &der_len, reinterpret_cast<const unsigned char*>(digest.data()),
                  digest.size());
    EVP_PKEY_CTX_free(ctx);
  }
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    bool ok =
        EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_verify(ctx, der, der_len, reinterpret_cast<const unsigned char*>(digest.data()),
                        digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    Check(ok, state);
  }
}
BENCHMARK(BM_RawVerify);

// Attachment-style streaming, 64 KiB chunks.
void BM_CfbStream64K(benchmark::State& state) {
  Bytes chunk(64 * 1024, 'a');
  auto stream = *AesCfbStream::Create(Bytes(32, 'k'), Bytes(16, 'i'), AesCfbStream::Mode::kDecrypt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.Update(std::span(chunk.data(), chunk.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
}
BENCHMARK(BM_CfbStream64K);

void BM_RawCfbStream64K(benchmark::State& state) {
  Bytes chunk(64 * 1024, 'a');
  Bytes key(32, 'k'), iv(16, 'i');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, Aes256Cfb(), reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()), 0, nullptr);
  auto* p = reinterpret_cast<unsigned char*>(chunk.data());
  for (auto _ : state) {
    int outl = 0;
    Check(EVP_CipherUpdate(ctx, p, &outl, p, static_cast<int>(chunk.size())) == 1, state);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
}
BENCHMARK(BM_RawCfbStream64K);

// The fingerprint of a key form: two digests chained, then the check value.
void BM_BytesToAddress(benchmark::State& state) {
  Bytes form = KeyToBytes(Ec().Public());
  for (auto _ : state) benchmark::DoNotOptimize(BytesToAddress(form));
}
BENCHMARK(BM_BytesToAddress);

}  // namespace

BENCHMARK_MAIN();
