// For the controllers' tests: a real settings file in a fresh directory with
// the client tables and the account object over it, and a view's answer as
// the browser reads it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "app/controllers/account.h"
#include "app/framework/view.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "lib/base/stream.h"
#include "testing/child_process.h"

namespace orvella::controllers::testing {

struct Answer {
  int code = 0;
  std::string body;
};

inline Answer Written(framework::View& view) {
  StringWriter out;
  view.Write(out);
  return {view.Code(), std::string(out.data())};
}

class SettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto store = models::CreateStore((dir_.path() / "settings.db").string());
    ASSERT_TRUE(store) << store.error().text;
    store_ = *store;
    auto [tables, st] = models::CreateTables(*store_);
    ASSERT_TRUE(st) << st.error().text;
    tables_ = std::make_shared<db::TableMap>(std::move(tables));
    accounts_ = std::make_shared<Accounts>(store_, tracker_);
  }

  s3::testing::TempDir dir_;
  std::string tracker_ = "localhost:2048";  // the routers' tracker
  std::shared_ptr<models::Store> store_;
  std::shared_ptr<db::TableMap> tables_;
  std::shared_ptr<Accounts> accounts_;
};

}  // namespace orvella::controllers::testing
