/*
 * Resolves addresses and user names through one tracker and registers identities with it. A lookup
 * signs a "TQE" query with Origin, sends it over a fresh connection and reads exactly one reply.
 * The reply must verify and must be either "ERR", which becomes the lookup's failure, or "TRG". A
 * "TRG" registration must be signed by the address it registers and must match what was asked. The
 * lookup then either follows the registration's redirect through Redirector or fills in the
 * address with the registration's location, key and alias. Register sends a "TRG" signed by the
 * given identity and reports any error the tracker sends back.
 */
#include "tarnpost/tracker/client.h"

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/tracker/records.h"

namespace tarnpost::tracker {

using identity::AddressPtr;
using orvella::Fail;
using orvella::Result;
using orvella::Status;

namespace {

// The fingerprint bytes of an address text, compared without regard to case.
bool SameFingerprint(const std::string& a, const std::string& b) {
  // Text that does not parse gives no address, so two texts never match when either fails to
  // parse, even when the texts are equal.
  auto fa = identity::CreateAddressFromString(a);
  auto fb = identity::CreateAddressFromString(b);
  return fa && fb && fa->Fingerprint == fb->Fingerprint;
}

}  // namespace

Result<AddressPtr> Router::Lookup(const std::string& address, const routing::LookupType& type) {
  return lookup(address, "", type);
}

Result<AddressPtr> Router::LookupAlias(const std::string& alias, const routing::LookupType& type) {
  return lookup("", alias, type);
}

Result<AddressPtr> Router::lookup(const std::string& address, const std::string& alias,
                                  const routing::LookupType& type) {
  // Every query is signed, so a Router without an identity fails before it opens any connection.
  if (!Origin) return Fail("Cannot query a tracker without an identity to sign with.");
  QueryMessage query(Origin, address, alias);
  // The query is signed with Origin and wrapped as an unencrypted message; the reply is unwrapped
  // the same way.
  message::SignedMessage signed_query = ORV_TRY(message::SignMessage(query, *Origin));
  message::EncryptedMessage plain = ORV_TRY(signed_query.UnencryptedMessage());

  auto conn = ORV_TRY(message::ConnectToServer(URL));
  Status sent = plain.SendMessageToConnection(*conn);
  if (!sent) return std::unexpected(sent.error());
  Result<message::EncryptedMessage> reply = message::ReadMessageFromConnection(*conn);
  // Each connection carries one reply. It is closed before the read result is examined, so it is
  // closed whether or not the read succeeded.
  conn->Close();
  if (!reply) return std::unexpected(reply.error());

  message::SignedMessage answer = ORV_TRY(reply->UnencryptedMessage());
  // Verification comes first, and only then is the header's sender trusted in the signer check
  // below.
  auto verified = std::move(answer).Verify();
  if (!verified) return Fail("Unable to verify message.");
  message::Reconstructed unpacked = ORV_TRY(verified->ReconstructMessage());

  // An "ERR" reply, such as the tracker's not-found answer, is rebuilt from its body and header
  // and returned as this lookup's error.
  if (unpacked.Type == "ERR") {
    return std::unexpected(errors::CreateErrorFromBytes(unpacked.Data, unpacked.Header).AsError());
  }
  if (unpacked.Type != "TRG") return Fail("Got the wrong response.");

  std::optional<RegistrationMessage> reg = RegistrationMessageFromBytes(unpacked.Data);
  if (!reg) return Fail("Unable to read the tracker's registration.");
  std::shared_ptr<identity::Address> found = identity::CreateAddressFromString(reg->Address);
  if (!found) return Fail("The tracker's registration has an invalid address.");
  // The answer must carry its owner's signature: a signer that is not the
  // registered address could otherwise hand out any address's keys.
  if (!unpacked.Header.From || unpacked.Header.From->Fingerprint != found->Fingerprint) {
    return Fail("The tracker's registration is not signed by its address.");
  }
  // A lookup by address compares fingerprints, so "AB01" and "ab01" match. A lookup by alias needs
  // the exact user name.
  bool for_what_was_asked =
      alias.empty() ? SameFingerprint(reg->Address, address) : reg->Alias == alias;
  if (!for_what_was_asked) return Fail("The tracker answered with another registration.");

  // The exact lookup type is tried first, then the wildcard "*". For example, a registration
  // holding only a "*" entry redirects every type.
  auto redirect = reg->Redirect.find(type);
  if (redirect == reg->Redirect.end()) redirect = reg->Redirect.find("*");
  if (redirect != reg->Redirect.end()) {
    if (Redirector == nullptr) return Fail("Cannot follow a redirect without a redirect handler.");
    AddressPtr target = ORV_TRY(Redirector->HandleRedirect(type, redirect->second));
    // The handler must return an address whose text is exactly the fingerprint the registration
    // named. A null target also fails.
    if (!target || target->String() != redirect->second.Fingerprint) {
      return Fail("Redirected address does not have correct fingerprint.");
    }
    return target;
  }

  // Without a redirect, the registered address is completed. If the key blob does not decode as
  // RSA, the lookup fails. The alias becomes "alias@URL", e.g. "ann@host:2048", or "@host:2048"
  // for a lookup by address.
  found->Location = reg->Location;
  found->EncryptionKey = ORV_TRY(crypto::BytesToRSA(reg->Key));
  found->Alias = alias + "@" + URL;
  return AddressPtr(std::move(found));
}

Status Router::Register(const identity::Identity& id, const std::string& alias,
                        const std::map<std::string, routing::Redirect>& redirects) {
  // The registration names id's address and publishes the public half of its encryption key, so
  // both must be present.
  if (!id.Address || !id.EncryptionKey) return Fail("Cannot register an identity without keys.");
  RegistrationMessage reg(id.Address->String(), id.Address->Location, alias, redirects,
                          crypto::RSAToBytes(id.EncryptionKey.Public()));
  // The registration is signed with id. The tracker compares this signer with the address inside
  // the record.
  message::SignedMessage signed_reg = ORV_TRY(message::SignMessage(reg, id));
  message::EncryptedMessage plain = ORV_TRY(signed_reg.UnencryptedMessage());

  auto conn = ORV_TRY(message::ConnectToServer(URL));
  Status sent = plain.SendMessageToConnection(*conn);
  // The connection is closed on this early return as well, so no path leaves it open.
  if (!sent) {
    conn->Close();
    return sent;
  }
  // The tracker accepts by closing without a reply; only an error reply makes this Status fail.
  Status checked = errors::CheckConnectionForError(*conn);
  conn->Close();
  return checked;
}

}  // namespace tarnpost::tracker
