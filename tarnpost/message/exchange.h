// The network helpers every client and server uses: open a connection, send
// a message, send one frame and read one reply. Every connection opened here
// limits each read and write by the client deadline, so that a silent server
// costs a failed request, not a hung task.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/base/stream.h"
#include "lib/net/tcp.h"
#include "tarnpost/message/layers.h"

namespace tarnpost::message {

// The limit on connecting and on each read and write of the connections
// ConnectToServer opens:
// 30 seconds unless set; zero removes it.
void SetClientDeadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds ClientDeadline();

// Connects to "host:port" (host names through the system resolver), with the
// client deadline on the connection.
Result<std::unique_ptr<orvella::net::Conn>> ConnectToServer(std::string_view location);

// Reads one frame and decodes its encrypted message.
Result<EncryptedMessage> ReadMessageFromConnection(orvella::Reader& conn);

// Signs, encrypts for to, and sends to its location. The public address has
// no entries and so cannot be sent this way.
Status SignAndSend(const Message& message, const identity::Identity& from, const AddressPtr& to);
// Signs and encrypts for to (plain for the public address). A client makes
// its request so before it connects: the request then follows the
// connection at once, and the server, woken by the connection, finds it
// there instead of waiting a second time.
Result<EncryptedMessage> SignAndEncrypt(const Message& message, const identity::Identity& from,
                                        const AddressPtr& to);
// SignAndEncrypt, then one frame written on conn, which stays open.
Status SignAndSendToConnection(const Message& message, const identity::Identity& from,
                               const AddressPtr& to, orvella::Writer& conn);

// One request to to's location, one reply on the same connection,
// reconstructed for from. An "ERR" reply is an ordinary result.
Result<Reconstructed> SendMessageAndReceive(const Message& message, const identity::Identity& from,
                                            const AddressPtr& to);
// The same, accepting the reply only when its time lies within window of now().
Result<Reconstructed> SendMessageAndReceiveWithTimestamp(const Message& message,
                                                         const identity::Identity& from,
                                                         const AddressPtr& to,
                                                         const Clock& now = orvella::SystemClock(),
                                                         int64_t window = kTimestampWindow);

}  // namespace tarnpost::message
