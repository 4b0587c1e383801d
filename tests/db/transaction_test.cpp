// ctest-labels: storage
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "support/temp_home.h"

namespace vellano::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs nested Transaction objects on one SQLite connection and checks what each level keeps or
// undoes. The cases open transactions in nested scopes over a new table, insert a distinct number
// at each level, and end the levels by commit, rollback, destructor or exception. The surviving
// numbers then show which levels took effect, while the depth counter and SQLite's autocommit flag
// show whether a transaction is still open.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { conn().exec("CREATE TABLE t (x INTEGER)"); }

  Connection& conn() { return db_.conn(); }
  void insert(int x) { conn().execute("INSERT INTO t (x) VALUES (?1)", x); }
  std::vector<std::int64_t> rows() {
    auto st = conn().prepare("SELECT x FROM t ORDER BY x");
    std::vector<std::int64_t> out;
    while (st.step()) out.push_back(st.int64(0));
    return out;
  }
  // SQLite reports nonzero here when no transaction is open, so this checks the engine's own state
  // independently of the depth that Connection counts.
  bool autocommit() { return sqlite3_get_autocommit(conn().raw()) != 0; }

  // Must stay declared before db_: members are initialised in declaration order, and db_ opens
  // this path. It is also kept so that a second connection can open the same file.
  std::string path_ = (vellano::testing::make_temp_dir("tx") / "v.db").string();
  Database db_{path_};
};

TEST_F(TransactionTest, InnerRolledBackOuterCommitted) {
  {
    Transaction outer(conn());
    insert(1);
    {
      Transaction inner(conn());
      insert(2);
      EXPECT_EQ(conn().transaction_depth(), 2);
      inner.rollback();
    }
    {
      Transaction inner(conn());
      insert(3);
      // No commit: the destructor undoes this level only.
    }
    // Both inner levels are gone by now, so this row belongs to the outer level, which must still
    // accept writes.
    insert(4);
    outer.commit();
  }
  EXPECT_THAT(rows(), ElementsAre(1, 4));
  EXPECT_EQ(conn().transaction_depth(), 0);
  EXPECT_TRUE(autocommit());
}

TEST_F(TransactionTest, OuterRollbackUndoesCommittedInner) {
  {
    Transaction outer(conn());
    insert(1);
    {
      Transaction inner(conn());
      insert(2);
      // Committing an inner level only hands its row to the outer one; the outer rollback below
      // still removes 2.
      inner.commit();
    }
    EXPECT_EQ(conn().transaction_depth(), 1);
    outer.rollback();
  }
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_TRUE(autocommit());
}

TEST_F(TransactionTest, MiddleRollbackUndoesCommittedInnermostOnly) {
  {
    Transaction outer(conn());
    insert(1);
    {
      Transaction middle(conn());
      insert(2);
      {
        Transaction inner(conn());
        insert(3);
        EXPECT_EQ(conn().transaction_depth(), 3);
        inner.commit();
      }
    }
    // The middle level has ended without a commit, which drops its own 2 and also the 3 that the
    // innermost level had committed into it.
    insert(4);
    outer.commit();
  }
  EXPECT_THAT(rows(), ElementsAre(1, 4));
}

TEST_F(TransactionTest, DestructorWithoutCommitRollsBack) {
  {
    Transaction t(conn());
    insert(1);
  }
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_EQ(conn().transaction_depth(), 0);
  EXPECT_TRUE(autocommit());
}

TEST_F(TransactionTest, ExceptionsUnwindEveryLevel) {
  auto work = [&] {
    Transaction outer(conn());
    insert(1);
    // Shares a scope with outer, so unwinding destroys inner first and the levels close in reverse
    // order of opening.
    Transaction inner(conn());
    insert(2);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(work(), std::runtime_error);
  EXPECT_EQ(conn().transaction_depth(), 0);
  EXPECT_TRUE(autocommit());
  EXPECT_THAT(rows(), IsEmpty());

  // A failing statement inside a savepoint leaves the outer level usable.
  {
    Transaction outer(conn());
    insert(5);
    try {
      Transaction inner(conn());
      insert(6);
      // Throws before inner.commit() is reached, so inner's destructor drops 6 before the handler
      // runs.
      conn().exec("INSERT INTO no_such_table VALUES (1)");
      inner.commit();
    } catch (const SqliteError&) {
    }
    EXPECT_EQ(conn().transaction_depth(), 1);
    outer.commit();
  }
  EXPECT_THAT(rows(), ElementsAre(5));

  // The next outermost transaction starts cleanly.
  Transaction again(conn());
  insert(7);
  again.commit();
  EXPECT_THAT(rows(), ElementsAre(5, 7));
}

TEST_F(TransactionTest, OutermostTakesTheWriteLockAtOnce) {
  Connection other(path_, open_flags());  // busy time-out 0: a held lock fails at once
  Transaction t(conn());
  // Nothing written yet: only BEGIN IMMEDIATE holds the write lock at this point.
  try {
    other.exec("INSERT INTO t (x) VALUES (9)");
    FAIL() << "second connection wrote during an open transaction";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
  }
  // The write-ahead journal still lets the other connection read.
  EXPECT_EQ(other.query_row("SELECT COUNT(*) FROM t", [](Statement& s) { return s.int64(0); }), 0);
  t.commit();
  // The same insert that was refused above now succeeds, because the commit released the lock. A
  // single 9 shows that the refused attempt left no row.
  other.exec("INSERT INTO t (x) VALUES (9)");
  EXPECT_THAT(rows(), ElementsAre(9));
}

}  // namespace
}  // namespace vellano::db
