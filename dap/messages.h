// The account-server request protocol: its type codes, the carrier of every
// request (RawMessage) and the two replies, "DAP-RES" (Response) and
// "DAP-RMS" (ResponseMessage).
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/message.h"
#include "tarnpost/server/server.h"

namespace orvella::dap {

using tarnpost::identity::Identity;
using tarnpost::message::AddressPtr;
using tarnpost::message::EncryptedMessage;
using tarnpost::message::Header;

// Requests.
inline constexpr std::string_view kRegisterType = "DAP-REG";
inline constexpr std::string_view kUnregisterType = "DAP-URG";
inline constexpr std::string_view kDownloadMessagesType = "DAP-MSG";
inline constexpr std::string_view kPublishMessageType = "DAP-PUB";
inline constexpr std::string_view kUpdateMessageType = "DAP-UPD";
inline constexpr std::string_view kPublishDataMessageType = "DAP-DMG";
inline constexpr std::string_view kSetDataType = "DAP-DAT";
inline constexpr std::string_view kGetDataType = "DAP-GET";
inline constexpr std::string_view kEnableLinkType = "DAP-LKU";
inline constexpr std::string_view kLinkRequestType = "DAP-LKR";
inline constexpr std::string_view kLinkKeyType = "DAP-LKK";
inline constexpr std::string_view kLinkTransferType = "DAP-LKX";
// Replies.
inline constexpr std::string_view kResponseType = "DAP-RES";
inline constexpr std::string_view kResponseMessageType = "DAP-RMS";

// A request (or an inner link message): a record of dap/wire as its body,
// sent under the given type code.
class RawMessage : public tarnpost::message::Message {
 public:
  template <typename Record>
  RawMessage(Record record, std::string_view code, dap::Header head)
      : Payload(std::make_shared<Record>(std::move(record))), Code(code), Head(std::move(head)) {}

  std::shared_ptr<const google::protobuf::Message> Payload;
  std::string Code;
  dap::Header Head;

  const dap::Header& Header() const override { return Head; }
  // The encoded payload; a record with no fields gives no bytes. A record
  // the program built that cannot be encoded aborts the task.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return Code; }
};

class Response : public tarnpost::message::Message {
 public:
  uint32_t Code = 0;
  std::string Message;
  uint64_t Length = 0;  // "DAP-RMS" replies that follow
  Bytes Data;
  bool HasData = false;  // Data is written only when set
  dap::Header Head;

  const dap::Header& Header() const override { return Head; }
  // Code, message and length are always written; aborts the task when the
  // record cannot be encoded.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return std::string(kResponseType); }
};

class ResponseMessage : public tarnpost::message::Message {
 public:
  EncryptedMessage Message;  // as its author published it
  std::map<std::string, Bytes> Context;
  dap::Header Head;

  const dap::Header& Header() const override { return Head; }
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return std::string(kResponseMessageType); }
};

// Stored messages as a store lists them; an entry is empty where a stored
// row could not be rebuilt (or, in a client's sent download, opened).
using ResponseMessageList = std::vector<std::optional<ResponseMessage>>;

using Replies = tarnpost::server::Replies;

// A Response with code and message, Length = following.size() and no Data,
// from -> [to], followed by the given messages in order.
Replies CreateResponse(uint32_t code, std::string message, const AddressPtr& from,
                       const AddressPtr& to, Replies following = {});
// A single Response carrying data, Length 0.
Replies CreateDataResponse(uint32_t code, std::string message, const AddressPtr& from,
                           const AddressPtr& to, Bytes data);
// Absent message, length and data read as "", 0 and empty.
Result<Response> CreateResponseFromBytes(BytesView body, const dap::Header& header);

// Empty context, header from -> [to].
ResponseMessage CreateResponseMessage(EncryptedMessage message, const AddressPtr& from,
                                      const AddressPtr& to);
// Of two context entries with the same key, the later one is kept.
Result<ResponseMessage> CreateResponseMessageFromBytes(BytesView body, const dap::Header& header);

}  // namespace orvella::dap
