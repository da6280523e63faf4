// The message layers beside the OpenSSL primitives they cannot avoid, so
// that the cost of our own encoding and checking stays visible:
//   - sign + encrypt + frame of a 1 KiB mail, beside one SHA-256, one ECDSA
//     signature, 48 random bytes, AES-256-CFB of the signed message and one
//     RSA-OAEP encryption;
//   - read + decrypt + verify + reconstruct of that frame, beside one RSA-OAEP
//     decryption, AES-256-CFB, one SHA-256 and one ECDSA verification;
//   - DecryptReader over a 1 GiB stream generated on the fly, beside
//     AES-256-CFB + SHA-256 alone, with the memory its reading adds
//     (growth_MiB: the peak RSS during the reads, reset just before them,
//     less the RSS before them).
// The ...Paired cases run ours and the floor in turns, in an order that
// alternates, and print the median of five repetitions' floor_share with
// the least and the most; BM_DecryptReader1GPaired does so for the stream. Build in
// Release or RelWithDebInfo and run `message_bench`.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/raw_openssl.h"
#include "lib/base/stream.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/data.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/wire/frame.h"

namespace {

using bench::Aes256Cfb;
using bench::OaepParams;
using bench::RawCfb;

using namespace tarnpost;
using orvella::Bytes;

const identity::Identity& Sender() {
  static const auto id = *identity::CreateIdentity();
  return *id;
}
const identity::Identity& Receiver() {
  static const auto id = *identity::CreateIdentity();
  return *id;
}

message::Mail Mail1K() {
  message::Mail m =
      message::CreateMail(Sender().Address, message::UnixNow(), "note", {Receiver().Address});
  m.Components.AddComponent({"body", Bytes(1024, 'm')});
  return m;
}

unsigned char* U(Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }

void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("call failed");
}

// The sizes the real path works on: the encoded container and signed message.
struct Sizes {
  Bytes container;
  Bytes signed_record;
};
const Sizes& MailSizes() {
  static const Sizes s = [] {
    auto sm = *message::SignMessage(Mail1K(), Sender());
    return Sizes{sm.Data, *tarnpost::wire::Marshal(sm.ToRecord())};
  }();
  return s;
}

bool SendOnce(const message::Mail& mail) {
  auto sm = message::SignMessage(mail, Sender());
  if (!sm) return false;
  auto em = sm->EncryptWithKey(Receiver().Address);
  if (!em) return false;
  Bytes frame = tarnpost::wire::PrefixBytes(*em->ToBytes());
  benchmark::DoNotOptimize(frame);
  return !frame.empty();
}

bool SendFloorOnce() {
  const Sizes& s = MailSizes();
  EVP_PKEY* ec = Sender().SigningKey.get();
  EVP_PKEY* rsa = Receiver().Address->EncryptionKey.get();
  OSSL_PARAM params[4];
  OaepParams(params);
  {
    unsigned char digest[32];
    bool ok = EVP_Digest(s.container.data(), s.container.size(), digest, nullptr, EVP_sha256(),
                         nullptr) == 1;
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ec, nullptr);
    unsigned char der[80];
    size_t der_len = sizeof der;
    ok = ok && EVP_PKEY_sign_init(sctx) == 1 &&
         EVP_PKEY_sign(sctx, der, &der_len, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(sctx);

    unsigned char key[32];
    Bytes out(16 + s.signed_record.size(), '\0');
    ok = ok && RAND_bytes(key, 32) == 1 && RAND_bytes(U(out), 16) == 1 &&
         RawCfb(key, U(out), s.signed_record, U(out) + 16, 1);

    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa, nullptr);
    unsigned char wrapped[256];
    size_t len = sizeof wrapped;
    ok = ok && EVP_PKEY_encrypt_init_ex(ectx, params) == 1 &&
         EVP_PKEY_encrypt(ectx, wrapped, &len, key, 32) == 1;
    EVP_PKEY_CTX_free(ectx);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(wrapped);
    return ok;
  }
}

const Bytes& Frame1K() {
  static const Bytes frame = tarnpost::wire::PrefixBytes(
      *message::SignMessage(Mail1K(), Sender())->EncryptWithKey(Receiver().Address)->ToBytes());
  return frame;
}

