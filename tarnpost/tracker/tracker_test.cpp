/*
 * Tests of the tracker's registration records, queries and redirects. Most tests run against a
 * fresh RunningTracker, whose in-memory store counts saves, errors, log lines, connections and
 * finished connection tasks. Requests are built as messages, signed by test identities and either
 * left unencrypted or encrypted to a key. They are then sent with Exchange or through a Router
 * client. ErrorOf turns an "ERR" reply into its code and description so cases can compare both at
 * once. The last test floods the tracker with broken frames and checks that threads and
 * descriptors return to their earlier counts.
 */
#include "tarnpost/tracker/tracker.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/bytes.h"
#include "lib/net/tcp.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/tracker/records.h"
#include "tarnpost/tracker/wire/tracker.pb.h"
#include "testing/bad_frames.h"
#include "testing/memory_tracker.h"

namespace tarnpost::tracker {
namespace {

using namespace std::chrono_literals;
using identity::AddressPtr;
using orvella::Bytes;
using testing::Exchange;
using testing::NewIdentity;
using testing::PutRegistration;
using testing::RunningTracker;

// Ends the program rather than letting a faulty exchange hang the run.
class TrackerTest : public ::testing::Test {
 protected:
  // Declared before tracker_, so it is constructed first and destroyed last, covering both the
  // tracker's start and its shutdown.
  testing::Watchdog watchdog_{60s};
  // A fresh tracker and store for each test, so counts such as Saves and Finished can be compared
  // against absolute numbers.
  RunningTracker tracker_;
};

// Signs m with signer and returns it in its unencrypted envelope, the form a tracker reads in the
// clear; a failing step is reported with its error text.
message::EncryptedMessage Plain(const message::Message& m, const identity::Identity& signer) {
  auto signed_m = message::SignMessage(m, signer);
  EXPECT_TRUE(signed_m) << signed_m.error().text;
  auto plain = signed_m->UnencryptedMessage();
  EXPECT_TRUE(plain) << plain.error().text;
  return *plain;
}

// The code and description of an "ERR" reply.
std::pair<uint32_t, std::string> ErrorOf(const orvella::Result<message::Reconstructed>& reply) {
  // A missing reply, or a reply of another type, maps to code 0 with an explanatory text; expected
  // pairs always use a nonzero code, so the comparison fails and shows why.
  if (!reply) return {0, "no reply: " + reply.error().text};
  if (reply->Type != "ERR") return {0, "reply of type " + reply->Type};
  // The error body is decoded together with the reply's header to get the numeric code and
  // description.
  errors::Error e = errors::CreateErrorFromBytes(reply->Data, reply->Header);
  return {e.Code, e.Description};
}

// A registration built from an owner's address carries that fingerprint as sender and no
// recipient, and it round-trips through bytes with both redirects keyed by type.
TEST(TrackerRecords, RegistrationRoundTripsWithTwoRedirects) {
  auto owner = NewIdentity("owner.test:1");
  std::map<std::string, routing::Redirect> redirects = {
      {"TX", {"TX", std::string(48, 'a'), "server@t.test"}},
      {"ALE", {"ALE", std::string(48, 'b'), "alerts@t.test"}},
  };
  RegistrationMessage reg(owner->Address->String(), "owner.test:1", "owner", redirects, "KEY");
  EXPECT_EQ(reg.Type(), "TRG");
  EXPECT_EQ(reg.Header().From->Fingerprint, owner->Address->Fingerprint);
  EXPECT_TRUE(reg.Header().To.empty());

  // Clock readings on both sides of ToBytes bound the stamped expiry to between before+604800 and
  // after+604800, even if encoding crosses a second boundary.
  int64_t before = message::UnixNow();
  auto body = reg.ToBytes();
  int64_t after = message::UnixNow();
  ASSERT_TRUE(body);

  wire::TrackerRegister record;
  ASSERT_TRUE(record.ParseFromString(*body));
  EXPECT_GE(static_cast<int64_t>(record.expires()), before + 604800);
  EXPECT_LE(static_cast<int64_t>(record.expires()), after + 604800);
  ASSERT_EQ(record.redirect_size(), 2);
  // The wire order of redirects is not assumed; each one is matched to the source map by its types
  // field.
  for (const wire::Redirect& r : record.redirect()) {
    EXPECT_EQ(r.address(), redirects.at(r.types()).Fingerprint);
    EXPECT_EQ(r.alias(), redirects.at(r.types()).Alias);
  }

  auto back = RegistrationMessageFromBytes(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Address, owner->Address->String());
  EXPECT_EQ(back->Location, "owner.test:1");
  EXPECT_EQ(back->Alias, "owner");
  EXPECT_EQ(back->Key, "KEY");
  ASSERT_EQ(back->Redirect.size(), 2u);
  for (const auto& [type, r] : back->Redirect) {
    EXPECT_EQ(r.Type, type);
    EXPECT_EQ(r.Fingerprint, redirects.at(type).Fingerprint);
    EXPECT_EQ(r.Alias, redirects.at(type).Alias);
  }
}

// Bytes that are not a record, and a record lacking required fields, both fail to decode.
TEST(TrackerRecords, DecodingEdgeCases) {
  EXPECT_FALSE(RegistrationMessageFromBytes("\xff\xff garbage"));
  wire::TrackerRegister missing;  // required fields absent
  missing.set_address("ab");
  EXPECT_FALSE(RegistrationMessageFromBytes(missing.SerializePartialAsString()));

  // Two redirects share the type "TX"; decoding keeps the later one, so the map holds "second".
  wire::TrackerRegister twice;
  twice.set_address("ab");
  twice.set_encryption_key("");
  twice.set_location("");
  twice.set_expires(1);
  for (const char* alias : {"first", "second"}) {
    wire::Redirect* r = twice.add_redirect();
    r->set_types("TX");
    r->set_alias(alias);
  }
  auto reg = RegistrationMessageFromBytes(twice.SerializeAsString());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Redirect.at("TX").Alias, "second");

