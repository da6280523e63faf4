// The identity routes: create an identity (registering it on its account
// server and tracker), list and remove identities, and read or choose the
// current one.
#pragma once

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

// The body of "/identity/new".
struct identityRequest {
  std::string FirstName;
  std::string LastName;
  std::string About;     // accepted, not used
  std::string Password;  // accepted, not used: identities are stored unprotected
  std::string Server;    // an account-server provider's id
  std::string Tracker;   // a tracker provider's id
  std::string Alias;     // the user name to register on the tracker
  std::string Nickname;

  static const db::RowType& Describe();
};

// "/identity/new".
class SaveIdentity : public framework::Handler {
 public:
  SaveIdentity(std::shared_ptr<db::TableMap> tables, std::shared_ptr<models::Store> store,
               std::shared_ptr<controllers::Accounts> accounts,
               std::shared_ptr<packaging::Packager> packager)
      : Tables(std::move(tables)),
        Store(std::move(store)),
        Accounts(std::move(accounts)),
        Packager(std::move(packager)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  std::shared_ptr<db::TableMap> Tables;
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;  // told when the new identity is current
  std::shared_ptr<packaging::Packager> Packager;
};

// The routes that need only the tables and the settings store.
class IdentityController : public framework::Handler {
 public:
  IdentityController(std::shared_ptr<db::TableMap> tables, std::shared_ptr<models::Store> store,
                     std::shared_ptr<controllers::Accounts> accounts)
      : Tables(std::move(tables)), Store(std::move(store)), Accounts(std::move(accounts)) {}

  std::shared_ptr<db::TableMap> Tables;
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;
};

// "/identity/current": GET reads it, POST chooses it.
class CurrentIdentity : public IdentityController {
 public:
  using IdentityController::IdentityController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/identity/remove".
class RemoveIdentity : public IdentityController {
 public:
  using IdentityController::IdentityController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/identity".
class ListIdentity : public IdentityController {
 public:
  using IdentityController::IdentityController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

}  // namespace orvella::controllers
