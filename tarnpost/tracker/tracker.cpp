/*
 * Runs a tracker that answers signed queries and stores signed registrations. Listen starts a
 * connection server. Each accepted stream goes to HandleClient, which logs, runs a Session and
 * closes the stream. A Session reads one message, decrypts it with the tracker's key, verifies it
 * and then dispatches by type. A query gets back the stored record with the tracker's signature
 * added, and a registration signed by its own address is saved through the delegate. Any failure
 * is answered with a signed "ERR". BasicTracker is a delegate that forwards storage to an embedded
 * store when it has one. Tracker guards its server and closed flag with a mutex, and Close wakes
 * Serve.
 */
#include "tarnpost/tracker/tracker.h"

#include <chrono>
#include <exception>

#include "lib/log/format.h"
#include "lib/log/logger.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/tracker/wire/tracker.pb.h"
#include "tarnpost/wire/frame.h"

namespace tarnpost::tracker {

using orvella::Fail;
using orvella::Result;
using orvella::Status;

// BasicTracker admits every connection.
bool BasicTracker::AllowConnection(const identity::Address&) { return true; }

std::optional<message::SignedMessage> BasicTracker::GetRecordByAddress(
    const identity::Address& address) {
  // Without an embedded store, every lookup finds nothing, and SaveRecord below stores nothing.
  return embedded_ ? embedded_->GetRecordByAddress(address) : std::nullopt;
}

std::optional<message::SignedMessage> BasicTracker::GetRecordByAlias(const std::string& alias) {
  return embedded_ ? embedded_->GetRecordByAlias(alias) : std::nullopt;
}

void BasicTracker::HandleError(const TrackerError& error) {
  orvella::log::PrintError(error.Location, error.Error ? error.Error->text : "(no error)");
}

void BasicTracker::LogMessage(const std::vector<std::string>& texts) {
  orvella::log::PrintMessage(texts);
}

void BasicTracker::SaveRecord(const identity::AddressPtr& address,
                              const message::SignedMessage& record, const std::string& alias) {
  if (embedded_) embedded_->SaveRecord(address, record, alias);
}

namespace {

// One connection's request: everything a connection task needs, held so
// that the task does not depend on the Tracker object.
class Session {
 public:
  // The session holds its own references to the key and the delegate. It borrows conn, which must
  // outlive Handle.
  Session(std::shared_ptr<const identity::Identity> key, std::shared_ptr<TrackerDelegate> delegate,
          orvella::net::Stream& conn)
      : key_(std::move(key)), delegate_(std::move(delegate)), conn_(conn) {}

  // Each step must succeed before the next, and the first failure ends the session with one error
  // reply.
  void Handle() {
    message::EncryptedMessage request;
    if (auto read = message::ReadMessageFromConnection(conn_); read) {
      request = std::move(*read);
    } else {
      return Reply(6, "Unable to read message.", "Handle Client (Reading in Message)",
                   read.error());
    }
    Result<message::SignedMessage> decrypted = request.Decrypt(*key_);
    if (!decrypted) {
      return Reply(6, "Unable to decrypt message.", "Unable to decrypt message.",
                   decrypted.error());
    }
    Result<message::VerifiedMessage> verified = std::move(*decrypted).Verify();
    if (!verified) {
      return Reply(1, "Unable to verify message.", "Unable to verify message.", std::nullopt);
    }
    const message::SignedMessage& signed_request = verified->Signed();
    Result<message::Reconstructed> unpacked = verified->ReconstructMessageWithTimestamp();
    if (!unpacked) {
      return Reply(6, "Unable to reconstruct message.", "Unable to reconstruct message.",
                   unpacked.error());
    }

    if (unpacked->Type == "TQE") {
      wire::TrackerQuery query;
      if (Status ok = tarnpost::wire::Unmarshal(unpacked->Data, query); !ok) {
        return Reply(6, "Unable to unload message payload.",
                     "Handle Client (Unloading Query Payload)", ok.error());
      }
      // Only queries are answered here. Every other path ends with the connection closing.
      return HandleQuery(query);
    }
    if (unpacked->Type == "TRG") {
      wire::TrackerRegister reg;
      if (Status ok = tarnpost::wire::Unmarshal(unpacked->Data, reg); !ok) {
        return Reply(6, "Unable to unload message payload.",
                     "Handle Client (Unloading Registration Payload)", ok.error());
      }
      const identity::AddressPtr& signer = unpacked->Header.From;
      // The record must name its signer, e.g. a registration for address "ab01" must be signed by
      // "ab01". This keeps one identity from publishing keys for another.
      if (!signer || reg.address() != signer->String()) {
        return Reply(1, "Signature doesn't match registration address.",
                     "Unable to verify message integrity.",
                     orvella::Error::Text("Unable to verify message integrity."));
      }
      // The delegate may refuse a registration by the client's remote address. Its error text
      // becomes the reply.
      if (Status allowed = delegate_->AllowRegistration(conn_.RemoteAddress()); !allowed) {
        return Reply(6, allowed.error().text);
      }
      // The whole signed request is stored, so later answers still carry the registrant's
      // signature, which clients check against the registered address.
      delegate_->SaveRecord(signer, signed_request, reg.username());
    }
    // A registration is accepted, and any other type ignored, by closing.
  }