  // Not hexadecimal: the header's sender has an empty fingerprint.
  RegistrationMessage odd("xyz", "", "", {}, "");
  ASSERT_TRUE(odd.Header().From);
  EXPECT_TRUE(odd.Header().From->Fingerprint.empty());

  // Both query fields travel, also when empty; need_key never does.
  auto asker = NewIdentity();
  QueryMessage q(asker, "", "");
  EXPECT_EQ(q.Type(), "TQE");
  EXPECT_EQ(*q.ToBytes(), Bytes("\x0a\x00\x12\x00", 4));
  EXPECT_EQ(q.Header().From, asker->Address);
  EXPECT_TRUE(q.Header().Alias.empty());
  EXPECT_TRUE(q.Header().EncryptionKey.empty());
}

// A registration made through the tracker is found both by name and by address; the name lookup
// reports the alias qualified with the tracker URL, and the address lookup reports "@" plus the
// URL.
TEST_F(TrackerTest, RegisterThenLookUpByNameAndByAddress) {
  auto alice = NewIdentity("alice.test:7000");
  auto asker = NewIdentity();
  Router client{tracker_.URL(), asker, nullptr};
  ASSERT_TRUE(client.Register(*alice, "alice", {}));
  EXPECT_EQ(tracker_.Store().Saves(), 1);

  struct Case {
    bool by_name;
    std::string alias;
  };
  for (const Case& tc :
       {Case{true, "alice@" + tracker_.URL()}, Case{false, "@" + tracker_.URL()}}) {
    auto found = tc.by_name ? client.LookupAlias("alice", "MAIL")
                            : client.Lookup(alice->Address->String(), "MAIL");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ((*found)->String(), alice->Address->String());
    EXPECT_EQ((*found)->Location, "alice.test:7000");
    EXPECT_EQ((*found)->Alias, tc.alias);
    EXPECT_TRUE((*found)->EncryptionKey == alice->EncryptionKey.Public());
    // Only the published encryption key comes back; the found address carries no signing key.
    EXPECT_FALSE((*found)->SigningKey.valid());
  }
}

// A registration is saved only when its signature, header sender and record address agree; the two
// forgeries below fail at different steps, and neither is saved.
TEST_F(TrackerTest, RegistrationSignedByAnotherKeyIsRefused) {
  auto victim = NewIdentity();
  auto forger = NewIdentity();
  RegistrationMessage reg(victim->Address->String(), "evil.test:1", "victim", {},
                          crypto::RSAToBytes(forger->EncryptionKey.Public()));
  // Naming the victim as sender, the signature does not match the header.
  auto reply = Exchange(tracker_.URL(), Plain(reg, *forger));
  EXPECT_EQ(ErrorOf(reply),
            std::make_pair(uint32_t{6}, std::string("Unable to reconstruct message.")));
  // Naming the forger, the header matches but the record's address does not.
  reg.header.From = forger->Address;
  reply = Exchange(tracker_.URL(), Plain(reg, *forger));
  EXPECT_EQ(
      ErrorOf(reply),
      std::make_pair(uint32_t{1}, std::string("Signature doesn't match registration address.")));
  EXPECT_EQ(tracker_.Store().Saves(), 0);
  // One error reaches the sink for each refused request; the second one carries the integrity
  // failure text both as its location and as its error.
  auto errs = tracker_.Store().Errors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1].Location, "Unable to verify message integrity.");
  ASSERT_TRUE(errs[1].Error);
  EXPECT_EQ(errs[1].Error->text, "Unable to verify message integrity.");
}

