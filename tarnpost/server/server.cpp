#include "tarnpost/server/server.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log/diag.h"
#include "lib/log/format.h"
#include "lib/log/logger.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"

namespace tarnpost::server {

namespace net = orvella::net;
using orvella::Error;
using orvella::Fail;

void BasicServer::HandleError(const ServerError& error) {
  orvella::log::PrintError(error.Location, error.Error.text);
}

void BasicServer::LogMessage(const std::vector<std::string>& texts) {
  orvella::log::PrintMessage(texts);
}

StoredData BasicServer::RetrieveDataForUser(const std::string& name, const AddressPtr& author,
                                            const AddressPtr& requester) {
  if (!embedded_) return {};
  return embedded_->RetrieveDataForUser(name, author, requester);
}

std::optional<message::EncryptedMessage> BasicServer::RetrieveMessageForUser(
    const std::string& name, const AddressPtr& author, const AddressPtr& requester) {
  if (!embedded_) return std::nullopt;
  return embedded_->RetrieveMessageForUser(name, author, requester);
}

std::optional<std::vector<message::EncryptedMessage>> BasicServer::RetrieveMessageListForUser(
    uint64_t since, const AddressPtr& author, const AddressPtr& requester) {
  if (!embedded_) return std::nullopt;
  return embedded_->RetrieveMessageListForUser(since, author, requester);
}

void BasicServer::SaveMessageDescription(message::EncryptedMessage message) {
  if (embedded_) embedded_->SaveMessageDescription(std::move(message));
}

namespace {

// What the connection threads share. Copied out of the Server when it
// starts, so that a thread still serving after the stop never touches the
// Server record.
struct Context {
  std::shared_ptr<const identity::Identity> key;
  std::shared_ptr<ServerDelegate> delegate;
  std::vector<std::shared_ptr<Handler>> handlers;
  std::shared_ptr<routing::Router> router;
};

// The error sink must not take a thread down with it.
void ReportSafely(const Context& ctx, ServerError error) {
  try {
    ctx.delegate->HandleError(error);
  } catch (...) {
  }
}

// Closes a stored data body on every way out.
class ClosingStream {
 public:
  explicit ClosingStream(std::unique_ptr<DataStream> stream) : stream_(std::move(stream)) {}
  ~ClosingStream() {
    if (!stream_) return;
    try {
      stream_->Close();
    } catch (...) {
    }
  }
  ClosingStream(const ClosingStream&) = delete;
  ClosingStream& operator=(const ClosingStream&) = delete;
  DataStream* get() const { return stream_.get(); }

 private:
  std::unique_ptr<DataStream> stream_;
};

// One request on one connection.
class Client {
 public:
  Client(const Context& ctx, net::Conn& conn) : ctx_(ctx), conn_(conn) {}

  void Handle() {
    auto received = message::ReadMessageFromConnection(conn_);
    if (!received) {
      return Reply(6, "Unable to read message properly.", "Read Message From Connection",
                   received.error());
    }
    if (!received->Header.Find(ctx_.key->Address->String())) {
      // For one of the server's users, not for the server.
      ctx_.delegate->SaveMessageDescription(std::move(*received));
      return;
    }
    auto signed_message = received->Decrypt(*ctx_.key);
    if (!signed_message) {
      return Reply(6, "Unable to decrypt message.", "Decrypt Message", signed_message.error());
    }
    auto verified = std::move(*signed_message).Verify();
    if (!verified) {
      return Reply(1, "Message contains invalid signature.", "Verify Signature",
                   Error::Text("Unable to Verify Signature on Message"));
    }
    auto request = verified->ReconstructMessageWithTimestamp();
    if (!request) {
      return Reply(6, "Unable to unpack transfer message.", "Verifying Message Structure",
                   request.error());
    }
    const message::Header& header = request->Header;
    if (request->Type == "XFL") return HandleTransferMessageList(request->Data, header);
    if (request->Type == "XFM") return HandleTransferMessage(request->Data, header);

    auto return_address = ReturnAddress(header);
    if (!return_address) return;

    for (const auto& handler : ctx_.handlers) {
      if (!handler || !handler->HandlesType(request->Type)) continue;
      auto replies = handler->HandleMessage(request->Type, request->Data, header, conn_);
      if (!replies) return Reply(6, "Error from handler.", "Sub-handler", replies.error());
      if (replies->empty()) return Reply(6, "No response from handler.");
      for (const auto& reply : *replies) {
        if (!reply) continue;
        auto sent = message::SignAndSendToConnection(*reply, *ctx_.key, *return_address, conn_);
        if (!sent) {
          orvella::log::Println("Got error sending message from Handler: ", sent.error());
        }
      }
      return;
    }
    Reply(6, "Unable to handle message type.");
  }