 private:
  void HandleQuery(const wire::TrackerQuery& query) {
    std::optional<message::SignedMessage> record;
    // When the query has a user name, that name decides the lookup and the address is not read.
    if (!query.username().empty()) {
      record = delegate_->GetRecordByAlias(query.username());
    } else {
      std::shared_ptr<identity::Address> address =
          identity::CreateAddressFromString(query.address());
      if (!address) return Reply(6, "Address is not valid.");
      record = delegate_->GetRecordByAddress(*address);
    }
    if (!record) return Reply(4, "Couldn't find that address.");

    // The tracker's signature is added to the local copy of the record before it is sent in plain
    // form.
    if (Status ok = record->AddSignature(*key_); !ok) {
      return Reply(7, "Couldn't sign query response.", "Couldn't add signature.", ok.error());
    }
    Result<message::EncryptedMessage> plain = record->UnencryptedMessage();
    if (!plain) {
      return Reply(7, "Couldn't pack query response.", "Create unencrypted message.",
                   plain.error());
    }
    if (Status ok = plain->SendMessageToConnection(conn_); !ok) {
      return Reply(7, "Couldn't send query response.", "Send unencrypted message.", ok.error());
    }
  }

  // Reports to the error sink when a location is given, then answers with a
  // signed "ERR"; whether that arrives does not matter, the connection closes next.
  void Reply(errors::Code code, const std::string& text) { Send(code, text); }
  void Reply(errors::Code code, const std::string& text, const std::string& location,
             std::optional<orvella::Error> error) {
    // The error sink receives the location first, and the client's error reply is sent after.
    delegate_->HandleError(TrackerError{location, std::move(error)});
    Send(code, text);
  }
  void Send(errors::Code code, const std::string& text) {
    (void)errors::CreateError(code, text, key_->Address).Send(*key_, conn_);
  }

  std::shared_ptr<const identity::Identity> key_;
  std::shared_ptr<TrackerDelegate> delegate_;
  orvella::net::Stream& conn_;
};

void HandleClient(const std::shared_ptr<const identity::Identity>& key,
                  const std::shared_ptr<TrackerDelegate>& delegate, orvella::net::Stream& conn) {
  // A task boundary: nothing may escape it.
  try {
    // The remote address is taken before handling so the closing log line still has it.
    std::string remote = conn.RemoteAddress();
    delegate->LogMessage({"Serving", remote});
    auto start = std::chrono::steady_clock::now();
    try {
      // Standard exceptions are reported and do not skip the close or the finishing log. The outer
      // catch swallows anything else, including throws from the logging itself.
      Session(key, delegate, conn).Handle();
    } catch (const std::exception& e) {
      delegate->HandleError(TrackerError{"Handle Client", orvella::Error::Text(e.what())});
    }
    conn.Close();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    delegate->LogMessage({"Finished with", remote, "in", orvella::log::FormatDuration(elapsed)});
  } catch (...) {
  }
}

}  // namespace

Status Tracker::Listen(const std::string& port) {
  // Without a key, an address or a delegate, the tracker fails before it opens any socket.
  if (!Key || !Key->Address || !Delegate) return Fail("A tracker needs its key and a delegate.");
  std::string address = ":" + port;
  auto number = orvella::net::ParsePort(port);
  if (!number) return Fail("listen tcp " + address + ": invalid port");
  Delegate->LogMessage({"Starting Tracker on " + address});
  // Connection tasks capture their own references, so they keep the key and delegate alive even if
  // the Tracker's members change while they run.
  auto key = Key;
  auto delegate = Delegate;
  auto server = orvella::net::ConnServer::Listen(
      "0.0.0.0", *number, Limits, tarnpost::wire::FrameSize,
      [key, delegate](orvella::net::Stream& conn) { HandleClient(key, delegate, conn); },
      [delegate](const orvella::Error& error) {
        // A throwing error handler is swallowed so it cannot escape the accept loop.
        try {
          delegate->HandleError(TrackerError{"Tracker Loop (Accepting New Client)", error});
        } catch (...) {
        }
      });
  if (!server) return std::unexpected(server.error());
  {
    // closed_ is reset so that Serve after a previous Close waits again.
    orvella::MutexLock guard(mu_);
    server_ = std::move(*server);
    closed_ = false;
  }
  Delegate->LogMessage({"Tracker is Running..."});
  return orvella::Ok();
}

void Tracker::Serve() {
  orvella::MutexLock lock(mu_);
  if (!server_) return;
  // Serve blocks until Close sets closed_. It returns at once when Listen has not stored a server.
  closed_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
}

Status Tracker::StartServer(const std::string& port) {
  ORV_CHECK(Listen(port));
  // StartServer returns only after Close, or at once when Listen fails.
  Serve();
  return orvella::Ok();
}

uint16_t Tracker::Port() const {
  orvella::MutexLock guard(mu_);
  // The result is 0 while no server is listening.
  return server_ ? server_->Port() : 0;
}

void Tracker::Close() {
  std::shared_ptr<orvella::net::ConnServer> server;
  {
    orvella::MutexLock guard(mu_);
    // The server is copied under the lock and stopped outside it, so Stop never runs while mu_ is
    // held.
    server = server_;
    closed_ = true;
  }
  if (server) server->Stop();
  // Every waiting Serve wakes and sees closed_ set.
  closed_cv_.NotifyAll();
}

// Serves one connection on a stream the caller supplies, without any listener.
void Tracker::ServeStream(orvella::net::Stream& conn) const { HandleClient(Key, Delegate, conn); }

}  // namespace tarnpost::tracker