// Queries against two stored registrations. A name beats an address when both are given.
// Encryption to the tracker is read, but encryption to anyone else is not. Unknown, malformed,
// stale and forged queries each get their own code.
TEST_F(TrackerTest, QueriesAndTheirAnswers) {
  auto alice = NewIdentity("alice.test:1");
  auto bob = NewIdentity("bob.test:2");
  auto asker = NewIdentity();
  PutRegistration(tracker_.Store(), *alice, "alice");
  PutRegistration(tracker_.Store(), *bob, "bob");
  AddressPtr tracker_address = tracker_.Key()->Address;

  // To the tracker encrypted, or in the clear; anything else it cannot read.
  auto encrypted_to = [&](const message::Message& m, const AddressPtr& to) {
    auto s = message::SignMessage(m, *asker);
    auto e = s->EncryptWithKey(to);
    EXPECT_TRUE(e) << e.error().text;
    return *e;
  };
  QueryMessage both(asker, alice->Address->String(), "bob");
  QueryMessage nobody(asker, "", "carol");
  QueryMessage bad_hex(asker, "not hex", "");
  QueryMessage stale(asker, alice->Address->String(), "");
  // Backdating the timestamp by 601 seconds gets the query refused as unreconstructable (code 6).
  stale.header.Timestamp -= 601;

  struct Case {
    std::string name;
    message::EncryptedMessage request;
    uint32_t code;  // 0: a registration
    std::string text;
  };
  std::vector<Case> cases = {
      {"user name wins over address", Plain(both, *asker), 0, "bob"},
      {"encrypted to the tracker", encrypted_to(both, tracker_address), 0, "bob"},
      {"encrypted to someone else", encrypted_to(both, alice->Address), 6,
       "Unable to decrypt message."},
      {"unknown name", Plain(nobody, *asker), 4, "Couldn't find that address."},
      {"address not hexadecimal", Plain(bad_hex, *asker), 6, "Address is not valid."},
      {"601 seconds old", Plain(stale, *asker), 6, "Unable to reconstruct message."},
  };
  // A query signed by someone other than its sender.
  message::SignedMessage forged = *message::SignMessage(both, *asker);
  // Alice's signature over the same message is relabelled with asker's signing key, so the named
  // key did not make the signature.
  forged.Signature[0] = message::SignMessage(both, *alice)->Signature[0];
  forged.Signature[0].set_signing_key(
      message::SignMessage(both, *asker)->Signature[0].signing_key());
  cases.push_back({"bad signature", *forged.UnencryptedMessage(), 1, "Unable to verify message."});

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = Exchange(tracker_.URL(), tc.request);
    // Error cases compare code and text; success cases decode the TRG body and identify the
    // registration by its alias.
    if (tc.code != 0) {
      EXPECT_EQ(ErrorOf(reply), std::make_pair(tc.code, tc.text));
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->Type, "TRG");
    auto reg = RegistrationMessageFromBytes(reply->Data);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Alias, tc.text);
  }
}