 private:
  // Answers with a signed, unencrypted "ERR"; whether it arrives does not
  // matter, the connection is closed next.
  void Reply(errors::Code code, std::string text) {
    auto error = errors::CreateError(code, std::move(text), ctx_.key->Address);
    (void)error.Send(*ctx_.key, conn_);
  }
  void Reply(errors::Code code, std::string text, std::string location, Error cause) {
    ReportSafely(ctx_, ServerError{std::move(location), std::move(cause)});
    Reply(code, std::move(text));
  }

  // Whom the handler's replies are encrypted to; empty after an error reply.
  std::optional<AddressPtr> ReturnAddress(const message::Header& header) {
    const AddressPtr& from = header.From;
    if (from && from->EncryptionKey) return from;
    if (!ctx_.router) {
      Reply(6, "No router to lookup your address. Must provide return information.");
      return std::nullopt;
    }
    auto found = !header.Alias.empty()
                     ? ctx_.router->LookupAlias(header.Alias, "_")
                     : ctx_.router->Lookup(from ? from->String() : std::string(), "_");
    if (found && !*found) found = Fail("The router found no address.");
    if (!found) {
      Reply(6, "Cannot lookup return address.", "Looking up Return Address", found.error());
      return std::nullopt;
    }
    return *found;
  }

  void HandleTransferMessage(BytesView payload, const message::Header& header) {
    auto request = CreateTransferMessageFromBytes(payload, header);
    if (!request) return Reply(6, "Unable to unpack transfer message.");

    std::optional<message::EncryptedMessage> stored;
    std::unique_ptr<DataStream> data;
    if (request->Data) {
      StoredData found =
          ctx_.delegate->RetrieveDataForUser(request->Name, request->Author, header.From);
      stored = std::move(found.Message);
      data = std::move(found.Data);
    } else {
      stored = ctx_.delegate->RetrieveMessageForUser(request->Name, request->Author, header.From);
    }
    ClosingStream stream(std::move(data));
    if (!stored) {
      return Reply(5, "That message doesn't exist.", "Loading message from Server",
                   Error::Text("Couldn't find message named" + request->Name));
    }
    // Handed out as its author signed and encrypted it.
    auto sent = stored->SendMessageToConnection(conn_);
    if (!sent) {
      return Reply(7, "Unable to pack return message.", "Sign and Send Mail", sent.error());
    }
    if (request->Data && stream.get()) CopyToConnection(*stream.get());
  }

  // The requester notices a short body by its length and digest, so copy
  // failures are not reported.
  void CopyToConnection(DataStream& stream) {
    std::array<char, 32 * 1024> buffer;
    while (true) {
      auto n = stream.Read(buffer);
      if (!n || *n == 0) return;
      if (!conn_.Write(BytesView(buffer.data(), *n))) return;
    }
  }

  void HandleTransferMessageList(BytesView payload, const message::Header& header) {
    auto request = CreateTransferMessageListFromBytes(payload, header);
    if (!request) return Reply(6, "Unable to unpack transfer message list.");

    auto stored =
        ctx_.delegate->RetrieveMessageListForUser(request->Since, request->Author, header.From);
    if (!stored) {
      return Reply(5, "Couldn't find any messages for that user.", "Loading message from Server",
                   Error::Text("Couldn't find message"));
    }
    MessageList list(message::CreateHeader(ctx_.key->Address, {header.From}));
    list.Length = stored->size();
    // Encrypted to the key the request carried; without one this fails.
    auto sent = message::SignAndSendToConnection(list, *ctx_.key, header.From, conn_);
    if (!sent) {
      return Reply(7, "Unable to pack return message.", "Sending message list to connection.",
                   sent.error());
    }
    for (const auto& m : *stored) {
      auto written = m.SendMessageToConnection(conn_);
      if (!written) {
        ReportSafely(ctx_, ServerError{"Sending public message to connection.", written.error()});
      }
    }
  }

  const Context& ctx_;
  net::Conn& conn_;
};

// The connection task: serves one request and closes the connection,
// whatever happens while serving it.
void ServeConnection(const std::shared_ptr<const Context>& ctx,
                     const std::shared_ptr<net::Conn>& conn) {
  const std::string remote = conn->RemoteAddress();
  const auto start = std::chrono::steady_clock::now();
  try {
    ctx->delegate->LogMessage({"Serving", remote});
    Client(*ctx, *conn).Handle();
  } catch (const std::exception& e) {
    ReportSafely(*ctx, ServerError{"Serving Client", Error::Text(e.what())});
  } catch (...) {
    ReportSafely(*ctx, ServerError{"Serving Client", Error::Text("Unknown failure.")});
  }
  conn->Close();
  try {
    ctx->delegate->LogMessage(
        {"Finished with", remote, "in",
         orvella::log::FormatDuration(std::chrono::steady_clock::now() - start)});
  } catch (...) {
  }
}

// Starting a thread costs more CPU than an "XFM" answer apart from its
// crypto, so a thread that has served its connection waits a while for the
// next one instead of ending. The thread that went idle last is woken first:
// its core is the warmest, and the others can run out their wait and end.
// Every connection still has a thread to itself while it is served.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  static constexpr auto kIdleWait = std::chrono::seconds(2);

