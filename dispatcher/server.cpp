// The account server: start-up, and what its operations share.

#include "dispatcher/server.h"

#include <algorithm>

#include "lib/log/diag.h"
#include "lib/sql/sql.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/message.h"
#include "tarnpost/tracker/client.h"

namespace orvella::dispatcher {

void Server::Report(const std::string& location, const Error& error) {
  HandleError(tarnpost::server::ServerError{location, error});
}

Result<dap::ResponseMessageList> Server::ToResponses(const std::vector<Message>& rows,
                                                     const char* location) {
  dap::ResponseMessageList out;
  for (const Message& row : rows) {
    auto msg = row.ToDispatch();
    if (!msg) {
      Report(location, msg.error());
      continue;
    }
    dap::ResponseMessage r;
    r.Message = std::move(*msg);
    // The one recipient is the row's To read as an address; several
    // recipients joined by "," are not one address, and then none is named.
    std::vector<AddressPtr> to;
    if (auto a = tarnpost::identity::CreateAddressFromString(row.To)) to.push_back(std::move(a));
    r.Head = tarnpost::message::CreateHeader(Key->Address, std::move(to));
    out.push_back(std::move(r));
  }
  return out;
}

Status Server::OpenDatabase() {
  dbmap_ = ORV_TRY(AccountStore::Open(DBType, DBConn));
  dbmap_->accounts().SetMaxAccountBytes(MaxAccountBytes);
  dbmap_->accounts().BoundNewAccounts(NewAccountsPerSource, NewAccountWindow);
  dbmap_->uploads().SetMaxTotalBytes(MaxTotalBytes);
  // Nothing else removes the alerts that expired while the server was down.
  ORV_TRY(RemoveExpiredAlerts());
  return Ok();
}

Result<std::shared_ptr<tarnpost::identity::Identity>> Server::LoadIdentity() const {
  return tarnpost::identity::LoadOrCreateKeyFile(KeyFile);
}

Status Server::RegisterWithTracker(const tarnpost::identity::Identity& id) const {
  auto self = std::make_shared<tarnpost::identity::Identity>(id);
  tarnpost::tracker::Router tracker(TrackerURL, self);
  return tracker.Register(id, Alias, {});
}

std::unique_ptr<tarnpost::server::Server> Server::MakeProtocolServer() {
  auto self = shared_from_this();
  auto srv = std::make_unique<tarnpost::server::Server>();
  srv->LocationName = Me;
  srv->Key = Key;
  srv->Delegate = self;
  srv->Handlers = {std::make_shared<dap::Handler>(Key, self)};
  srv->Router = nullptr;
  return srv;
}

Status Server::Run(int port) {
  ORV_CHECK(OpenDatabase());
  auto id = ORV_TRY(LoadIdentity());
  LogMessage({"Loaded Address", id->Address->String()});
  LogMessage({"Loaded Encryption Key",
              HexEncode(tarnpost::crypto::RSAToBytes(id->EncryptionKey.Public()))});
  id->SetLocation(Me);
  ORV_CHECK(RegisterWithTracker(*id));
  Key = id;
  // Uploads a crash cut short, now and from time to time.
  if (auto st = SweepUploads(); !st) Report("Removing unfinished uploads.", st.error());
  StartUploadSweeps();
  return MakeProtocolServer()->StartServer(std::to_string(port));
}

}  // namespace orvella::dispatcher
