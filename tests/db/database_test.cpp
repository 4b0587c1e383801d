// ctest-labels: storage
#include <gtest/gtest.h>

#include "db/database.h"
#include "support/temp_home.h"

TEST(DatabaseSmoke, Opens) {
  auto dir = vellano::testing::make_temp_dir();
  vellano::db::Database db((dir / "v.db").string());
  EXPECT_EQ(db.conn().query_row("PRAGMA foreign_keys", [](auto& st) { return st.int64(0); }), 1);
}