// Dials by hand to see the raw reply: it verifies against two signers in order, the owner and then
// the tracker.
TEST_F(TrackerTest, AnswerCarriesOwnerAndTrackerSignatures) {
  auto alice = NewIdentity("alice.test:1");
  PutRegistration(tracker_.Store(), *alice, "alice");
  auto asker = NewIdentity();
  auto conn = orvella::net::Dial(tracker_.URL());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->SetTimeout(10s));
  ASSERT_TRUE(Plain(QueryMessage(asker, "", "alice"), *asker).SendMessageToConnection(**conn));
  auto reply = message::ReadMessageFromConnection(**conn);
  ASSERT_TRUE(reply);
  auto plain = reply->UnencryptedMessage();
  ASSERT_TRUE(plain);
  auto verified = plain->Verify();
  ASSERT_TRUE(verified);
  std::vector<std::string> signers = {alice->Address->String(), tracker_.Key()->Address->String()};
  EXPECT_EQ(verified->VerifiedSigners(), signers);
  // One answer, then the tracker closes.
  char byte;
  // A zero-byte read means the tracker closed; a read error becomes 99 so it cannot pass as a
  // close.
  EXPECT_EQ((*conn)->Read({&byte, 1}).value_or(99), 0u);
}

// A message of type "MAI" is neither a query nor a registration: the tracker closes without
// replying, which the client sees as end of data, and nothing is saved.
TEST_F(TrackerTest, OtherTypesAreClosedWithoutReply) {
  struct Other : message::Message {
    message::Header h;
    const message::Header& Header() const override { return h; }
    orvella::Result<Bytes> ToBytes() const override { return Bytes("x"); }
    std::string Type() const override { return "MAI"; }
  };
  auto asker = NewIdentity();
  Other other;
  other.h = message::CreateHeader(asker->Address, {});
  auto reply = Exchange(tracker_.URL(), Plain(other, *asker));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().IsEndOfData()) << reply.error().text;
  EXPECT_EQ(tracker_.Store().Saves(), 0);
}

// Redirects by the asked type, the catch-all, and a target with another fingerprint.
class FixedRedirect : public RedirectHandler {
 public:
  explicit FixedRedirect(AddressPtr answer) : answer_(std::move(answer)) {}
  // Logs each call as the asked type and the redirect's alias, and answers every call with the
  // same fixed address.
  orvella::Result<AddressPtr> HandleRedirect(const routing::LookupType& type,
                                             const routing::Redirect& redirect) override {
    calls.push_back(type + " " + redirect.Alias);
    return answer_;
  }
  // Calls in order, compared with each case's expected list.
  std::vector<std::string> calls;

 private:
  AddressPtr answer_;
};

// Each case registers a new user with its redirects and looks that user up by name. An empty
// result means the lookup should return the user's own address, untouched by redirects.
TEST_F(TrackerTest, RedirectRules) {
  auto server = NewIdentity("server.test:1");
  auto other = NewIdentity();
  auto asker = NewIdentity();
  const std::string to_server = server->Address->String();
  struct Case {
    std::string name;
    std::map<std::string, routing::Redirect> redirects;
    std::string ask;
    AddressPtr handler_answer;  // what the redirect handler finds
    std::vector<std::string> calls;
    std::string result;  // fingerprint found, or the error text
  };
  // "asked type before catch-all" shows a specific type is preferred over "*"; in "wrong
  // fingerprint" the handler returns an address whose fingerprint differs from the redirect
  // target, so the lookup fails.
  const Case cases[] = {
      {"asked type",
       {{"TX", {"TX", to_server, "srv@x"}}},
       "TX",
       server->Address,
       {"TX srv@x"},
       to_server},
      {"other type", {{"TX", {"TX", to_server, "srv@x"}}}, "MAIL", server->Address, {}, ""},
      {"catch-all",
       {{"*", {"*", to_server, "any@x"}}},
       "MAIL",
       server->Address,
       {"MAIL any@x"},
       to_server},
      {"asked type before catch-all",
       {{"*", {"*", to_server, "any@x"}}, {"ALE", {"ALE", to_server, "ale@x"}}},
       "ALE",
       server->Address,
       {"ALE ale@x"},
       to_server},
      {"wrong fingerprint",
       {{"TX", {"TX", to_server, "srv@x"}}},
       "TX",
       other->Address,
       {"TX srv@x"},
       "Redirected address does not have correct fingerprint."},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto user = NewIdentity("user.test:1");
    // A distinct alias per case keeps one case's registration from answering another case.
    std::string alias = "user" + std::to_string(n++);
    PutRegistration(tracker_.Store(), *user, alias, tc.redirects);
    FixedRedirect handler(tc.handler_answer);
    Router client{tracker_.URL(), asker, &handler};
    auto found = client.LookupAlias(alias, tc.ask);
    EXPECT_EQ(handler.calls, tc.calls);
    std::string expected = tc.result.empty() ? user->Address->String() : tc.result;
    EXPECT_EQ(found ? (*found)->String() : found.error().text, expected);
  }

  // Without a handler a redirect cannot be followed.
  auto user = NewIdentity();
  PutRegistration(tracker_.Store(), *user, "lonely", {{"TX", {"TX", to_server, "srv@x"}}});
  Router bare{tracker_.URL(), asker, nullptr};
  // The TX redirect cannot be followed and fails, while MAIL has no redirect and resolves to the
  // user.
  EXPECT_FALSE(bare.LookupAlias("lonely", "TX"));
  EXPECT_TRUE(bare.LookupAlias("lonely", "MAIL"));
}

