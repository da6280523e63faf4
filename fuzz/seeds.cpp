// Writes the fuzz targets' fixed identities (testdata/, only when missing)
// and their seed corpora (corpus/<target>/, only seeds not there yet), from
// records made the way the tests make them. Run from the build tree: fuzz_seeds <fuzz source dir>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dap/messages.h"
#include "dap/wire/dap.pb.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/stores.h"
#include "lib/base/stream.h"
#include "lib/objenc/encoder.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/data.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/records.h"
#include "tarnpost/tracker/wire/tracker.pb.h"
#include "tarnpost/wire/frame.h"
#include "tracker/tracker.h"

namespace fs = std::filesystem;
namespace msg = tarnpost::message;
namespace dw = orvella::dap::wire;
using orvella::Bytes;
using orvella::fuzz::ClientIdentity;
using orvella::fuzz::RequestParts;
using orvella::fuzz::ServerIdentity;

namespace {

// The fuzz source directory from argv[1]; testdata/ and corpus/ are written under it.
fs::path root;

// Any failure while building a seed prints its text and exits with status 1, so no later seeds are
// written.
template <typename T>
T Must(orvella::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Creates corpus/<target> as needed. An existing file of the same name is never overwritten, so a
// rerun only adds seeds with new names.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::path dir = root / "corpus" / target;
  fs::create_directories(dir);
  // Seeds already checked in stay as they are (fresh ciphertexts differ).
  if (fs::exists(dir / name)) return;
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Prepends the selector byte that the targets read as data[0]. For example, Tag(1, "ab") gives
// three bytes: 1, 'a', 'b'.
Bytes Tag(int selector, const Bytes& body) { return Bytes(1, static_cast<char>(selector)) + body; }

// Uses the same fixed time as the header in records_fuzz.cpp, so record bodies encoded here decode
// under that header.
msg::Header Header() { return orvella::fuzz::ClientHeader(orvella::fuzz::kSeedTime); }

template <typename M>
Bytes Body(const M& m) {
  return Must(m.ToBytes());
}

// A signed message from the client, encrypted for the server, as one frame.
Bytes Frame(const msg::Message& m) {
  // Signs with the client identity, encrypts for the server's address and wraps the result with
  // PrefixBytes. This is the form the layers target's even branch passes to
  // ReadMessageFromConnection.
  auto s = Must(msg::SignMessage(m, *ClientIdentity()));
  return tarnpost::wire::PrefixBytes(
      Must(Must(s.EncryptWithKey(ServerIdentity()->Address)).ToBytes()));
}

msg::Mail SampleMail() {
  // A mail from the client to the server at the seed time, with two components added after
  // creation.
  msg::Mail mail = msg::CreateMail(ClientIdentity()->Address, orvella::fuzz::kSeedTime, "hello",
                                   {ServerIdentity()->Address});
  mail.Components.AddComponent({"subject", "Hi"});
  mail.Components.AddComponent({"body", "A short note."});
  return mail;
}

msg::DataMessage SampleData() {
  msg::DataMessage d(Header());
  d.Hash = tarnpost::crypto::HashSHA("attachment");
  // 16 + 10 = 26 equals the size of the upload text in main, "sixteen byte iv." plus "ciphertext".
  d.Length = 16 + 10;
  d.Key = Bytes(32, 'k');
  d.DataType = "application/octet-stream";
  d.Name = "attachment";
  return d;
}

// Called by main before the first use of ClientIdentity() or ServerIdentity(). Each key file is
// created only when absent, so the identities stay the same across runs.
void MakeKeys() {
  fs::path dir = root / "testdata";
  fs::create_directories(dir);
  for (const char* name : {"server.key", "client.key"}) {
    if (fs::exists(dir / name)) continue;
    auto id = Must(tarnpost::identity::CreateIdentity());
    auto saved = id->SaveKeyToFile((dir / name).string());
    if (!saved) {
      std::fprintf(stderr, "fuzz_seeds: %s\n", saved.error().text.c_str());
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted; any other count exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <fuzz source directory>\n");
    return 2;
  }
  root = argv[1];
  MakeKeys();
  const auto& client = *ClientIdentity();
  const auto& server = *ServerIdentity();
  msg::Mail mail = SampleMail();
  auto error = tarnpost::errors::CreateError(6, "Unable to handle message type.", server.Address);
  auto xfm = tarnpost::server::CreateTransferMessage("hello", client.Address, server.Address,
                                                     client.Address);
  auto xfl = tarnpost::server::CreateTransferMessageList(0, client.Address, server.Address,
                                                         client.Address);
  auto mde = tarnpost::server::CreateMessageDescription("hello", "127.0.0.1:1", client.Address,
                                                        server.Address);
  tarnpost::server::MessageList mli(Header());
  mli.Length = 2;
  tarnpost::tracker::RegistrationMessage reg(
      client.Address->String(), "127.0.0.1:1", "client",
      {{"_", tarnpost::routing::Redirect{"_", "client", client.Address->String()}}},
      tarnpost::crypto::RSAToBytes(client.Address->EncryptionKey));
  tarnpost::tracker::QueryMessage query(ClientIdentity(), client.Address->String(), "");
  // The same query type, but filled with an alias and an empty address, so the tracker's alias
  // lookup gets a seed too.
  tarnpost::tracker::QueryMessage by_alias(ClientIdentity(), "", "client");

  // The frame reader: single and back-to-back frames.
  Bytes mail_frame = Frame(mail);
  // Filled by the server identity sending the error into a string writer; the result of Send is
  // discarded.
  Bytes error_frame;
  {
    orvella::StringWriter w;
    (void)error.Send(server, w);
    error_frame = w.data();
  }
  Write("frame", "mail", mail_frame);
  Write("frame", "error", error_frame);
  // Two frames back to back, so the reader's handling of a second frame in one stream is seeded.
  Write("frame", "two", mail_frame + error_frame);

  // The layers: frames as received, and containers to be signed here.
  Write("layers", "mail", Tag(0, mail_frame));
  Write("layers", "error", Tag(0, error_frame));
  // Only the container bytes are stored, under selector 1, because the layers target signs and
  // encrypts odd inputs itself.
  for (auto [name, m] : std::vector<std::pair<std::string, const msg::Message*>>{
           {"mail", &mail}, {"xfm", &xfm}, {"mde", &mde}}) {
    auto s = Must(msg::SignMessage(*m, client));
    Write("layers", "container-" + name, Tag(1, s.Data));
  }

  // Every record body, under the selector the records target gives it.
  dw::Response response;
  response.set_code(0);
  response.set_message("OK");
  response.set_length(1);
  dw::ResponseMessage rms;
  rms.set_data(Must(orvella::fuzz::StoredMessage().ToBytes()));
  auto* ctx = rms.add_context();
  ctx->set_key("name");
  ctx->set_data("hello");
  dw::Register dreg;
  auto* key = dreg.add_keys();
  key->set_key("name");
  key->set_data("client");
  dw::LinkData link;
  link.set_payload(Must(orvella::fuzz::StoredMessage().ToBytes()));
  link.set_for_(client.Address->String());
  dw::LinkRequestPayload lrp;
  lrp.set_encrypting(tarnpost::crypto::RSAToBytes(client.Address->EncryptionKey));
  lrp.set_signing(tarnpost::crypto::KeyToBytes(client.Address->SigningKey));
  lrp.set_verification("1234");
  dw::LinkKeyPayload lkp;
  {
    orvella::StringWriter w;
    (void)client.GobEncodeKey(w);
    lkp.set_identity(w.data());
  }
  dw::LinkTransfer lt;
  lt.set_request(true);
  dw::DownloadMessages dm;
  dm.set_since(1);
  dm.set_context(true);
  dw::PublishMessage pub;
  pub.set_data(Must(orvella::fuzz::StoredMessage().ToBytes()));
  pub.add_to(server.Address->String());
  pub.set_name("hello");
  pub.set_alert(true);
  dw::UpdateMessage upd;
  upd.set_name("hello");
  upd.set_data(Must(orvella::fuzz::StoredMessage().ToBytes()));
  // 26 bytes sent after the DAP-DMG request body. dmg's length and hash are computed from this
  // same text, so ServerStore::PublishDataMessage's Verify can pass.
  const Bytes upload = "sixteen byte iv.ciphertext";
  dw::PublishDataMessage dmg;
  {
    auto s = Must(msg::SignMessage(SampleData(), client));
    dmg.set_header(Must(Must(s.EncryptWithKey(server.Address)).ToBytes()));
  }
  dmg.add_to(server.Address->String());
  dmg.set_name("attachment");
  dmg.set_length(upload.size());
  dmg.set_hash(tarnpost::crypto::HashSHA(upload));
  dw::GetData get;
  get.set_key("profile");
  dw::Data set;
  set.set_key("profile");
  set.set_data("{}");
  tarnpost::tracker::wire::TrackerQuery tq;
  tq.set_address(client.Address->String());
  tarnpost::tracker::wire::Redirect redirect;
  redirect.set_types("_");
  redirect.set_alias("client");
  auto signed_mail = Must(msg::SignMessage(mail, client));
  // Each selector matches a case in records_fuzz.cpp. Selectors 12 and 18 reuse the bodies of 11
  // and 17, and selector 6 is a fresh encryption of signed_mail, so its bytes differ between runs.
  std::vector<std::pair<int, Bytes>> records = {
      {0, Body(mail)},
      {1, Body(SampleData())},
      {2, Body(error)},
      {3, msg::HeaderToWire(Header()).SerializeAsString()},
      {4, signed_mail.Data},
      {5, signed_mail.ToRecord().SerializeAsString()},
      {6, Must(Must(signed_mail.EncryptWithKey(server.Address)).ToBytes())},
      {7, Body(mde)},
      {8, Body(xfm)},
      {9, Body(xfl)},
      {10, Body(mli)},
      {11, Body(reg)},
      {12, Body(reg)},
      {13, Body(query)},
      {14, redirect.SerializeAsString()},
      {15, response.SerializeAsString()},
      {16, rms.SerializeAsString()},
      {17, dreg.SerializeAsString()},
      {18, dreg.SerializeAsString()},
      {19, link.SerializeAsString()},
      {20, lrp.SerializeAsString()},
      {21, lkp.SerializeAsString()},
      {22, lt.SerializeAsString()},
      {23, dm.SerializeAsString()},
      {24, pub.SerializeAsString()},
      {25, upd.SerializeAsString()},
      {26, dmg.SerializeAsString()},
      {27, get.SerializeAsString()},
  };
  // Written as r0 through r27, each tagged with its own selector.
  for (const auto& [selector, body] : records) {
    Write("records", "r" + std::to_string(selector), Tag(selector, body));
  }

  // The object decoder: a key file, a stored registration, a key file read
  // as the generic record.
  Bytes key_file = lkp.identity();
  Write("objenc", "key", Tag(0, key_file));
  Write("objenc", "registration",
        Tag(1, Must(orvella::tracker::EncodeSignedMessage(orvella::fuzz::StoredRegistration()))));
  Write("objenc", "generic", Tag(2, key_file));
  {
    // A key file whose prime list holds thousands of empty big integers:
    // one byte each in the file, a whole value each once decoded.
    namespace objenc = orvella::objenc;
    auto big = objenc::BigIntType("Int");
    // The field order here must match the value order in v below: D, X and Y of the ECDSA record,
    // then D, N, the list P and the integer E of the RSA record.
    auto ecdsa = objenc::RecordType("encodedECDSAKey", {{"D", big}, {"X", big}, {"Y", big}});
    auto rsa = objenc::RecordType("encodedRSAKey", {{"D", big},
                                                    {"N", big},
                                                    {"P", objenc::ListType("[]*big.Int", big)},
                                                    {"E", objenc::IntType()}});
    auto key = objenc::RecordType("encodedTPKey", {{"ECDSA", ecdsa}, {"RSA", rsa}});
    auto one = objenc::Value::Big(objenc::BigInt::FromUnsigned("\x01"));
    std::vector<objenc::Value> primes(3000, objenc::Value::Big(objenc::BigInt{}));
    auto v = objenc::Value::Record(
        {objenc::Value::Record({one, one, one}),
         objenc::Value::Record({one, one, objenc::Value::List(primes), objenc::Value::Int(3)})});
    // Selector 0, so the objenc target reads it through GobDecodeKey.
    Write("objenc", "empty-primes", Tag(0, Must(objenc::EncodeToBytes(key, v))));
  }

  // Key forms, blobs, a hybrid ciphertext for the server, an address text.
  Write("keys", "ec", Tag(0, tarnpost::crypto::KeyToBytes(client.Address->SigningKey)));
  Write("keys", "rsa", Tag(1, tarnpost::crypto::RSAToBytes(client.Address->EncryptionKey)));
  {
    auto hybrid = Must(tarnpost::crypto::EncryptDataWithRandomAESKey("attachment body"));
    Bytes wrapped =
        Must(tarnpost::crypto::EncryptAESKey(hybrid.key, server.Address->EncryptionKey));
    // The blob is one byte holding half the wrapped key's length, then the wrapped key, then the
    // AES ciphertext. For a 256-byte wrapped key that byte is 128.
    Write("keys", "hybrid",
          Tag(2, Bytes(1, static_cast<char>(wrapped.size() / 2)) + wrapped + hybrid.ciphertext));
  }
  Write("keys", "address", Tag(3, client.Address->String()));

  // The account server's requests, for the handler and through the server.
  std::vector<std::pair<std::string, RequestParts>> requests = {
      {"reg", {"DAP-REG", dreg.SerializeAsString(), ""}},
      {"urg", {"DAP-URG", dreg.SerializeAsString(), ""}},
      {"msg", {"DAP-MSG", dm.SerializeAsString(), ""}},
      {"pub", {"DAP-PUB", pub.SerializeAsString(), ""}},
      {"upd", {"DAP-UPD", upd.SerializeAsString(), ""}},
      {"dmg", {"DAP-DMG", dmg.SerializeAsString(), upload}},
      {"dat", {"DAP-DAT", set.SerializeAsString(), ""}},
      {"get", {"DAP-GET", get.SerializeAsString(), ""}},
      {"lku", {"DAP-LKU", "", ""}},
      {"lkr", {"DAP-LKR", link.SerializeAsString(), ""}},
      {"lkk", {"DAP-LKK", link.SerializeAsString(), ""}},
      {"lkx", {"DAP-LKX", lt.SerializeAsString(), ""}},
  };
  for (const auto& [name, parts] : requests) {
    // The same request goes to the dap target as is, and to the server target under selector 1,
    // whose odd branch signs and encrypts it for the server.
    Write("dap", name, orvella::fuzz::JoinRequest(parts));
    Write("server", name, Tag(1, orvella::fuzz::JoinRequest(parts)));
  }
  Write("server", "xfm", Tag(1, orvella::fuzz::JoinRequest({"XFM", Body(xfm), ""})));
  Write("server", "xfl", Tag(1, orvella::fuzz::JoinRequest({"XFL", Body(xfl), ""})));
  Write("server", "mail", Tag(1, orvella::fuzz::JoinRequest({"MAI", Body(mail), ""})));
  // Selector 0 seeds the server target's even branch, with complete frames as a peer would send
  // them.
  Write("server", "raw-xfm", Tag(0, Frame(xfm)));
  Write("server", "raw-other", Tag(0, error_frame));

  // The tracker's requests.
  Write("tracker", "query", Tag(1, orvella::fuzz::JoinRequest({"TQE", Body(query), ""})));
  Write("tracker", "alias", Tag(1, orvella::fuzz::JoinRequest({"TQE", Body(by_alias), ""})));
  Write("tracker", "register", Tag(1, orvella::fuzz::JoinRequest({"TRG", Body(reg), ""})));
  // A query sent to the tracker as a raw frame rather than as a request to be signed.
  Write("tracker", "raw-query", Tag(0, Frame(query)));
  return 0;
}
