// The controllers' views of the current account.
#include "app/controllers/helpers.h"

namespace orvella::controllers {

// Turns the error from Accounts::Current into the view that AccountFailure builds; on success the
// account is moved out.
ViewOr<Account> CurrentIdentityOrError(Accounts& accounts, db::Table* identities) {
  auto account = accounts.Current(identities);
  if (!account) return AccountFailure(account.error());
  return std::move(*account);
}

ViewOr<std::shared_ptr<const dap::Client>> CurrentDAPClient(Accounts& accounts,
                                                            db::Table* identities) {
  auto account = CurrentIdentityOrError(accounts, identities);
  // The error view is passed on unchanged, so callers answer the same 422 or 500.
  if (!account) return account.view();
  auto client = account->Client();
  if (!client) return Fail500("Error getting DAPClientFromID", client.error());
  return std::move(*client);
}

ViewOr<contactsProfileRetriever> createContactsProfileRetriever(Accounts& accounts,
                                                                const db::TableMap& tables) {
  auto account = CurrentIdentityOrError(accounts, TableNamed(tables, "identity"));
  if (!account) return account.view();
  auto id = account->Key();
  if (!id) return Fail500("Error converting identity", id.error());
  contactsProfileRetriever r;
  r.router = *account->Router();
  r.id = std::move(*id);
  // The row is moved out last, after Key() and Router() have been read from the account.
  r.modelId = std::move(account->Row);
  return r;
}

}  // namespace orvella::controllers