  // Serves conn on an idle thread, or on a new one.
  void Serve(const std::shared_ptr<const Context>& ctx, std::shared_ptr<net::Conn> conn) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
        slot->conn = std::move(conn);
      }
    }
    // Woken outside the lock, so that it does not wake only to wait for it.
    if (slot) return slot->wake.notify_one();
    try {
      std::thread([self = shared_from_this(), ctx, conn]() mutable {
        self->Run(std::move(ctx), std::move(conn));
      }).detach();
    } catch (const std::system_error& e) {
      conn->Close();
      ReportSafely(*ctx, ServerError{"Server Loop (Starting Client Task)", Error::Text(e.what())});
    }
  }

  // Ends the idle threads and returns once they have let go of the context.
  // Threads still serving end when their connection is done.
  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (const auto& slot : idle_) slot->wake.notify_one();
    idle_.clear();
    parked_gone_.wait(lock, [&] { return parked_ == 0; });
  }

 private:
  struct Slot {
    std::condition_variable wake;
    std::shared_ptr<net::Conn> conn;
  };

  void Run(std::shared_ptr<const Context> ctx, std::shared_ptr<net::Conn> conn) {
    auto slot = std::make_shared<Slot>();
    while (conn) {
      ServeConnection(ctx, conn);
      conn.reset();
      std::unique_lock lock(mu_);
      if (stopped_) break;
      idle_.push_back(slot);
      ++parked_;
      slot->wake.wait_for(lock, kIdleWait, [&] { return slot->conn || stopped_; });
      if (slot->conn) {
        // Serve took the slot off the idle list.
        conn = std::move(slot->conn);
        --parked_;
        continue;
      }
      if (!stopped_) std::erase(idle_, slot);
      lock.unlock();
      ctx.reset();
      lock.lock();
      if (--parked_ == 0) parked_gone_.notify_all();
      return;
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;  // most recently idle last
  int parked_ = 0;                           // threads idle or leaving after their wait
  std::condition_variable parked_gone_;
  bool stopped_ = false;
};

using ConnChannel = orvella::channel::Channel<std::shared_ptr<net::Conn>>;

void AcceptLoop(const std::shared_ptr<const Context>& ctx,
                const std::shared_ptr<net::Listener>& listener, ConnChannel conns,
                orvella::channel::Channel<bool> quit) {
  while (true) {
    auto conn = listener->Accept();
    if (!conn) {
      // Quit is closed once the serving loop has stopped; only asking whether
      // it is closed (not receiving) leaves a Quit value for the loop.
      if (quit.IsClosed()) return;
      ReportSafely(*ctx, ServerError{"Server Loop (Accepting New Client)", conn.error()});
      continue;
    }
    std::shared_ptr<net::Conn> shared(std::move(*conn));
    // Fails only once the loop has stopped; the connection is then dropped.
    if (!conns.Send(shared)) {
      shared->Close();
      return;
    }
  }
}

Result<uint16_t> ParsePort(const std::string& port) {
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return Fail("Cannot listen on port \"" + port + "\": not a port number.");
  }
  unsigned long value = std::stoul(port);
  if (value > 65535) return Fail("Cannot listen on port \"" + port + "\": not a port number.");
  return static_cast<uint16_t>(value);
}

}  // namespace

Status Server::StartServer(const std::string& port) {
  const uint16_t number = ORV_TRY(ParsePort(port));
  if (!Key || !Key->Address || !Delegate) return Fail("The server needs a key and a delegate.");
  auto ctx = std::make_shared<const Context>(Context{Key, Delegate, Handlers, Router});

  Delegate->LogMessage({"Starting Server on :" + port});
  std::shared_ptr<net::Listener> listener = ORV_TRY(net::Listener::Listen("0.0.0.0", number));
  port_ = listener->Port();

  auto conns = ConnChannel::Make(0);
  auto workers = std::make_shared<Workers>();
  std::thread acceptor;
  try {
    acceptor = std::thread(
        [ctx, listener, conns, quit = Quit] { AcceptLoop(ctx, listener, conns, quit); });
  } catch (const std::system_error& e) {
    return Fail(std::string("Cannot start accepting connections: ") + e.what());
  }

  if (Start) Start.Send(true);

  bool stop = false;
  while (!stop) {
    std::shared_ptr<net::Conn> conn;
    orvella::channel::Select select;
    select.Recv(conns, [&](std::optional<std::shared_ptr<net::Conn>> c) {
      if (c) conn = std::move(*c);
    });
    // A closed Quit stops the server too.
    select.Recv(Quit, [&](std::optional<bool>) { stop = true; });
    select.Wait();
    if (conn) workers->Serve(ctx, std::move(conn));
  }

  Quit.Close();
  conns.Close();
  listener->Close();
  acceptor.join();
  workers->Stop();
  return orvella::Ok();
}

}  // namespace tarnpost::server