bool ReceiveOnce() {
  orvella::MemoryReader conn(Frame1K());
  auto em = message::ReadMessageFromConnection(conn);
  if (!em) return false;
  auto r = em->Reconstruct(Receiver(), message::TimeWindow::kCheck);
  if (!r) return false;
  auto mail = message::CreateMailFromBytes(r->Data, r->Header);
  benchmark::DoNotOptimize(mail);
  return mail.has_value();
}

// The floor unwraps with an RSA key of its own: OpenSSL renews an RSA key's
// blinding every 32 private operations, and with one key shared in turns
// the renewals would fall on one side only.
const tarnpost::crypto::RsaPrivateKey& FloorRsa() {
  static const tarnpost::crypto::RsaPrivateKey key = *tarnpost::crypto::GenerateRsaKey(2048);
  return key;
}

// Inputs made once: a wrapped key, the ciphertext of the signed message, a signature.
struct ReceiveInputs {
  unsigned char key[32], iv[16];
  Bytes cipher;
  unsigned char wrapped[256];
  size_t wrapped_len = sizeof wrapped;
  unsigned char der[80];
  size_t der_len = sizeof der;
};
const ReceiveInputs& Received() {
  static const ReceiveInputs in = [] {
    ReceiveInputs in;
    const Sizes& s = MailSizes();
    OSSL_PARAM params[4];
    OaepParams(params);
    RAND_bytes(in.key, 32);
    RAND_bytes(in.iv, 16);
    in.cipher.assign(s.signed_record.size(), '\0');
    RawCfb(in.key, in.iv, s.signed_record, U(in.cipher), 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, FloorRsa().get(), nullptr);
    EVP_PKEY_encrypt_init_ex(ctx, params);
    EVP_PKEY_encrypt(ctx, in.wrapped, &in.wrapped_len, in.key, 32);
    EVP_PKEY_CTX_free(ctx);
    unsigned char digest[32];
    EVP_Digest(s.container.data(), s.container.size(), digest, nullptr, EVP_sha256(), nullptr);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Sender().SigningKey.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, in.der, &in.der_len, digest, sizeof digest);
    EVP_PKEY_CTX_free(ctx);
    return in;
  }();
  return in;
}

// The sender's key as a receiver holds it: read from the form its
// signature carries (once; reading it is no part of the floor).
EVP_PKEY* SenderKeyAsRead() {
  static const tarnpost::crypto::EcPublicKey key =
      *tarnpost::crypto::BytesToKey(tarnpost::crypto::KeyToBytes(Sender().Address->SigningKey));
  return key.get();
}

bool ReceiveFloorOnce() {
  const Sizes& s = MailSizes();
  const ReceiveInputs& in = Received();
  EVP_PKEY* ec = SenderKeyAsRead();
  EVP_PKEY* rsa = FloorRsa().get();
  OSSL_PARAM params[4];
  OaepParams(params);
  const Bytes& cipher = in.cipher;
  {
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa, nullptr);
    unsigned char unwrapped[256];
    size_t len = sizeof unwrapped;
    bool ok = EVP_PKEY_decrypt_init_ex(dctx, params) == 1 &&
              EVP_PKEY_decrypt(dctx, unwrapped, &len, in.wrapped, in.wrapped_len) == 1;
    EVP_PKEY_CTX_free(dctx);
    Bytes plain(cipher.size(), '\0');
    ok = ok && RawCfb(unwrapped, in.iv, cipher, U(plain), 0);
    unsigned char d[32];
    ok = ok &&
         EVP_Digest(s.container.data(), s.container.size(), d, nullptr, EVP_sha256(), nullptr) == 1;
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ec, nullptr);
    ok = ok && EVP_PKEY_verify_init(vctx) == 1 &&
         EVP_PKEY_verify(vctx, in.der, in.der_len, d, sizeof d) == 1;
    EVP_PKEY_CTX_free(vctx);
    benchmark::DoNotOptimize(plain);
    return ok;
  }
}

void Run(benchmark::State& state, bool (*once)()) {
  for (auto _ : state) Check(once(), state);
}

bool SendMailOnce() {
  static const message::Mail mail = Mail1K();
  return SendOnce(mail);
}