// The client checks the answer itself. An old registration still counts. A record signed by
// another key, or stored under an alias it does not carry, is refused even though the tracker
// returns it.
TEST_F(TrackerTest, LookupChecksWhatTheTrackerAnswers) {
  auto asker = NewIdentity();
  Router client{tracker_.URL(), asker, nullptr};

  // Registered weeks ago: the answer is still good.
  auto old = NewIdentity("old.test:1");
  RegistrationMessage reg(old->Address->String(), "old.test:1", "old", {},
                          crypto::RSAToBytes(old->EncryptionKey.Public()));
  // Three weeks back, far older than the 601 seconds that fails a query, yet the lookup still
  // succeeds.
  reg.header.Timestamp -= 21 * 86400;
  // Put writes straight into the store, bypassing the tracker's registration checks.
  tracker_.Store().Put(old->Address->String(), "old", *message::SignMessage(reg, *old));
  auto found = client.LookupAlias("old", "MAIL");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->Location, "old.test:1");

  // A registration of one address signed by another is not believed.
  auto victim = NewIdentity();
  auto forger = NewIdentity();
  RegistrationMessage forged(victim->Address->String(), "evil.test:1", "victim", {},
                             crypto::RSAToBytes(forger->EncryptionKey.Public()));
  forged.header.From = forger->Address;
  tracker_.Store().Put(victim->Address->String(), "victim", *message::SignMessage(forged, *forger));
  EXPECT_FALSE(client.Lookup(victim->Address->String(), "MAIL"));
  EXPECT_FALSE(client.LookupAlias("victim", "MAIL"));

  // A stored record under a name it does not carry is not for what was asked.
  auto alias_owner = NewIdentity();
  PutRegistration(tracker_.Store(), *alias_owner, "realname");
  // The record stored under realname is copied under othername; the alias inside it still reads
  // realname.
  tracker_.Store().Put(alias_owner->Address->String(), "othername",
                       *tracker_.Store().GetRecordByAlias("realname"));
  EXPECT_FALSE(client.LookupAlias("othername", "MAIL"));

  // Protocol errors come back as such.
  auto missing = client.LookupAlias("nobody", "MAIL");
  ASSERT_FALSE(missing);
  // A tracker "ERR" surfaces as a protocol-kind error keeping the code, with text of the form
  // "TPError N: description".
  EXPECT_EQ(missing.error().kind, orvella::ErrorKind::kProtocol);
  EXPECT_EQ(missing.error().code, 4);
  EXPECT_EQ(missing.error().text, "TPError 4: Couldn't find that address.");
}

// After its reply, each connection logs four parts: "Finished with", the remote host:port, "in"
// and a duration. Before that come the two start-up lines.
TEST_F(TrackerTest, LogsEachConnection) {
  auto asker = NewIdentity();
  Router client{tracker_.URL(), asker, nullptr};
  EXPECT_FALSE(client.LookupAlias("nobody", "MAIL"));
  // The log lines come after the reply; wait for them.
  for (int i = 0; i < 500 && tracker_.Store().Finished() < 1; ++i)
    std::this_thread::sleep_for(10ms);
  auto logs = tracker_.Store().Logs();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], std::vector<std::string>{"Starting Tracker on :0"});
  EXPECT_EQ(logs[1], std::vector<std::string>{"Tracker is Running..."});
  EXPECT_EQ(tracker_.Store().Connections(), 1);
  ASSERT_EQ(logs[2].size(), 4u);
  EXPECT_EQ(logs[2][0], "Finished with");
  EXPECT_EQ(logs[2][1].rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(logs[2][2], "in");
  EXPECT_FALSE(logs[2][3].empty());
}

