// "DAP-MSG" round trips (client and account server on loopback, the real
// protocol server with the DAP handler) beside the bare crypto that each
// round trip cannot avoid: the request and the reply are each signed,
// verified, and hybrid-encrypted and decrypted once.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "dap/client.h"
#include "dap/handler.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/server/server.h"

namespace {

using namespace orvella;
using namespace orvella::dap;
namespace crypto = tarnpost::crypto;

std::shared_ptr<const Identity> MakeIdentity() {
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) throw std::runtime_error(id.error().text);
  return *id;
}

// A store with nothing in it and quiet sinks.
class EmptyStore : public Delegate, public tarnpost::server::BasicServer {
 public:
  Result<Bytes> GetData(const std::string&, const std::string&) override { return Bytes(); }
  Result<ResponseMessageList> GetMessages(uint64_t, const std::string&, bool) override {
    return ResponseMessageList();
  }
  Result<ResponseMessageList> GetSentMessages(uint64_t, const std::string&, bool) override {
    return ResponseMessageList();
  }
  Status PublishDataMessage(const std::string&, const std::vector<std::string>&, const std::string&,
                            EncryptedMessage, uint64_t, ReadVerifier&) override {
    return Ok();
  }
  Status PublishMessage(const std::string&, const std::vector<std::string>&, const std::string&,
                        EncryptedMessage, bool) override {
    return Ok();
  }
  Status Register(const std::string&, const std::map<std::string, Bytes>&) override { return Ok(); }
  Status SetData(const std::string&, const std::string&, const Bytes&) override { return Ok(); }
  Status Unregister(const std::string&, const std::map<std::string, Bytes>&) override {
    return Ok();
  }
  Status UpdateMessage(const std::string&, const std::string&, EncryptedMessage) override {
    return Ok();
  }
  void HandleError(const tarnpost::server::ServerError&) override {}
  void LogMessage(const std::vector<std::string>&) override {}
};

void BM_DapMsgRoundTrip(benchmark::State& state) {
  auto server_key = MakeIdentity();
  auto user = MakeIdentity();
  auto store = std::make_shared<EmptyStore>();
  auto server = std::make_shared<tarnpost::server::Server>();
  server->Key = server_key;
  server->Delegate = store;
  server->Handlers = {std::make_shared<Handler>(server_key, store)};
  server->Start = channel::Channel<bool>::Make(0);
  server->Quit = channel::Channel<bool>::Make(0);
  std::thread serving([server] { (void)server->StartServer("0"); });
  if (!server->Start.RecvFor(std::chrono::seconds(10)).value_or(false)) {
    state.SkipWithError("server did not start");
    server->Quit.Close();
    serving.join();
    return;
  }
  auto address = std::make_shared<tarnpost::identity::Address>(*server_key->Address);
  address->Location = "127.0.0.1:" + std::to_string(server->Port());
  Client client = CreateClient(user, address, std::chrono::seconds(10));

  for (auto _ : state) {
    auto list = client.DownloadMessages(0, false);
    if (!list) {
      state.SkipWithError(list.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
  server->Quit.Send(true);
  serving.join();
}
BENCHMARK(BM_DapMsgRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Twice (request and reply): ECDSA P-256 sign and verify, AES-256-CFB with
// a fresh key, RSA-2048 OAEP wrap and unwrap.
void BM_RoundTripCryptoFloor(benchmark::State& state) {
  auto a = MakeIdentity();
  auto b = MakeIdentity();
  const Bytes body(400, 'x');  // about the size of a signed DAP-MSG request
  for (auto _ : state) {
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      Bytes digest = crypto::HashSHA(body);
      auto sig = crypto::SignPayload(from->SigningKey, digest);
      auto sealed = crypto::EncryptDataWithRandomAESKey(body);
      auto wrapped = crypto::EncryptAESKey(sealed->key, to->EncryptionKey.Public());
      auto opened = crypto::HybridDecryption(to->EncryptionKey, *wrapped, sealed->ciphertext);
      bool ok = crypto::VerifyPayload(from->SigningKey.Public(), crypto::HashSHA(*opened), sig->r,
                                      sig->s);
      if (!ok) state.SkipWithError("crypto failed");
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripCryptoFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
