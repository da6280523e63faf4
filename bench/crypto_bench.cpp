// The crypto wrappers beside the bare OpenSSL calls they make, to keep the
// wrapping cost visible. Each BM_X times the wrapper alone, each BM_RawX the
// bare calls; each BM_XPaired runs both in turns (a batch of the wrapper, a
// batch of the bare calls, again and again) on this thread's CPU clock and
// prints ours_us, raw_us and raw_share (raw over ours), over 5 repetitions
// with the median, least and most of the repetitions' shares.
// BM_RoundTripKeyWork is the key reading and writing of one DAP round trip
// made anew, BM_RoundTripKeyWorkCached the same through the message layers'
// caches. Build in
// Release or RelWithDebInfo and run `crypto_bench`.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/raw_openssl.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/key_cache.h"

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

bool HybridEncryptOnce() {
  static const RsaPublicKey pub = Rsa().Public();
  auto sealed = EncryptDataWithRandomAESKey(Plain1K());
  auto wrapped = EncryptAESKey(sealed->key, pub);
  benchmark::DoNotOptimize(wrapped);
  return wrapped.has_value();
}

bool RawHybridEncryptOnce() {
  EVP_PKEY* pkey = Rsa().get();
  OSSL_PARAM params[4];
  OaepParams(params);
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
  ok = ok &&
       EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(wrapped.data()), &len, key, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  benchmark::DoNotOptimize(wrapped);
  benchmark::DoNotOptimize(out);
  return ok;
}

// The bare calls decrypt with a key of their own: OpenSSL renews an RSA
// key's blinding every 32 private operations, and with one key shared in
// turns the renewals would fall on one side only.
const RsaPrivateKey& RawRsa() {
  static const RsaPrivateKey key = *GenerateRsaKey(2048);
  return key;
}

struct Sealed {
  Bytes wrapped, wrapped_raw, ciphertext;
};
const Sealed& Sealed1K() {
  static const Sealed s = [] {
    auto sealed = *EncryptDataWithRandomAESKey(Plain1K());
    return Sealed{*EncryptAESKey(sealed.key, Rsa().Public()),
                  *EncryptAESKey(sealed.key, RawRsa().Public()), sealed.ciphertext};
  }();
  return s;
}

bool HybridDecryptOnce() {
  const Sealed& s = Sealed1K();
  auto plain = HybridDecryption(Rsa(), s.wrapped, s.ciphertext);
  benchmark::DoNotOptimize(plain);
  return plain.has_value();
}

bool RawHybridDecryptOnce() {
  const Sealed& s = Sealed1K();
  EVP_PKEY* pkey = RawRsa().get();
  OSSL_PARAM params[4];
  OaepParams(params);
  static const Bytes body = s.ciphertext.substr(16);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  unsigned char key[256];
  size_t len = sizeof key;
  bool ok =
      EVP_PKEY_decrypt_init_ex(ctx, params) == 1 &&
      EVP_PKEY_decrypt(ctx, key, &len, reinterpret_cast<const unsigned char*>(s.wrapped_raw.data()),
                       s.wrapped_raw.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  std::string plain(body.size(), '\0');
  ok = ok && RawCfb(key, reinterpret_cast<const unsigned char*>(s.ciphertext.data()), body,
                    reinterpret_cast<unsigned char*>(plain.data()), 0);
  benchmark::DoNotOptimize(plain);
  return ok;
}

const Bytes& Digest() {
  static const Bytes digest = HashSHA("benchmark");
  return digest;
}

bool SignOnce() {
  auto sig = SignPayload(Ec(), Digest());
  benchmark::DoNotOptimize(sig);
  return sig.has_value();
}

bool RawSignOnce() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Ec().get(), nullptr);
  unsigned char der[80];
  size_t len = sizeof der;
  bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_sign(ctx, der, &len, reinterpret_cast<const unsigned char*>(Digest().data()),
                          Digest().size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  benchmark::DoNotOptimize(der);
  return ok;
}

bool VerifyOnce() {
  static const Signature sig = *SignPayload(Ec(), Digest());
  static const EcPublicKey pub = Ec().Public();
  return VerifyPayload(pub, Digest(), sig.r, sig.s);
}

struct Der {
  unsigned char bytes[80];
  size_t len = sizeof bytes;
};
const Der& RawSignature() {
  static const Der der = [] {
    Der d;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Ec().get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, d.bytes, &d.len, reinterpret_cast<const unsigned char*>(Digest().data()),
                  Digest().size());
    EVP_PKEY_CTX_free(ctx);
    return d;
  }();
  return der;
}

bool RawVerifyOnce() {
  const Der& der = RawSignature();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Ec().get(), nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der.bytes, der.len,
                            reinterpret_cast<const unsigned char*>(Digest().data()),
                            Digest().size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Attachment-style streaming, 64 KiB chunks, on one stream.
constexpr size_t kChunk = 64 * 1024;

bool CfbStreamOnce() {
  static Bytes chunk(kChunk, 'a');
  static auto stream =
      *AesCfbStream::Create(Bytes(32, 'k'), Bytes(16, 'i'), AesCfbStream::Mode::kDecrypt);
  return bool(stream.Update(std::span(chunk.data(), chunk.size())));
}

bool RawCfbStreamOnce() {
  static Bytes chunk(kChunk, 'a');
  static EVP_CIPHER_CTX* ctx = [] {
    Bytes key(32, 'k'), iv(16, 'i');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(c, Aes256Cfb(), reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()), 0, nullptr);
    return c;
  }();
  auto* p = reinterpret_cast<unsigned char*>(chunk.data());
  int outl = 0;
  return EVP_CipherUpdate(ctx, p, &outl, p, static_cast<int>(chunk.size())) == 1;
}

