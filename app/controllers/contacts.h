// The address book as the API serves it: contacts with their addresses and
// profiles, and contact lists. All state is in the client tables; every
// controller is built afresh for one request.
#pragma once

#include <memory>

#include "app/controllers/account.h"
#include "app/framework/view.h"
#include "app/models/store.h"
#include "db/table.h"

namespace orvella::controllers {

// What every controller of the address book works on: the request's tables
// by name, and the settings store as their executor.
class AddressBookController : public framework::Handler {
 public:
  AddressBookController(std::shared_ptr<db::TableMap> tables, std::shared_ptr<models::Store> store,
                        std::shared_ptr<controllers::Accounts> accounts)
      : Tables(std::move(tables)), Store(std::move(store)), Accounts(std::move(accounts)) {}

  std::shared_ptr<db::TableMap> Tables;
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;  // the current identity's, for profiles

 protected:
  // The named table; a missing one is a programming error of the caller.
  db::Table& T(const char* name) const;
};

// "/contacts": every contact with its addresses and the profile of its first
// address.
class ListContacts : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/contacts/update": inserts (a negative id) or rewrites one contact, and
// inserts or rewrites each of its addresses.
class UpdateContact : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/contacts/remove": deletes one contact row (its addresses stay).
class RemoveContact : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/contacts/add": a new contact for one alias, with its list memberships,
// answered with its profile.
class AddContact : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/contacts/list": every list.
class GetLists : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/contacts/list/add": lists are not made through the API; always the
// shared 500.
class AddList : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/contacts/list/remove": deletes one list row (its memberships stay).
class RemoveList : public AddressBookController {
 public:
  using AddressBookController::AddressBookController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

}  // namespace orvella::controllers
