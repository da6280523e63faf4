// For end-to-end tests of the data site: another user of the dispatcher, on
// the test's side, who publishes attachments for a user of the back end
// under test, as any correspondent would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dap/client.h"
#include "lib/base/result.h"
#include "router/router.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/tracker/client.h"

namespace orvella::e2e {

class DataAuthor {
 public:
  // A new identity named name, registered with the dispatcher (its address
  // and alias as the provider list gives them, reached at location) and the
  // tracker, publishing for the user whose full alias is reader. Each call
  // to the dispatcher waits for its reply at most deadline.
  static Result<std::unique_ptr<DataAuthor>> Start(
      const std::string& name, const std::string& tracker_url, const std::string& location,
      const std::shared_ptr<const tarnpost::identity::Address>& dispatcher,
      const std::string& dispatcher_alias, const std::string& reader,
      std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::shared_ptr<tarnpost::identity::Identity> key = ORV_TRY(tarnpost::identity::CreateIdentity());
    key->SetLocation(location);
    const std::string alias = name + "@" + tracker_url;
    auto own = std::make_shared<tarnpost::identity::Address>(*key->Address);
    own->Alias = alias;
    key->Address = own;
    auto server = std::make_shared<tarnpost::identity::Address>(*dispatcher);
    server->Alias = dispatcher_alias;
    auto client = dap::CreateClient(key, server, deadline);
    ORV_CHECK(client.Register({{"name", name}}));
    tarnpost::tracker::Router tracker(tracker_url, key);
    ORV_CHECK(tracker.Register(*key, name, {{"TX", {"TX", server->String(), dispatcher_alias}}}));
    router::Router r;
    r.Origin = key;
    r.TrackerList = {tracker_url};
    auto to = ORV_TRY(r.LookupAlias(reader, "_"));
    return std::unique_ptr<DataAuthor>(new DataAuthor(alias, std::move(client), std::move(to)));
  }

  // Publishes a public mail named name, dated date (Unix seconds), with one
  // "body" component.
  Status PublishMail(const std::string& name, int64_t date, const std::string& body) const {
    auto mail = tarnpost::message::CreateMail(client_.Key->Address, date, name, {});
    mail.Components.AddComponent({"body", Bytes(body)});
    return client_.PublishMessage(mail, {}, name, false).status;
  }

  // "name@tracker".
  const std::string& Alias() const { return alias_; }

  // Publishes content for the reader; its path on the data site,
  // "/<alias>/<stored name>".
  Result<std::string> Publish(const std::string& content, const std::string& type,
                              const std::string& name, const std::string& file_name) const {
    dap::MemorySource source(content);
    auto up = client_.PublishDataMessage(source, {reader_}, type, name, file_name);
    ORV_CHECK(up.status);
    return "/" + alias_ + "/" + up.name;
  }

 private:
  DataAuthor(std::string alias, dap::Client client, tarnpost::identity::AddressPtr reader)
      : alias_(std::move(alias)), client_(std::move(client)), reader_(std::move(reader)) {}

  std::string alias_;
  dap::Client client_;
  tarnpost::identity::AddressPtr reader_;
};

}  // namespace orvella::e2e
