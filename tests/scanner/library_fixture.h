// A media library over a fresh SQLite file and a fresh folder tree: jobs, folders and
// roots made the way the program makes them, and small readers for the assertions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "db/database.h"
#include "scanner/watched_roots.h"
#include "support/temp_home.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {

// Gives each test its own directory, with the database file beside the folder tree rather than
// inside it. Most helpers lock the database for a single call and release it on return, while
// add_root hands over the mutex itself without locking. A derived fixture that overrides SetUp
// must call this one first, because dir, tree and db are not set up before it. The separate
// count_begins traces one connection while a body runs.
class LibraryFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir = make_temp_dir("lib");
    tree = dir / "tree";
    std::filesystem::create_directories(tree);
    db = std::make_shared<db::DbMutex>(db::Database((dir / "v.db").string()));
  }

  struct Job {
    std::string date = "2024-06-12";
    std::string venue = "Hilton";
    std::optional<std::string> bride = std::nullopt;
    std::optional<std::string> groom = std::nullopt;
    std::string email = std::string(wedding::placeholders::kEmail);
    std::optional<std::string> folder = std::nullopt;
  };

  // The phone is always the placeholder, as Job has no field for it. The returned id is what
  // add_folder takes as its job.
  std::string make_job(const Job& j) {
    wedding::CreateWeddingInput in;
    in.date = j.date;
    in.venue = j.venue;
    in.bride_name = j.bride;
    in.groom_name = j.groom;
    in.email_primary = j.email;
    in.phone_primary = std::string(wedding::placeholders::kPhone);
    in.folder_path = j.folder;
    auto g = db->lock();
    return wedding::repository::create_wedding(g.conn(), in, true).id;
  }

  std::string add_folder(const std::string& job, const std::string& path, bool accessible = true) {
    auto g = db->lock();
    return wedding::repository::add_folder(g.conn(), job, path, "Ek", accessible).id;
  }

  std::string add_root(const std::filesystem::path& p) { return scanner::add_watched_root(*db, p.string()).id; }

  void set_preset(const std::string& preset) {
    auto g = db->lock();
    g->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('workspace_preset', ?1)", preset);
  }

  // Reads the first column of the first row, so it serves for any integer, not just COUNT.
  std::int64_t count(const std::string& sql) {
    auto g = db->lock();
    return g->query_row(sql, [](db::Statement& s) { return s.int64(0); });
  }

  // No matching row gives nullopt, so a caller that dereferences the answer must know the row
  // exists.
  std::optional<std::string> text(const std::string& sql, const std::string& arg) {
    auto g = db->lock();
    auto st = g->prepare(sql);
    st.bind(1, arg);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
  }

  // Makes a folder (with parents) under the tree and answers its path.
  std::string mkdir(const std::string& rel) {
    auto p = tree / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

  std::filesystem::path dir;
  std::filesystem::path tree;
  db::SharedDb db;
};

// Counts the write transactions the body opens on the database.
inline int count_begins(db::DbMutex& db, const std::function<void()>& body) {
  // A lambda passed as a C callback cannot capture, so the counter is static. Calls must therefore
  // not nest or overlap.
  static int begins;
  begins = 0;
  auto cb = [](unsigned, void*, void*, void* x) -> int {
    // For this event x is the SQL text, and rfind at position 0 tests only its start.
    if (std::string_view(static_cast<const char*>(x)).rfind("BEGIN IMMEDIATE", 0) == 0) ++begins;
    return 0;
  };
  {
    // Released before the body runs, so that the body can lock the database itself.
    auto g = db.lock();
    sqlite3_trace_v2(g->raw(), SQLITE_TRACE_STMT, cb, nullptr);
  }
  body();
  {
    auto g = db.lock();
    sqlite3_trace_v2(g->raw(), 0, nullptr, nullptr);
  }
  return begins;
}

}  // namespace vellano::testing