// The fingerprint of a key form: two digests chained, then the check value.
bool BytesToAddressOnce() {
  static const Bytes form = KeyToBytes(Ec().Public());
  benchmark::DoNotOptimize(BytesToAddress(form));
  return true;
}

// The key work of one DAP round trip, made anew: each side reads the other's
// signing-key form and its address, the server the client's RSA blob, and
// each writes its own key form (and the client its blob).
struct PeerForms {
  Bytes form = KeyToBytes(Ec().Public());
  Bytes blob = RSAToBytes(Rsa().Public());
};
const PeerForms& Forms() {
  static const PeerForms f;
  return f;
}

bool RoundTripKeyWorkOnce() {
  const PeerForms& f = Forms();
  bool ok = true;
  for (int side = 0; side < 2; ++side) {
    ok = ok && BytesToKey(f.form).has_value();
    benchmark::DoNotOptimize(BytesToAddress(f.form));
    benchmark::DoNotOptimize(KeyToBytes(Ec().Public()));
  }
  ok = ok && BytesToRSA(f.blob).has_value();
  benchmark::DoNotOptimize(RSAToBytes(Rsa().Public()));
  return ok;
}

// The same through the caches the message layers use.
bool RoundTripKeyWorkCachedOnce() {
  namespace id = tarnpost::identity;
  const PeerForms& f = Forms();
  bool ok = true;
  for (int side = 0; side < 2; ++side) {
    ok = ok && id::ReadSignerKey(f.form).has_value();
    benchmark::DoNotOptimize(id::OwnSigningKeyForm(Ec().Public()));
  }
  ok = ok && id::ReadEncryptionKey(f.blob).has_value();
  benchmark::DoNotOptimize(id::OwnEncryptionKeyBlob(Rsa().Public()));
  return ok;
}

void Run(benchmark::State& state, bool (*once)()) {
  for (auto _ : state) Check(once(), state);
}

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One iteration is a batch of ours and a batch of the bare calls, in an
// order that alternates, each timed on this thread's CPU clock: the clock is read twice a batch, not
// twice a call, and both sides see the same moment of the machine.
void Paired(benchmark::State& state, bool (*ours)(), bool (*raw)()) {
  constexpr int kBatch = 8;
  double ours_ns = 0, raw_ns = 0;
  auto batch = [&](bool (*f)()) {
    const double t0 = ThreadCpuNs();
    for (int i = 0; i < kBatch; ++i) Check(f(), state);
    return ThreadCpuNs() - t0;
  };
  // Which side goes first alternates: a side that always ran second would
  // always meet the caches the other left.
  bool raw_first = false;
  for (auto _ : state) {
    if (raw_first) {
      raw_ns += batch(raw);
      ours_ns += batch(ours);
    } else {
      ours_ns += batch(ours);
      raw_ns += batch(raw);
    }
    raw_first = !raw_first;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_us"] = ours_ns / n / 1000.0;
  state.counters["raw_us"] = raw_ns / n / 1000.0;
  state.counters["raw_share"] = raw_ns / ours_ns;
}

double Least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

struct Case {
  const char* name;
  bool (*ours)();
  bool (*raw)();
};
const Case kCases[] = {
    {"HybridEncrypt1K", HybridEncryptOnce, RawHybridEncryptOnce},
    {"HybridDecrypt1K", HybridDecryptOnce, RawHybridDecryptOnce},
    {"Sign", SignOnce, RawSignOnce},
    {"Verify", VerifyOnce, RawVerifyOnce},
    {"CfbStream64K", CfbStreamOnce, RawCfbStreamOnce},
};

void Register() {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_") + c.name).c_str(),
                                 [&c](benchmark::State& s) { Run(s, c.ours); });
    benchmark::RegisterBenchmark((std::string("BM_Raw") + c.name).c_str(),
                                 [&c](benchmark::State& s) { Run(s, c.raw); });
  }
  benchmark::RegisterBenchmark("BM_BytesToAddress",
                               [](benchmark::State& s) { Run(s, BytesToAddressOnce); });
  benchmark::RegisterBenchmark("BM_RoundTripKeyWork",
                               [](benchmark::State& s) { Run(s, RoundTripKeyWorkOnce); });
  benchmark::RegisterBenchmark("BM_RoundTripKeyWorkCached",
                               [](benchmark::State& s) { Run(s, RoundTripKeyWorkCachedOnce); });
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_") + c.name + "Paired").c_str(),
                                 [&c](benchmark::State& s) { Paired(s, c.ours, c.raw); })
        ->Repetitions(5)
        ->ComputeStatistics("min", Least)
        ->ComputeStatistics("max", Most)
        ->DisplayAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every key and input made before any timed iteration.
  for (const Case& c : kCases) {
    if (!c.ours() || !c.raw()) {
      std::fprintf(stderr, "crypto_bench: %s cannot run\n", c.name);
      return 1;
    }
  }
  BytesToAddressOnce();
  if (!RoundTripKeyWorkOnce() || !RoundTripKeyWorkCachedOnce()) return 1;
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
