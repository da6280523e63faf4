#include "tarnpost/server/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "lib/log/diag.h"
#include "lib/log/format.h"
#include "lib/log/logger.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"
#include "tarnpost/wire/frame.h"

namespace tarnpost::server {

namespace net = orvella::net;
using orvella::Bytes;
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

Status BasicServer::SaveMessageDescription(message::EncryptedMessage message,
                                           const std::string& remote) {
  if (!embedded_) return orvella::Ok();
  return embedded_->SaveMessageDescription(std::move(message), remote);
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

// Reads one frame from the connection but leaves its last byte there,
// looked at and not taken, until Take: while a frame's last byte is unread,
// a process that dies (killed, crashed) makes the kernel reset the
// connection, which the sender reads as "not taken", where a close would
// read as "taken". Streams that cannot look ahead give the frame whole.
class FrameHoldingLastByte : public orvella::Reader {
 public:
  explicit FrameHoldingLastByte(net::Stream& conn) : conn_(conn) {}

  // The frame's payload, as ReadMessageFromConnection reads it.
  Result<message::EncryptedMessage> Read() { return message::ReadMessageFromConnection(*this); }

  // Takes the byte left, so that closing the connection ends it quietly.
  void Take() {
    if (!held_) return;
    held_ = false;
    char byte;
    (void)orvella::ReadFull(conn_, std::span<char>(&byte, 1));
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return static_cast<size_t>(0);
    if (head_size_ < wire::kFrameHeaderSize) {
      buf = buf.first(std::min(buf.size(), wire::kFrameHeaderSize - head_size_));
      const size_t n = ORV_TRY(conn_.Read(buf));
      std::copy_n(buf.data(), n, head_ + head_size_);
      head_size_ += n;
      if (head_size_ == wire::kFrameHeaderSize) {
        // Nothing more for a header that ReadBytes refuses.
        left_ = wire::FrameSize(BytesView(head_, head_size_)) - wire::kFrameHeaderSize;
      }
      return n;
    }
    if (left_ == 0) return static_cast<size_t>(0);
    const bool peeks = conn_.CanPeek();
    if (left_ == 1 && peeks) {
      const size_t n = ORV_TRY(conn_.Peek(buf.first(1)));
      if (n == 1) {
        held_ = true;
        left_ = 0;
      }
      return n;
    }
    // All but the last byte; all of them where the stream cannot look ahead.
    const size_t most = peeks ? left_ - 1 : left_;
    const size_t n = ORV_TRY(conn_.Read(buf.first(std::min(buf.size(), most))));
    left_ -= n;
    return n;
  }

 private:
  net::Stream& conn_;
  char head_[wire::kFrameHeaderSize];
  size_t head_size_ = 0;
  size_t left_ = 0;  // payload bytes still to give
  bool held_ = false;
};

// One request on one connection.
class Client {
 public:
  Client(const Context& ctx, net::Stream& conn) : ctx_(ctx), conn_(conn), frame_(conn) {}

  void Handle() {
    auto received = frame_.Read();
    // Only a message for one of the server's users keeps its last byte
    // unread past here, until it is stored; the rest have nothing to keep.
    const bool for_a_user = received && !received->Header.Find(ctx_.key->Address->String());
    if (!for_a_user) frame_.Take();
    if (!received) {
      return Reply(6, "Unable to read message properly.", "Read Message From Connection",
                   received.error());
    }
    if (for_a_user) {
      Status saved = orvella::Ok();
      try {
        saved = ctx_.delegate->SaveMessageDescription(std::move(*received), conn_.RemoteAddress());
      } catch (...) {
        // Not stored: the sender must not read the close as "taken".
        conn_.Abort();
        throw;
      }
      // Stored, or refused with an answer: either way the sender reads a
      // close after it, not a reset that could hide the answer.
      frame_.Take();
      if (!saved) {
        // A protocol error keeps its code, so the sender can tell a refusal
        // that may pass from one that never will.
        const Error& error = saved.error();
        const auto code = error.kind == orvella::ErrorKind::kProtocol
                              ? static_cast<errors::Code>(error.code)
                              : errors::Code{6};
        Reply(code, error.text, "Save Message Description", error);
      }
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
      if (!replies) {
        // A handler's protocol error is its answer to the requester (a
        // refusal it should understand); any other error stays here.
        const Error& error = replies.error();
        if (error.kind == orvella::ErrorKind::kProtocol) {
          return Reply(static_cast<errors::Code>(error.code), error.text, "Sub-handler", error);
        }
        return Reply(6, "Error from handler.", "Sub-handler", error);
      }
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
  net::Stream& conn_;
  FrameHoldingLastByte frame_;
};

// The connection task: serves one request and closes the connection,
// whatever happens while serving it.
void ServeConnection(const Context& ctx, net::Stream& conn) {
  const std::string remote = conn.RemoteAddress();
  const auto start = std::chrono::steady_clock::now();
  try {
    ctx.delegate->LogMessage({"Serving", remote});
    Client(ctx, conn).Handle();
  } catch (const std::exception& e) {
    ReportSafely(ctx, ServerError{"Serving Client", Error::Text(e.what())});
  } catch (...) {
    ReportSafely(ctx, ServerError{"Serving Client", Error::Text("Unknown failure.")});
  }
  conn.Close();
  try {
    ctx.delegate->LogMessage(
        {"Finished with", remote, "in",
         orvella::log::FormatDuration(std::chrono::steady_clock::now() - start)});
  } catch (...) {
  }
}

}  // namespace

Status Server::StartServer(const std::string& port) {
  auto number = net::ParsePort(port);
  if (!number) return Fail("Cannot listen on port \"" + port + "\": not a port number.");
  if (!Key || !Key->Address || !Delegate) return Fail("The server needs a key and a delegate.");
  auto ctx = std::make_shared<const Context>(Context{Key, Delegate, Handlers, Router});

  Delegate->LogMessage({"Starting Server on :" + port});
  // Until a message for a user is stored, its frame's last byte stays in
  // the kernel (see FrameHoldingLastByte); the thread starts once it came.
  net::ServerOptions limits = Limits;
  limits.KeepLastByte = true;
  auto served = net::ConnServer::Listen(
      "0.0.0.0", *number, limits, tarnpost::wire::FrameSize,
      [ctx](net::Stream& conn) { ServeConnection(*ctx, conn); },
      [ctx](const Error& error) {
        ReportSafely(*ctx, ServerError{"Server Loop (Accepting New Client)", error});
      });
  if (!served) return std::unexpected(served.error());
  std::shared_ptr<net::ConnServer> connections = std::move(*served);
  port_ = connections->Port();

  if (Start) Start.Send(true);

  // Without Quit the server runs until the process ends; a closed Quit
  // stops it too.
  if (Quit) {
    (void)Quit.Recv();
  } else {
    auto never = orvella::channel::Channel<bool>::Make(0);
    (void)never.Recv();
  }

  Quit.Close();
  connections->Stop();
  return orvella::Ok();
}

void Server::ServeStream(net::Stream& conn) const {
  Context ctx{Key, Delegate, Handlers, Router};
  ServeConnection(ctx, conn);
}

}  // namespace tarnpost::server
