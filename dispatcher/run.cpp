// Start-up of the account server.

#include <algorithm>
#include <thread>

#include "dispatcher/server.h"
#include "lib/log/diag.h"
#include "lib/sql/sql.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/tracker/client.h"

namespace orvella::dispatcher {

Status Server::OpenDatabase() {
  dbmap_ = ORV_TRY(AccountStore::Open(DBType, DBConn));
  dbmap_->SetMaxAccountBytes(MaxAccountBytes);
  dbmap_->SetMaxTotalBytes(MaxTotalBytes);
  // The per-source limit on new accounts is built from NewAccountsPerSource over NewAccountWindow.
  new_accounts_ = std::make_unique<net::SourceRate>(NewAccountsPerSource, NewAccountWindow);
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

void Server::StartUploadSweeps() {
  // A quarter of UploadDeadline, held between 1 second and 10 minutes: a deadline of 2 hours gives
  // 30 minutes, which is cut to 10.
  const auto period = std::clamp<std::chrono::seconds>(UploadDeadline / 4, std::chrono::seconds(1),
                                                        std::chrono::minutes(10));
  // The thread holds only a weak pointer, so it does not keep the server alive; once the server is
  // gone, lock fails and the thread ends at its next wake.
  std::weak_ptr<Server> weak = weak_from_this();
  std::thread([weak, period] {
    // A task boundary: nothing may escape it.
    try {
      for (;;) {
        std::this_thread::sleep_for(period);
        auto self = weak.lock();
        if (!self) return;
        if (auto st = self->SweepUploads(); !st) {
          self->Report("Removing unfinished uploads.", st.error());
        }
      }
    } catch (const std::exception& e) {
      log::Println("Removing unfinished uploads:", e.what());
    }
  }).detach();
}

Status Server::Run(int port) {
  // The steps run in order and any failure returns at once: database, identity, the two log lines,
  // then tracker registration.
  ORV_CHECK(OpenDatabase());
  auto id = ORV_TRY(LoadIdentity());
  LogMessage({"Loaded Address", id->Address->String()});
  LogMessage({"Loaded Encryption Key",
              HexEncode(tarnpost::crypto::RSAToBytes(id->EncryptionKey.Public()))});
  id->SetLocation(Me);
  ORV_CHECK(RegisterWithTracker(*id));
  // Key is set only after the tracker accepted the registration, so a start that fails earlier
  // leaves Key empty.
  Key = id;
  // Uploads a crash cut short, now and from time to time.
  if (auto st = SweepUploads(); !st) Report("Removing unfinished uploads.", st.error());
  StartUploadSweeps();
  // The protocol server is built after Key is set, so it takes the loaded identity.
  return MakeProtocolServer()->StartServer(std::to_string(port));
}

}  // namespace orvella::dispatcher