void BM_SendMail1K(benchmark::State& state) { Run(state, SendMailOnce); }
void BM_SendMail1KFloor(benchmark::State& state) { Run(state, SendFloorOnce); }
void BM_ReceiveMail1K(benchmark::State& state) { Run(state, ReceiveOnce); }
void BM_ReceiveMail1KFloor(benchmark::State& state) { Run(state, ReceiveFloorOnce); }
BENCHMARK(BM_SendMail1K);
BENCHMARK(BM_SendMail1KFloor);
BENCHMARK(BM_ReceiveMail1K);
BENCHMARK(BM_ReceiveMail1KFloor);

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Ours and the floor in turns, on this thread's CPU clock, so that both see
// the same machine load; floor_share is floor time over ours.
void Paired(benchmark::State& state, bool (*ours)(), bool (*floor)()) {
  int64_t ours_ns = 0, floor_ns = 0;
  auto timed = [&](bool (*f)()) {
    const int64_t t0 = ThreadCpuNs();
    Check(f(), state);
    return ThreadCpuNs() - t0;
  };
  // The order alternates, so that neither side always meets the other's caches.
  bool floor_first = false;
  for (auto _ : state) {
    if (floor_first) {
      floor_ns += timed(floor);
      ours_ns += timed(ours);
    } else {
      ours_ns += timed(ours);
      floor_ns += timed(floor);
    }
    floor_first = !floor_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = static_cast<double>(ours_ns) / n / 1000.0;
  state.counters["floor_us"] = static_cast<double>(floor_ns) / n / 1000.0;
  state.counters["floor_share"] = static_cast<double>(floor_ns) / static_cast<double>(ours_ns);
}
void BM_SendMail1KPaired(benchmark::State& state) { Paired(state, SendMailOnce, SendFloorOnce); }
void BM_ReceiveMail1KPaired(benchmark::State& state) {
  Paired(state, ReceiveOnce, ReceiveFloorOnce);
}
double Least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
// Five repetitions: the median of their floor_share, with the least and most.
BENCHMARK(BM_SendMail1KPaired)
    ->Repetitions(5)
    ->ComputeStatistics("min", Least)
    ->ComputeStatistics("max", Most)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_ReceiveMail1KPaired)
    ->Repetitions(5)
    ->ComputeStatistics("min", Least)
    ->ComputeStatistics("max", Most)
    ->DisplayAggregatesOnly(true);

constexpr uint64_t kStreamBytes = uint64_t{1} << 30;
constexpr size_t kChunk = 64 * 1024;

// An attachment stream of a given length made up on the fly from one small
// block, so that the stream itself takes no memory.
class GeneratedStream : public orvella::Reader {
 public:
  explicit GeneratedStream(uint64_t total) : remaining_(total), block_(kChunk, '\0') {
    RAND_bytes(U(block_), static_cast<int>(block_.size()));
  }
  orvella::Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), remaining_, block_.size()}));
    std::memcpy(buf.data(), block_.data(), n);
    remaining_ -= n;
    return n;
  }

 private:
  uint64_t remaining_;
  Bytes block_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kib = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Sets this process's peak RSS back to its current RSS, so that the peak
// read after a run is the run's own.
bool ResetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

