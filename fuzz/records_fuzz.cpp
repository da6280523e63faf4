// Fuzzes every protocol record decoded from received data: the first byte
// picks the record, the rest is its encoded body, read with the header of a
// message from the client. What decodes is encoded again, as replies and
// forwarded records are.
#include <cstddef>
#include <cstdint>

#include "dap/messages.h"
#include "dap/wire/dap.pb.h"
#include "fuzz/fuzz_support.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/data.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/records.h"
#include "tarnpost/tracker/wire/tracker.pb.h"
#include "tarnpost/wire/frame.h"
#include "tarnpost/wire/wire.pb.h"

namespace msg = tarnpost::message;
namespace dw = orvella::dap::wire;
namespace tw = tarnpost::tracker::wire;

namespace {

// Round trip for plain protobuf records: Marshal runs only when Unmarshal accepted the body, and
// its output is discarded.
template <typename Record>
void Proto(orvella::BytesView body) {
  Record r;
  if (tarnpost::wire::Unmarshal(body, r)) (void)tarnpost::wire::Marshal(r);
}

// For decoders that return a Result: on success the record is encoded again; on failure nothing
// happens.
template <typename T>
void Reencode(const orvella::Result<T>& got) {
  if (got) (void)got->ToBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Built once from the fixed seed time and shared by every input. It is passed to each decoder
  // that takes a header, so seeds made with the same header decode here.
  static const msg::Header header = orvella::fuzz::ClientHeader(orvella::fuzz::kSeedTime);
  orvella::BytesView body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Cases 0 to 26 are explicit and 27 falls to the default, matching the selectors r0 to r27 that
  // seeds.cpp writes. For example, a first byte of 55 gives 55 % 28 = 27, which is GetData.
  switch (data[0] % 28) {
    // Messages and their layers.
    case 0:
      Reencode(msg::CreateMailFromBytes(body, header));
      break;
    case 1:
      Reencode(msg::CreateDataMessageFromBytes(body, header));
      break;
    case 2: {
      // This decoder returns a value rather than a Result, so encoding and conversion run on
      // whatever it produced, with no success check.
      auto e = tarnpost::errors::CreateErrorFromBytes(body, header);
      (void)e.ToBytes();
      (void)e.AsError();
      break;
    }
    case 3: {
      // The header goes from wire to message and back to wire, so both conversions run on accepted
      // input.
      tarnpost::wire::Header h;
      if (tarnpost::wire::Unmarshal(body, h)) {
        auto back = msg::HeaderFromWire(h);
        if (back) (void)tarnpost::wire::Marshal(msg::HeaderToWire(*back));
      }
      break;
    }
    case 4:
      Proto<tarnpost::wire::Container>(body);
      break;
    case 5: {
      tarnpost::wire::SignedMessage s;
      if (tarnpost::wire::Unmarshal(body, s)) {
        // FromRecord yields a message directly. Verify runs and the record is marshalled again
        // whether or not verification passes.
        auto m = msg::SignedMessage::FromRecord(s);
        (void)m.Verify();
        (void)tarnpost::wire::Marshal(m.ToRecord());
      }
      break;
    }
    case 6:
      Reencode(msg::CreateEncryptedMessageFromBytes(body));
      break;
    // The server records.
    case 7:
      Reencode(tarnpost::server::CreateMessageDescriptionFromBytes(body, header));
      break;
    case 8:
      Reencode(tarnpost::server::CreateTransferMessageFromBytes(body, header));
      break;
    case 9:
      Reencode(tarnpost::server::CreateTransferMessageListFromBytes(body, header));
      break;
    case 10:
      Reencode(tarnpost::server::CreateMessageListFromBytes(body, header));
      break;
    // The tracker records.
    case 11: {
      // Unlike the other message decoders, this one takes no header.
      auto reg = tarnpost::tracker::RegistrationMessageFromBytes(body);
      if (reg) (void)reg->ToBytes();
      break;
    }
    case 12:
      // The seed for selector 12 is the same registration body used for selector 11, read here as
      // the protobuf record.
      Proto<tw::TrackerRegister>(body);
      break;
    case 13:
      Proto<tw::TrackerQuery>(body);
      break;
    case 14:
      Proto<tw::Redirect>(body);
      break;
    // The account-server records.
    case 15:
      Reencode(orvella::dap::CreateResponseFromBytes(body, header));
      break;
    case 16:
      Reencode(orvella::dap::CreateResponseMessageFromBytes(body, header));
      break;
    case 17:
      Proto<dw::Register>(body);
      break;
    case 18:
      Proto<dw::Unregister>(body);
      break;
    case 19:
      Proto<dw::LinkData>(body);
      break;
    case 20:
      Proto<dw::LinkRequestPayload>(body);
      break;
    case 21:
      Proto<dw::LinkKeyPayload>(body);
      break;
    case 22:
      Proto<dw::LinkTransfer>(body);
      break;
    case 23:
      Proto<dw::DownloadMessages>(body);
      break;
    case 24:
      Proto<dw::PublishMessage>(body);
      break;
    case 25:
      Proto<dw::UpdateMessage>(body);
      break;
    case 26:
      Proto<dw::PublishDataMessage>(body);
      break;
    default:
      Proto<dw::GetData>(body);
      break;
  }
  return 0;
}
