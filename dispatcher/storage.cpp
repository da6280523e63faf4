// Opening the account server's database: its tables, indexes and the columns added since they were
// first made.

#include "dispatcher/storage.h"

#include "dispatcher/sql_text.h"
#include "lib/sql/sql.h"

namespace orvella::dispatcher {

AccountStore::AccountStore(std::shared_ptr<sql::Database> database) : dbmap_(std::move(database)) {}

Result<std::unique_ptr<AccountStore>> AccountStore::Open(const std::string& db_type,
                                                         const std::string& db_conn) {
  ORV_TRY(DialectFromName(db_type));
  auto db = ORV_TRY(sql::Open(db_type, db_conn));
  std::unique_ptr<AccountStore> store(new AccountStore(std::move(db)));
  store->CreateTables();
  ORV_CHECK(store->dbmap_.CreateTablesIfNotExists());
  ORV_CHECK(store->AddMissingColumns());
  ORV_CHECK(store->alerts_.Prepare());
  // A table of uploads made before they were written in two steps has no
  // pending column; each of its rows is a finished upload. (Unquoted: SQLite
  // reads a quoted name that is no column as a text.)
  if (auto probe =
          store->Db().NamedQuery("select f.pending from orvella_data_msg f where 1 = 0", {});
      probe) {
    (*probe)->Close();
  } else {
    ORV_TRY(store->Db().NamedExec(
        "alter table orvella_data_msg add column \"pending\" bigint not null default 0", {}));
  }
  // Every account is counted afresh from its rows, so that the counts sum
  // to what the server stores.
  ORV_CHECK(store->accounts_.CountAll());
  return store;
}

void AccountStore::CreateTables() {
  dbmap_.AddTableWithName(User::Describe(), "orvella_user");
  dbmap_.AddTableWithName(Identity::Describe(), "orvella_identity");
  dbmap_.AddTableWithName(Message::Describe(), "orvella_message");
  dbmap_.AddTableWithName(File::Describe(), "orvella_data_msg");
  dbmap_.AddTableWithName(Storage::Describe(), "orvella_storage");
  dbmap_.AddTableWithName(Usage::Describe(), "orvella_usage");
  dbmap_.AddTableWithName(AlertDigest::Describe(), "orvella_alert_digest");
  dbmap_.AddUniqueIndex("orvella_user", {"receiving"});
  dbmap_.AddUniqueIndex("orvella_identity", {"signing"});
  dbmap_.AddUniqueIndex("orvella_storage", {"owner", "key"});
  dbmap_.AddUniqueIndex("orvella_usage", {"owner"});
  dbmap_.AddUniqueIndex("orvella_alert_digest", {"digest"});
  // Every fetch of a stored message looks it up by its name.
  dbmap_.AddIndex("orvella_message", {"name"});
  // Listings and removals of alerts go by their time.
  dbmap_.AddIndex("orvella_message", {"type", "received"});
  AlertInbox::AddTables(dbmap_);
  // The sweep removes digests by their time.
  dbmap_.AddIndex("orvella_alert_digest", {"received"});
}

Status AccountStore::AddMissingColumns() {
  // Tables are made only when missing, so a table of an older start lacks
  // the columns added since; they are added empty.
  const bool postgres = Db().DriverName() == "postgres";
  struct Column {
    const char* table;
    const char* name;
  } const added[] = {{"orvella_message", "source"}};
  for (const Column& c : added) {
    const std::string table = c.table, column = std::string("\"") + c.name + "\"";
    if (postgres) {
      // One statement, so that two servers starting at once cannot both add it.
      ORV_TRY(Db().NamedExec("alter table " + table + " add column if not exists " + column +
                                 " bytea not null default ''::bytea",
                             {}));
      continue;
    }
    auto columns = ORV_TRY(Db().NamedQuery("pragma table_info(" + table + ")", {}));
    bool found = false;
    while (columns->Next()) {
      // cid, name, type, notnull, dflt_value, pk
      if (columns->Row().size() > 1 && columns->Row()[1].str() == c.name) found = true;
    }
    ORV_CHECK(columns->Err());
    columns->Close();
    if (!found) {
      ORV_TRY(Db().NamedExec(
          "alter table " + table + " add column " + column + " blob not null default x''", {}));
    }
  }
  return Ok();
}

}  // namespace orvella::dispatcher
