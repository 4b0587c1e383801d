// ctest-labels: storage
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "db/connection.h"
#include "db/database.h"
#include "support/temp_home.h"

namespace vellano::db {
namespace {

// A statement of the same text is handed out again after its last use: it must come
// without that use's values and without its half-read rows.
TEST(StatementReuse, AReusedStatementStartsClean) {
  const auto dir = vellano::testing::make_temp_dir("stmt");
  Connection conn((dir / "s.db").string(), open_flags());
  conn.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT ?1, ?2, (SELECT COUNT(*) FROM t)";
  {
    auto st = conn.prepare(sql);
    st.bind_all(std::string("eski"), std::int64_t{7});
    ASSERT_TRUE(st.step());
  }
  {
    auto st = conn.prepare(sql);
    st.bind(1, std::string("yeni"));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "yeni");
    EXPECT_TRUE(st.is_null(1));
  }
  // One left in the middle of its rows holds no read snapshot: a write by another
  // connection is seen by the next use.
  {
    auto st = conn.prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(st.step());
  }
  {
    Connection other((dir / "s.db").string(), open_flags());
    other.exec("INSERT INTO t VALUES (4)");
  }
  auto st = conn.prepare("SELECT v FROM t ORDER BY v");
  int rows = 0;
  while (st.step()) ++rows;
  EXPECT_EQ(rows, 4);
  // Two at once of the same text are two statements.
  auto a = conn.prepare("SELECT v FROM t ORDER BY v");
  auto b = conn.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(a.step());
  ASSERT_TRUE(b.step());
  ASSERT_TRUE(a.step());
  EXPECT_EQ(a.int64(0), 2);
  EXPECT_EQ(b.int64(0), 1);
}

// A database reopened under a statement (a restore) leaves that statement to be
// finalised on its own.
TEST(StatementReuse, AStatementMayOutliveItsConnection) {
  const auto dir = vellano::testing::make_temp_dir("stmt");
  std::optional<Connection> conn;
  conn.emplace((dir / "s.db").string(), open_flags());
  std::optional<Statement> st;
  st.emplace(conn->prepare("SELECT 1"));
  ASSERT_TRUE(st->step());
  conn.reset();
  st.reset();
  conn.emplace((dir / "s.db").string(), open_flags());
  EXPECT_EQ(conn->query_row("SELECT 2", [](Statement& s) { return s.int64(0); }), 2);
}

// Reads grouped in one read transaction see one snapshot and leave no lock behind; inside
// a write transaction the read transaction is that one.
TEST(StatementReuse, AReadTransactionGroupsReadsAndEndsWithItsScope) {
  const auto dir = vellano::testing::make_temp_dir("stmt");
  Connection conn((dir / "s.db").string(), open_flags());
  conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
  Connection other((dir / "s.db").string(), open_flags());
  auto rows = [&] { return conn.query_row("SELECT COUNT(*) FROM t", [](Statement& s) { return s.int64(0); }); };
  {
    ReadTransaction reads(conn);
    EXPECT_EQ(rows(), 1);
    other.exec("INSERT INTO t VALUES (2)");
    EXPECT_EQ(rows(), 1) << "one snapshot for the reads of the hold";
  }
  EXPECT_TRUE(sqlite3_get_autocommit(conn.raw()));
  EXPECT_EQ(rows(), 2);
  {
    Transaction tx(conn);
    ReadTransaction reads(conn);
    conn.exec("INSERT INTO t VALUES (3)");
    tx.commit();
  }
  EXPECT_TRUE(sqlite3_get_autocommit(conn.raw()));
  EXPECT_EQ(other.query_row("SELECT COUNT(*) FROM t", [](Statement& s) { return s.int64(0); }), 3);
}

// Triggers switched off run for no statement until they are switched on again, or the
// switch goes (also when it goes with an error); statements prepared on either side of a
// switch keep working, with the triggers as they are when they run.
TEST(StatementReuse, TriggersSwitchedOffComeBackWithTheSwitch) {
  const auto dir = vellano::testing::make_temp_dir("stmt");
  Connection conn((dir / "s.db").string(), open_flags());
  conn.exec(
      "CREATE TABLE t (v INTEGER); CREATE TABLE n (c INTEGER); INSERT INTO n VALUES (0);"
      "CREATE TRIGGER t_count AFTER INSERT ON t BEGIN UPDATE n SET c = c + 1; END;");
  auto counted = [&] { return conn.query_row("SELECT c FROM n", [](Statement& s) { return s.int64(0); }); };
  auto insert = conn.prepare("INSERT INTO t VALUES (?1)");
  auto add = [&](std::int64_t v) {
    insert.bind(1, v);
    insert.run();
    insert.reset();
  };
  add(1);
  EXPECT_EQ(counted(), 1);
  {
    TriggerSwitch triggers(conn);
    triggers.set(false);
    add(2);
    conn.execute("INSERT INTO t VALUES (?1)", std::int64_t{3});
    EXPECT_EQ(counted(), 1);
    triggers.set(true);
    add(4);
    EXPECT_EQ(counted(), 2);
    triggers.set(false);
    add(5);
  }
  add(6);
  EXPECT_EQ(counted(), 3);
  try {
    TriggerSwitch triggers(conn);
    triggers.set(false);
    throw std::runtime_error("yarıda");
  } catch (const std::runtime_error&) {
  }
  add(7);
  EXPECT_EQ(counted(), 4);
  EXPECT_EQ(conn.query_row("SELECT COUNT(*) FROM t", [](Statement& s) { return s.int64(0); }), 7);
}

}  // namespace
}  // namespace vellano::db
