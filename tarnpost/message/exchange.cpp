/*
 * Implements the connection and send helpers: a process-wide client deadline read by
 * ConnectToServer, framed reads, and chains that sign, encrypt and send a message. Exchange runs
 * one round trip: sign, encrypt for to, connect to to's location, write one frame, read one frame
 * and close. It then reconstructs the reply for from, checking its timestamp only when a clock is
 * given.
 */
#include "tarnpost/message/exchange.h"

#include <atomic>

#include "tarnpost/wire/frame.h"

namespace tarnpost::message {

namespace {
// Atomic, so threads set and read it without a lock; the value is in milliseconds, so 30000 is 30
// seconds.
std::atomic<int64_t> client_deadline_ms{30000};
}  // namespace

void SetClientDeadline(std::chrono::milliseconds deadline) {
  client_deadline_ms.store(deadline.count());
}

std::chrono::milliseconds ClientDeadline() {
  return std::chrono::milliseconds(client_deadline_ms.load());
}

Result<std::unique_ptr<orvella::net::Conn>> ConnectToServer(std::string_view location) {
  auto d = ClientDeadline();
  std::unique_ptr<orvella::net::Conn> conn = ORV_TRY(orvella::net::Dial(location, d));
  // Dial gets d even when it is zero; a zero d only skips the timeout on each read and write.
  if (d.count() > 0) ORV_CHECK(conn->SetTimeout(d));
  return conn;
}

Result<EncryptedMessage> ReadMessageFromConnection(orvella::Reader& conn) {
  // A failed or cut frame read is returned before any decoding.
  Bytes payload = ORV_TRY(wire::ReadBytes(conn));
  return CreateEncryptedMessageFromBytes(payload);
}

Status SignAndSend(const Message& message, const identity::Identity& from, const AddressPtr& to) {
  SignedMessage signed_message = ORV_TRY(SignMessage(message, from));
  EncryptedMessage encrypted = ORV_TRY(signed_message.EncryptWithKey(to));
  // Send opens its own connections to the location of each recipient.
  return encrypted.Send();
}

Result<EncryptedMessage> SignAndEncrypt(const Message& message, const identity::Identity& from,
                                        const AddressPtr& to) {
  SignedMessage signed_message = ORV_TRY(SignMessage(message, from));
  // For the public address this gives an unencrypted message with no entries.
  return signed_message.EncryptWithKey(to);
}

Status SignAndSendToConnection(const Message& message, const identity::Identity& from,
                               const AddressPtr& to, orvella::Writer& conn) {
  EncryptedMessage encrypted = ORV_TRY(SignAndEncrypt(message, from, to));
  return encrypted.SendMessageToConnection(conn);
}

namespace {

Result<Reconstructed> Exchange(const Message& message, const identity::Identity& from,
                               const AddressPtr& to, const Clock* now, int64_t window) {
  SignedMessage signed_message = ORV_TRY(SignMessage(message, from));
  EncryptedMessage encrypted = ORV_TRY(signed_message.EncryptWithKey(to));
  std::unique_ptr<orvella::net::Conn> conn = ORV_TRY(ConnectToServer(to->Location));
  ORV_CHECK(encrypted.SendMessageToConnection(*conn));
  EncryptedMessage reply = ORV_TRY(ReadMessageFromConnection(*conn));
  // Closed before reconstructing, since the reply is already in memory.
  conn->Close();
  // The nullptr from SendMessageAndReceive selects kIgnore, and window is then unused.
  return now ? reply.Reconstruct(from, TimeWindow::kCheck, *now, window)
             : reply.Reconstruct(from, TimeWindow::kIgnore);
}

}  // namespace

Result<Reconstructed> SendMessageAndReceive(const Message& message, const identity::Identity& from,
                                            const AddressPtr& to) {
  return Exchange(message, from, to, nullptr, 0);
}

Result<Reconstructed> SendMessageAndReceiveWithTimestamp(const Message& message,
                                                         const identity::Identity& from,
                                                         const AddressPtr& to, const Clock& now,
                                                         int64_t window) {
  return Exchange(message, from, to, &now, window);
}

}  // namespace tarnpost::message
