// The data site: an attachment fetched from its author's account server,
// decrypted and passed on to the browser while it arrives.
#include "app/data_site.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/framework/view.h"
#include "app/messages/retrieval.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/log/diag.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/data.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"

namespace orvella::app {

namespace msg = tarnpost::message;

namespace {

// The bytes a token may hold unescaped in the "filename*" form.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// One read of the decrypted stream; the body passes through this buffer only.
constexpr size_t kCopyBytes = 64 * 1024;

void Answer500(framework::ResponseWriter& w) { framework::WriteView(*framework::Error500(), w); }

}  // namespace

std::string ContentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  bool ascii = true;
  for (unsigned char c : filename) {
    if (c >= 0x80) {
      ascii = false;
      out += '_';
    } else if (c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (!ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : filename) {
      if (IsAttrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
  }
  return out;
}

void Server::HandleData(framework::ResponseWriter& w, framework::Request& r) const {
  auto tables = CreateClientTables(Settings);
  if (!tables) {
    log::Println("Error creating tables", tables.error());
    return Answer500(w);
  }
  auto row =
      controllers::CurrentIdentityOrError(*Settings, controllers::TableNamed(**tables, "identity"));
  if (!row) return framework::WriteView(*row.view(), w);
  auto id = row->ToDispatch(*Settings, "");
  if (!id) {
    log::Println("Error getting TpId", id.error());
    return Answer500(w);
  }
  std::shared_ptr<const tarnpost::identity::Identity> user = *id;

  // "/alias/name": the name may hold slashes of its own.
  std::string_view path = r.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return;
  std::string alias(path.substr(0, slash));
  std::string name(path.substr(slash + 1));

  auto router = controllers::NewRouter(user);
  models::Address author_address;
  author_address.Alias = alias;
  auto where = messages::GetAddresses(*router, author_address);
  if (!where) {
    log::Println("Error getting Author Information", where.error());
    return Answer500(w);
  }

  auto conn = msg::ConnectToServer(where->Server->Location);
  if (!conn) {
    log::Println("Error connecting to server", conn.error());
    return Answer500(w);
  }
  auto request =
      tarnpost::server::CreateTransferMessage(name, user->Address, where->Server, where->Author);
  request.Data = true;
  if (auto st = msg::SignAndSendToConnection(request, *user, where->Server, **conn); !st) {
    log::Println("Error sending to server", st.error());
    return Answer500(w);
  }
  auto frame = msg::ReadMessageFromConnection(**conn);
  if (!frame) {
    log::Println("Error reading from server", frame.error());
    return Answer500(w);
  }
  auto reply = frame->Reconstruct(*user, msg::TimeWindow::kIgnore);
  if (!reply) {
    log::Println("Error reconstructing message", reply.error());
    return Answer500(w);
  }
  if (reply->Type == "ERR") {
    log::Println(tarnpost::errors::CreateErrorFromBytes(reply->Data, reply->Header).String());
    return Answer500(w);
  }
  if (reply->Type != "DAT") {
    log::Println("Got wrong type, expecting DAT, got", reply->Type);
    return Answer500(w);
  }
  auto data = msg::CreateDataMessageFromBytes(reply->Data, reply->Header);
  if (!data) {
    log::Println("Error creating message from bytes", data.error());
    return Answer500(w);
  }
  if (data->Name != name) {
    log::Println("Name mismatch. Expected", name, "got", data->Name);
    return Answer500(w);
  }
  auto plain = data->DecryptReader(**conn);
  if (!plain) {
    log::Println("Error decrypting data", plain.error());
    return Answer500(w);
  }

  if (!data->Filename.empty())
    w.AddHeader("Content-Disposition", ContentDisposition(data->Filename));
  w.AddHeader("Content-Length", std::to_string(data->TrueLength()));
  w.WriteHeader(200);
  std::vector<char> buf(kCopyBytes);
  for (;;) {
    auto n = (*plain)->Read(std::span<char>(buf));
    if (!n) {
      log::Println("Error writing data", n.error());
      return;
    }
    if (*n == 0) break;
    if (auto st = w.Write(BytesView(buf.data(), *n)); !st) {
      log::Println("Error writing data", st.error());
      return;
    }
  }
  if (!data->VerifyPayload()) log::Println("Wait! That was totally not real!");
}

}  // namespace orvella::app
