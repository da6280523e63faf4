/*
 * Converts DAP reply objects to and from their protobuf wire records. A reply is a list whose
 * first element is a Response carrying the count of messages that follow, which CreateResponse
 * fills in. CreateDataResponse adds a data body to that first element. A ResponseMessage nests an
 * encrypted message's bytes beside string context pairs. Marshalling failures throw TaskAbort,
 * while parse failures of incoming bytes come back as errors through ORV_CHECK and ORV_TRY.
 */
#include "dap/messages.h"

#include "dap/wire/dap.pb.h"
#include "tarnpost/wire/frame.h"

namespace orvella::dap {

using tarnpost::message::CreateHeader;

Result<Bytes> RawMessage::ToBytes() const {
  // A message without a record aborts the task instead of returning an error.
  if (!Payload) throw TaskAbort("Can't marshal a request without a record.");
  auto bytes = tarnpost::wire::Marshal(*Payload);
  if (!bytes) throw TaskAbort(bytes.error().text);
  return bytes;
}

Result<Bytes> Response::ToBytes() const {
  wire::Response record;
  record.set_code(Code);
  record.set_message(Message);
  record.set_length(Length);
  // Data is written only when HasData is set, so an empty body and no body stay distinct.
  // CreateResponseFromBytes reads the same presence back with has_data.
  if (HasData) record.set_data(Data);
  auto bytes = tarnpost::wire::Marshal(record);
  if (!bytes) throw TaskAbort("Can't marshal response " + bytes.error().text);
  return bytes;
}

Result<Bytes> ResponseMessage::ToBytes() const {
  wire::ResponseMessage record;
  for (const auto& [key, data] : Context) {
    wire::Data* entry = record.add_context();
    entry->set_key(key);
    entry->set_data(data);
  }
  // The encrypted message is serialized first and nested as bytes in the data field.
  auto message = Message.ToBytes();
  if (!message) throw TaskAbort("Can't marshal EncryptedMessage " + message.error().text);
  record.set_data(std::move(*message));
  auto bytes = tarnpost::wire::Marshal(record);
  if (!bytes) throw TaskAbort("Can't marshal response " + bytes.error().text);
  return bytes;
}

Replies CreateResponse(uint32_t code, std::string message, const AddressPtr& from,
                       const AddressPtr& to, Replies following) {
  auto response = std::make_unique<Response>();
  response->Code = code;
  response->Message = std::move(message);
  // Length counts the followers only: two following messages give Length 2 and a list of three.
  response->Length = following.size();
  response->Head = CreateHeader(from, {to});
  Replies out;
  out.reserve(following.size() + 1);
  out.push_back(std::move(response));
  for (auto& m : following) out.push_back(std::move(m));
  return out;
}

Replies CreateDataResponse(uint32_t code, std::string message, const AddressPtr& from,
                           const AddressPtr& to, Bytes data) {
  Replies out = CreateResponse(code, std::move(message), from, to);
  // The cast holds because CreateResponse always puts the Response first.
  auto& response = static_cast<Response&>(*out.front());
  response.Data = std::move(data);
  response.HasData = true;
  return out;
}

Result<Response> CreateResponseFromBytes(BytesView body, const dap::Header& header) {
  wire::Response record;
  ORV_CHECK(tarnpost::wire::Unmarshal(body, record));
  Response out;
  out.Code = record.code();
  out.Message = record.message();
  out.Length = record.length();
  out.Data = record.data();
  out.HasData = record.has_data();
  out.Head = header;
  return out;
}

ResponseMessage CreateResponseMessage(EncryptedMessage message, const AddressPtr& from,
                                      const AddressPtr& to) {
  ResponseMessage out;
  out.Message = std::move(message);
  out.Head = CreateHeader(from, {to});
  return out;
}

Result<ResponseMessage> CreateResponseMessageFromBytes(BytesView body, const dap::Header& header) {
  wire::ResponseMessage record;
  ORV_CHECK(tarnpost::wire::Unmarshal(body, record));
  ResponseMessage out;
  out.Message = ORV_TRY(tarnpost::message::CreateEncryptedMessageFromBytes(record.data()));
  // A key given twice keeps its last data.
  for (const wire::Data& entry : record.context()) out.Context[entry.key()] = entry.data();
  out.Head = header;
  return out;
}

}  // namespace orvella::dap
