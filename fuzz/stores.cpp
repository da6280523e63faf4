// Stateless storage for the server fuzz targets.
#include "fuzz/stores.h"

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "lib/base/clock.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/tracker/records.h"

namespace orvella::fuzz {

namespace msg = tarnpost::message;

namespace {

// Any failure while building a stored record prints and exits with status 1.
template <typename T>
T OrExit(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "fuzz: cannot make a stored record: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// A stored body as the server streams it after a stored data message.
class BodyStream : public tarnpost::server::DataStream {
 public:
  // Each instance reads kBody from its first byte. Close does nothing, so a closed stream can
  // still be read.
  BodyStream() : reader_(kBody) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  void Close() override {}

 private:
  // The body opens with the same 16-byte text as the upload in seeds.cpp.
  static constexpr BytesView kBody = "sixteen byte iv.stored body";
  MemoryReader reader_;
};

}  // namespace

// Built once, on first call, and then returned for every call. The object is allocated with new
// and never deleted, so it stays valid through static destruction.
const msg::EncryptedMessage& StoredMessage() {
  static const auto* m = [] {
    msg::Mail mail = msg::CreateMail(ClientIdentity()->Address, kSeedTime, "stored",
                                     {ServerIdentity()->Address});
    auto s = OrExit(msg::SignMessage(mail, *ClientIdentity()));
    return new msg::EncryptedMessage(OrExit(s.EncryptWithKey(ServerIdentity()->Address)));
  }();
  return *m;
}

// A registration for the client with no redirects, signed by the client identity.
const msg::SignedMessage& StoredRegistration() {
  static const auto* m = [] {
    tarnpost::tracker::RegistrationMessage reg(
        ClientIdentity()->Address->String(), "127.0.0.1:1", "client", {},
        tarnpost::crypto::RSAToBytes(ClientIdentity()->Address->EncryptionKey));
    return new msg::SignedMessage(OrExit(msg::SignMessage(reg, *ClientIdentity())));
  }();
  return *m;
}

// Every key has a value, whatever the user: "profile" gives "value of profile".
Result<Bytes> ServerStore::GetData(const std::string&, const std::string& key) {
  return "value of " + key;
}

// The arguments are ignored. The list holds the stored message and then an empty entry, so callers
// meet both kinds.
Result<dap::ResponseMessageList> ServerStore::GetMessages(uint64_t, const std::string&, bool) {
  dap::ResponseMessageList list;
  list.push_back(dap::CreateResponseMessage(StoredMessage(), ServerIdentity()->Address,
                                            ClientIdentity()->Address));
  list.push_back(std::nullopt);
  return list;
}

// Sent messages are the same list as received ones.
Result<dap::ResponseMessageList> ServerStore::GetSentMessages(uint64_t since,
                                                              const std::string& user,
                                                              bool context) {
  return GetMessages(since, user, context);
}

Status ServerStore::PublishDataMessage(const std::string&, const std::vector<std::string>&,
                                       const std::string&, dap::EncryptedMessage, uint64_t,
                                       dap::ReadVerifier& data) {
  // Reads in 16 KiB chunks until Read returns 0, returning any read error as a failure. Verify
  // runs only after the whole upload has been drained.
  char buffer[16 * 1024];
  while (true) {
    auto n = data.Read(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  if (!data.Verify()) return Fail("The upload does not match its digest.");
  return Ok();
}

// This and the writes that follow accept any input and store nothing.
Status ServerStore::PublishMessage(const std::string&, const std::vector<std::string>&,
                                   const std::string&, dap::EncryptedMessage, bool) {
  return Ok();
}

Status ServerStore::Register(const std::string&, const std::map<std::string, Bytes>&) {
  return Ok();
}

Status ServerStore::SetData(const std::string&, const std::string&, const Bytes&) { return Ok(); }

Status ServerStore::Unregister(const std::string&, const std::map<std::string, Bytes>&) {
  return Ok();
}

Status ServerStore::UpdateMessage(const std::string&, const std::string&, dap::EncryptedMessage) {
  return Ok();
}

tarnpost::server::StoredData ServerStore::RetrieveDataForUser(const std::string&,
                                                              const msg::AddressPtr&,
                                                              const msg::AddressPtr&) {
  tarnpost::server::StoredData out;
  out.Message = StoredMessage();
  // A new stream for each call, so every retrieval reads the body from its start.
  out.Data = std::make_unique<BodyStream>();
  return out;
}

std::optional<msg::EncryptedMessage> ServerStore::RetrieveMessageForUser(const std::string& name,
                                                                         const msg::AddressPtr&,
                                                                         const msg::AddressPtr&) {
  // An empty name is not found; any other name returns the stored message.
  if (name.empty()) return std::nullopt;
  return StoredMessage();
}

std::optional<std::vector<msg::EncryptedMessage>> ServerStore::RetrieveMessageListForUser(
    uint64_t since, const msg::AddressPtr&, const msg::AddressPtr&) {
  // Odd values of since give no list and even ones give two copies: since 3 gives nullopt, since 0
  // gives two messages.
  if (since % 2) return std::nullopt;
  return std::vector<msg::EncryptedMessage>{StoredMessage(), StoredMessage()};
}

std::optional<msg::SignedMessage> TrackerStore::GetRecordByAddress(
    const tarnpost::identity::Address& address) {
  // Only the client's fingerprint has a record.
  if (!address.EqualsBytes(ClientIdentity()->Address->Fingerprint)) return std::nullopt;
  return StoredRegistration();
}

std::optional<msg::SignedMessage> TrackerStore::GetRecordByAlias(const std::string& alias) {
  // Only "client" resolves, the alias in the stored registration and in the query seeded in
  // seeds.cpp.
  if (alias != "client") return std::nullopt;
  return StoredRegistration();
}

}  // namespace orvella::fuzz
