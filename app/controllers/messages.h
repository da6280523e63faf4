// The routes of the user's messages, own profile and tiles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/controllers/account.h"
#include "app/framework/view.h"
#include "app/models/store.h"
#include "app/packaging/packager.h"
#include "db/table.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace orvella::controllers {

// The body of "/messages/get" and "/messages/at".
struct getMessageRequest {
  std::string Name;
  std::string Alias;
  bool OnlyPublic = false;  // accepted, not used
  uint64_t Since = 0;       // Unix seconds

  static const db::RowType& Describe();
};

// What the controllers here are built from.
class MessageRoute : public framework::Handler {
 public:
  MessageRoute(std::shared_ptr<db::TableMap> tables, std::shared_ptr<models::Store> store,
               std::shared_ptr<controllers::Accounts> accounts,
               std::shared_ptr<packaging::Packager> packager = nullptr)
      : Tables(std::move(tables)),
        Store(std::move(store)),
        Accounts(std::move(accounts)),
        Packager(std::move(packager)) {}

  std::shared_ptr<db::TableMap> Tables;
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;  // the current identity's account
  std::shared_ptr<packaging::Packager> Packager;
};

// "/messages": received, sent and followed public messages, newest first.
class Messages : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/messages/get": one message straight from its sender's server.
class GetMessage : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/messages/at": an alias's public messages since a time.
class GetAllMessagesAt : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/messages/new".
class NewMessage : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/messages/update": replaces a sent message, locally and on the server.
class UpdateMessage : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/profile/current".
class CurrentProfile : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/profile/update": stores the profile and publishes it as "profile".
class UpdateProfile : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/tiles/current".
class CurrentTiles : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/tiles/update".
class UpdateTiles : public MessageRoute {
 public:
  using MessageRoute::MessageRoute;
  framework::ViewPtr Handle(framework::Request& request) override;
};

}  // namespace orvella::controllers