// Start-up checks come before listening: a missing key fails, and each malformed port fails with
// "invalid port". No log line is written, so nothing started.
TEST(TrackerStart, BadPortOrMissingPartsAreRefusedBeforeListening) {
  auto store = std::make_shared<testing::MemoryStore>();
  Tracker t;
  t.Delegate = store;
  EXPECT_FALSE(t.StartServer("0"));  // no key
  t.Key = NewIdentity();
  // Empty, non-numeric, above 65535, negative, and with a trailing space.
  for (const char* port : {"", "http", "70000", "-1", "80 "}) {
    auto started = t.StartServer(port);
    ASSERT_FALSE(started) << port;
    EXPECT_EQ(started.error().text, std::string("listen tcp :") + port + ": invalid port");
  }
  EXPECT_TRUE(store->Logs().empty());
}

// Counts a directory's entries, "." and ".." included, or returns 0 if it cannot be opened; on
// /proc/self this counts threads and open descriptors.
int Count(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Every kind of broken request, from many connections at once: each gets an
// "ERR" or is closed, nothing is left behind, and the tracker still answers.
TEST_F(TrackerTest, SurvivesAThousandBrokenConnections) {
  auto alice = NewIdentity("alice.test:1");
  PutRegistration(tracker_.Store(), *alice, "alice");
  // Baselines are taken after setup, so the tracker's own threads and descriptors are already in
  // them.
  const int threads_before = Count("/proc/self/task");
  const int fds_before = Count("/proc/self/fd");

  std::vector<Bytes> payloads;
  for (const auto& bad : tarnpost::wire::testing::BadFrames()) payloads.push_back(bad.raw);
  std::atomic<int> answered{0}, closed{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 20; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Connection number t*50+i runs 0 to 999 across 20 threads, cycling through the broken
        // frames.
        const Bytes& payload = payloads[(t * 50 + i) % payloads.size()];
        auto conn = orvella::net::Dial(tracker_.URL());
        if (!conn || !(*conn)->SetTimeout(10s)) {
          ++wrong;
          continue;
        }
        // An empty payload is never written, so the tracker gets no bytes from that connection.
        if (!payload.empty()) (void)(*conn)->Write(payload);
        if (i % 3 == 0) continue;  // hang up without waiting
        (*conn)->CloseWrite();
        auto reply = message::ReadMessageFromConnection(**conn);
        if (!reply) {
          // Closure without a reply is accepted; any other read failure counts as wrong.
          reply.error().IsEndOfData() ? ++closed : ++wrong;
          continue;
        }
        auto plain = reply->UnencryptedMessage();
        // A reply that cannot be unwrapped is folded into the verify failure.
        auto verified = plain ? plain->Verify() : orvella::Fail("unreadable");
        if (!verified) {
          ++wrong;
          continue;
        }
        auto r = verified->ReconstructMessage();
        // Only an "ERR" with code 6 counts as answered; any other reply counts as wrong.
        r && r->Type == "ERR" && errors::CreateErrorFromBytes(r->Data, r->Header).Code == 6
            ? ++answered
            : ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);

  // Connection tasks end on their own; wait for them to go.
  for (int i = 0; i < 1000 && tracker_.Store().Finished() < 1000; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tracker_.Store().Finished(), 1000);
  int threads_after = 0, fds_after = 0;
  // Counts can lag behind finished tasks, so polls up to 500×10 ms for both to fall back to their
  // baselines.
  for (int i = 0; i < 500; ++i) {
    threads_after = Count("/proc/self/task");
    fds_after = Count("/proc/self/fd");
    if (threads_after <= threads_before && fds_after <= fds_before) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(threads_after, threads_before);
  EXPECT_LE(fds_after, fds_before);

  // After the flood, a normal lookup still succeeds.
  Router client{tracker_.URL(), NewIdentity(), nullptr};
  auto found = client.LookupAlias("alice", "MAIL");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->Location, "alice.test:1");
}

}  // namespace
}  // namespace tarnpost::tracker