void BM_DecryptReader1G(benchmark::State& state) {
  message::DataMessage dm;
  dm.Key = Bytes(32, 'k');
  dm.Length = 16 + kStreamBytes;
  Bytes buf(kChunk, '\0');
  const bool reset = ResetPeak();
  const long before = StatusKiB("VmRSS");
  for (auto _ : state) {
    GeneratedStream stream(dm.Length);
    auto reader = dm.DecryptReader(stream);
    if (!reader) {
      state.SkipWithError(reader.error().text.c_str());
      break;
    }
    uint64_t total = 0;
    while (true) {
      auto n = (*reader)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      total += *n;
    }
    Check(total == kStreamBytes, state);
    benchmark::DoNotOptimize(dm.VerifyPayload());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  // The peak during the reads less the resident size before them: what the
  // stream's reading added, not what the process held already.
  if (reset && before >= 0) {
    state.counters["growth_MiB"] = static_cast<double>(StatusKiB("VmHWM") - before) / 1024.0;
  } else {
    state.SkipWithError("cannot reset the peak RSS (/proc/self/clear_refs)");
  }
}
BENCHMARK(BM_DecryptReader1G)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CfbSha1GFloor(benchmark::State& state) {
  Bytes key(32, 'k'), iv(16, 'i'), chunk(kChunk, 'c');
  for (auto _ : state) {
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    bool ok = EVP_CipherInit_ex2(cctx, Aes256Cfb(), U(key), U(iv), 0, nullptr) == 1 &&
              EVP_DigestInit_ex(mctx, EVP_sha256(), nullptr) == 1;
    for (uint64_t done = 0; ok && done < kStreamBytes; done += kChunk) {
      int outl = 0;
      ok = EVP_CipherUpdate(cctx, U(chunk), &outl, U(chunk), static_cast<int>(kChunk)) == 1 &&
           EVP_DigestUpdate(mctx, chunk.data(), kChunk) == 1;
    }
    unsigned char d[32];
    ok = ok && EVP_DigestFinal_ex(mctx, d, nullptr) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_CIPHER_CTX_free(cctx);
    Check(ok, state);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_CfbSha1GFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// The 1 GiB stream and its floor in turns of 64 MiB each, in an order that
// alternates, on this thread's CPU clock: one DecryptReader over the whole
// stream and one cipher and digest over as many bytes, each taken up where
// its last turn left it. floor_share is the floor's time over the reader's.
void BM_DecryptReader1GPaired(benchmark::State& state) {
  constexpr uint64_t kTurn = uint64_t{64} << 20;
  Bytes key(32, 'k'), iv(16, 'i'), chunk(kChunk, 'c'), buf(kChunk, '\0');
  int64_t ours_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    message::DataMessage dm;
    dm.Key = Bytes(32, 'k');
    dm.Length = 16 + kStreamBytes;
    GeneratedStream stream(dm.Length);
    auto reader = dm.DecryptReader(stream);
    if (!reader) {
      state.SkipWithError(reader.error().text.c_str());
      break;
    }
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    bool ok = EVP_CipherInit_ex2(cctx, Aes256Cfb(), U(key), U(iv), 0, nullptr) == 1 &&
              EVP_DigestInit_ex(mctx, EVP_sha256(), nullptr) == 1;
    uint64_t read = 0;
    auto ours_turn = [&] {
      const int64_t t0 = ThreadCpuNs();
      for (uint64_t done = 0; done < kTurn;) {
        auto n = (*reader)->Read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0) break;
        done += *n;
        read += *n;
      }
      ours_ns += ThreadCpuNs() - t0;
    };
    auto floor_turn = [&] {
      const int64_t t0 = ThreadCpuNs();
      for (uint64_t done = 0; ok && done < kTurn; done += kChunk) {
        int outl = 0;
        ok = EVP_CipherUpdate(cctx, U(chunk), &outl, U(chunk), static_cast<int>(kChunk)) == 1 &&
             EVP_DigestUpdate(mctx, chunk.data(), kChunk) == 1;
      }
      floor_ns += ThreadCpuNs() - t0;
    };
    for (uint64_t turn = 0; turn < kStreamBytes / kTurn; ++turn) {
      if (turn % 2) {
        floor_turn();
        ours_turn();
      } else {
        ours_turn();
        floor_turn();
      }
    }
    int64_t t0 = ThreadCpuNs();
    benchmark::DoNotOptimize(dm.VerifyPayload());
    ours_ns += ThreadCpuNs() - t0;
    unsigned char d[32];
    t0 = ThreadCpuNs();
    ok = ok && EVP_DigestFinal_ex(mctx, d, nullptr) == 1;
    floor_ns += ThreadCpuNs() - t0;
    EVP_MD_CTX_free(mctx);
    EVP_CIPHER_CTX_free(cctx);
    Check(ok && read == kStreamBytes, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  state.counters["ours_ms"] = static_cast<double>(ours_ns) / 1e6 / static_cast<double>(state.iterations());
  state.counters["floor_ms"] =
      static_cast<double>(floor_ns) / 1e6 / static_cast<double>(state.iterations());
  state.counters["floor_share"] = static_cast<double>(floor_ns) / static_cast<double>(ours_ns);
}
// One 1 GiB stream a repetition, five of them.
BENCHMARK(BM_DecryptReader1GPaired)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Least)
    ->ComputeStatistics("max", Most)
    ->DisplayAggregatesOnly(true);

// Every key and input the cases share, made before any timed iteration: a
// case run alone would otherwise time the key generation in its first one.
void Prepare() {
  (void)Sender();
  (void)Receiver();
  (void)FloorRsa();
  (void)MailSizes();
  (void)Frame1K();
  (void)Received();
  if (!SendMailOnce() || !ReceiveOnce() || !SendFloorOnce() || !ReceiveFloorOnce()) {
    std::fprintf(stderr, "message_bench: the inputs cannot be made\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
