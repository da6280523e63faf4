// The four records every account server speaks: "MDE" (a message is waiting
// on some server), "XFM" (fetch one stored message), "XFL" (fetch an author's
// public messages) and "MLI" (how many stored messages follow).
#pragma once

#include <cstdint>
#include <string>

#include "tarnpost/message/message.h"

namespace tarnpost::server {

using message::AddressPtr;
using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;

class MessageDescription : public message::Message {
 public:
  MessageDescription() = default;
  explicit MessageDescription(message::Header header) : header_(std::move(header)) {}

  std::string Name;
  std::string Location;  // the server that holds the message
  uint64_t Nonce = 0;

  const message::Header& Header() const override { return header_; }
  // Aborts the running task (orvella::TaskAbort) if the record cannot be encoded.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "MDE"; }

 private:
  message::Header header_;
};

class TransferMessage : public message::Message {
 public:
  TransferMessage() = default;
  explicit TransferMessage(message::Header header) : header_(std::move(header)) {}

  std::string Name;
  // Null when the received author text was not hexadecimal.
  AddressPtr Author;
  // A data stream is wanted after the stored message.
  bool Data = false;

  const message::Header& Header() const override { return header_; }
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "XFM"; }

 private:
  message::Header header_;
};

class TransferMessageList : public message::Message {
 public:
  TransferMessageList() = default;
  explicit TransferMessageList(message::Header header) : header_(std::move(header)) {}

  AddressPtr Author;
  uint64_t Since = 0;  // Unix seconds

  const message::Header& Header() const override { return header_; }
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "XFL"; }

 private:
  message::Header header_;
};

class MessageList : public message::Message {
 public:
  MessageList() = default;
  explicit MessageList(message::Header header) : header_(std::move(header)) {}

  uint64_t Length = 0;  // stored messages that follow on the connection

  const message::Header& Header() const override { return header_; }
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "MLI"; }

 private:
  message::Header header_;
};

// Nonce 0, header from -> [to], stamped now.
MessageDescription CreateMessageDescription(std::string name, std::string location,
                                            const AddressPtr& from, const AddressPtr& to);
// Data false. The header carries from's RSA key blob so that the server can
// encrypt its answer without looking the requester up.
TransferMessage CreateTransferMessage(std::string name, const AddressPtr& from,
                                      const AddressPtr& to, const AddressPtr& author);
TransferMessageList CreateTransferMessageList(uint64_t since, const AddressPtr& from,
                                              const AddressPtr& to, const AddressPtr& author);

// Received records: the body and the header of the message that carried it.
Result<MessageDescription> CreateMessageDescriptionFromBytes(BytesView body,
                                                             const message::Header& header);
Result<TransferMessage> CreateTransferMessageFromBytes(BytesView body,
                                                       const message::Header& header);
Result<TransferMessageList> CreateTransferMessageListFromBytes(BytesView body,
                                                               const message::Header& header);
Result<MessageList> CreateMessageListFromBytes(BytesView body, const message::Header& header);

}  // namespace tarnpost::server
