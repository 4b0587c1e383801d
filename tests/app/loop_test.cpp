// ctest-labels: app shell
//
// What the program hands the window shell: the photo folders read from the database (and
// read again only when a writer of folder rows has moved the scope's generation) and the
// page's security policy from the stored service address.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/loop.h"
#include "db/database.h"
#include "db/folder_scope.h"
#include "settings/store.h"
#include "support/temp_home.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "workspace/reset.h"

namespace vellano::testing {
namespace {

using Folders = std::vector<std::string>;

// The rows in name order (the query gives no order of its own).
Folders sorted(Folders f) {
  std::sort(f.begin(), f.end());
  return f;
}

class PhotoScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<db::DbMutex>(db::Database((make_temp_dir("loop") / "v.db").string()));
    auto guard = db_->lock();
    guard.conn().execute("INSERT INTO watched_roots (id, path, added_at) VALUES ('r1', '/srv/kök', 'x')");
  }

  std::string add_job(const std::optional<std::string>& folder) {
    wedding::CreateWeddingInput in;
    in.date = "2025-06-15";
    in.venue = "Salon";
    in.email_primary = "a@b.c";
    in.phone_primary = "05321234567";
    in.folder_path = folder;
    auto guard = db_->lock();
    return wedding::repository::create_wedding(guard.conn(), in, true).id;
  }

  db::SharedDb db_;
};

TEST_F(PhotoScopeTest, RowsAreReadAgainOnlyWhenTheScopeChanged) {
  app::PhotoScopeReader reader(db_);
  auto first = reader.read();
  EXPECT_EQ(first.folders, Folders{"/srv/kök"});
  EXPECT_EQ(first.generation, db::folder_scope_generation());

  // A row written behind the writers' back is not seen: the rows kept stand until the
  // generation moves.
  {
    auto guard = db_->lock();
    guard.conn().execute("INSERT INTO watched_roots (id, path, added_at) VALUES ('r2', '/srv/gizli', 'x')");
  }
  EXPECT_EQ(sorted(reader.read().folders), sorted(Folders{"/srv/kök"}));

  // Each writer of folder rows moves it, and the next read sees the rows as they are.
  const std::string id = add_job(std::string("/srv/iş"));
  EXPECT_EQ(sorted(reader.read().folders), sorted(Folders{"/srv/kök", "/srv/gizli", "/srv/iş"}));

  std::string folder_id;
  {
    auto guard = db_->lock();
    folder_id = wedding::repository::add_folder(guard.conn(), id, "/srv/ikinci", "Video", true).id;
  }
  EXPECT_EQ(sorted(reader.read().folders), sorted(Folders{"/srv/kök", "/srv/gizli", "/srv/iş", "/srv/ikinci"}));
  {
    auto guard = db_->lock();
    wedding::repository::remove_folder(guard.conn(), folder_id);
  }
  EXPECT_EQ(sorted(reader.read().folders), sorted(Folders{"/srv/kök", "/srv/gizli", "/srv/iş"}));
  {
    auto guard = db_->lock();
    wedding::repository::delete_wedding(guard.conn(), id);
  }
  EXPECT_EQ(sorted(reader.read().folders), sorted(Folders{"/srv/kök", "/srv/gizli"}));
  {
    auto guard = db_->lock();
    db::Transaction tx(guard.conn());
    workspace::reset_workspace_tables(guard.conn());
    tx.commit();
  }
  EXPECT_TRUE(reader.read().folders.empty());

  // A job without a folder changes no folder row.
  const auto before = db::folder_scope_generation();
  add_job(std::nullopt);
  EXPECT_EQ(db::folder_scope_generation(), before);
}

TEST_F(PhotoScopeTest, SecurityPolicyNamesTheStoredServiceOrigin) {
  {
    auto guard = db_->lock();
    settings::store::set_setting(guard.conn(), "service_url", "https://hizmet.example:8443/yol");
  }
  const std::string csp = app::content_security_policy(*db_);
  EXPECT_NE(csp.find("https://hizmet.example:8443"), std::string::npos) << csp;
  EXPECT_NE(csp.find("form-action 'none'"), std::string::npos) << csp;
}

}  // namespace
}  // namespace vellano::testing
