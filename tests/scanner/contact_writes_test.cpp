// ctest-labels: media
//
// Contact file writes a kill cut short: marked before the file is touched and unmarked
// after; a mark left over is finished from the database at the next start, and a file
// the studio changed by hand since is never rewritten for it.
#include "scanner/contact_writes.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/media.h"
#include "db/database.h"
#include "scanner/contact.h"
#include "support/temp_home.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace ai = vellano::scanner::auto_import;
namespace writes = vellano::scanner::contact_writes;
namespace fs = std::filesystem;
namespace repo = vellano::wedding::repository;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::write_file;

class ContactWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("contact-writes");
    db_ = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir_ / "v.db").string()));
    folder_ = dir_ / "2024_06_15 Ayse Mehmet Dugun";
    fs::create_directories(folder_);
    vellano::wedding::CreateWeddingInput in;
    in.date = "2024-06-15";
    in.venue = "Sait Halim Paşa Yalısı";
    in.bride_name = "Ayşe";
    in.groom_name = "Mehmet";
    in.email_primary = "ayse.yilmaz@gmail.com";
    in.phone_primary = "05321234567";
    in.folder_path = folder_.string();
    auto g = db_->lock();
    id_ = repo::create_wedding(g.conn(), in).id;
  }

  vellano::wedding::Wedding job() {
    auto g = db_->lock();
    return repo::get_wedding(g.conn(), id_);
  }
  void set_venue(const std::string& venue) {
    auto g = db_->lock();
    g->execute("UPDATE weddings SET venue = ?2 WHERE id = ?1", id_, venue);
  }
  // A save cut short by a kill after its mark: the mark is in the database, the file is
  // as it was.
  void marked_save(const std::optional<std::string>& before) {
    auto g = db_->lock();
    writes::begin(g.conn(), id_, folder_.string(), "wedding", before);
  }
  std::int64_t marks() {
    auto g = db_->lock();
    return g->query_row("SELECT COUNT(*) FROM contact_writes", [](const auto& st) { return st.int64(0); });
  }
  fs::path file() const { return folder_ / "contact.json"; }

  fs::path dir_;
  fs::path folder_;
  std::string id_;
  vellano::db::SharedDb db_;
};

TEST_F(ContactWrites, TheCommandMarksOnlyWhileItWrites) {
  vellano::commands::contact::write_contact_json_inner(*db_, id_);
  EXPECT_EQ(read_file(file()), ai::render_contact_file(job()));
  EXPECT_EQ(marks(), 0);
  // A write that fails leaves no mark either: the studio is told, nothing is to finish.
  fs::remove(file());
  fs::create_directories(file() / "engel");
  EXPECT_THROW(vellano::commands::contact::write_contact_json_inner(*db_, id_), std::exception);
  EXPECT_EQ(marks(), 0);
}

// The file the mark saw, what happened to it before the start, and what the start leaves.
TEST_F(ContactWrites, TheStartFinishesWhatAKillCutShort) {
  struct Row {
    const char* name;
    bool file_before;         // a contact file was there when the save began
    bool edited_by_hand;      // the studio changed it between the kill and the start
    bool folder_gone;         // the folder's disk is not there at the start
    bool written;             // the start writes the file from the database
    bool mark_stays;
  };
  const Row rows[] = {
      {"the old file, still as the save found it", true, false, false, true, false},
      {"no file before, none written", false, false, false, true, false},
      {"edited by hand since", true, true, false, false, false},
      {"the folder's disk is unplugged", true, false, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(file(), ec);
    set_venue("Hilton");
    if (row.file_before) ai::write_contact_file(folder_.string(), "wedding", job());
    const std::optional<std::string> before =
        row.file_before ? std::optional<std::string>(read_file(file())) : std::nullopt;
    // The save: the new venue committed, the mark made, then the kill before the rename.
    set_venue("Çırağan Sarayı");
    marked_save(before);
    std::string hand;
    if (row.edited_by_hand) {
      hand = "{\n  \"email\": \"ayse.yilmaz@gmail.com\",\n  \"venue\": \"Elle yazdık\"\n}";
      write_file(file(), hand);
    }
    const fs::path moved = dir_ / "takili-degil";
    if (row.folder_gone) fs::rename(folder_, moved);

    EXPECT_EQ(writes::finish_interrupted(*db_), row.written ? 1u : 0u);
    if (row.folder_gone) fs::rename(moved, folder_);
    EXPECT_EQ(marks(), row.mark_stays ? 1 : 0);
    if (row.written) {
      EXPECT_EQ(read_file(file()), ai::render_contact_file(job()));
      EXPECT_EQ(ai::read_contact_file(folder_.string())->venue, std::optional<std::string>("Çırağan Sarayı"));
    } else if (row.edited_by_hand) {
      EXPECT_EQ(read_file(file()), hand);
    } else {
      EXPECT_EQ(read_file(file()), *before);
      // Plugged in again: the next start finishes it.
      EXPECT_EQ(writes::finish_interrupted(*db_), 1u);
      EXPECT_EQ(ai::read_contact_file(folder_.string())->venue, std::optional<std::string>("Çırağan Sarayı"));
      EXPECT_EQ(marks(), 0);
    }
  }
}

// A mark whose file already says what the database says (the kill came after the rename)
// or whose job is gone is only taken away.
TEST_F(ContactWrites, MarksWithNothingLeftToDoGo) {
  ai::write_contact_file(folder_.string(), "wedding", job());
  const std::string written = read_file(file());
  marked_save(std::string("eski"));
  EXPECT_EQ(writes::finish_interrupted(*db_), 0u);
  EXPECT_EQ(marks(), 0);
  EXPECT_EQ(read_file(file()), written);

  marked_save(std::nullopt);
  {
    auto g = db_->lock();
    g->execute("UPDATE weddings SET venue = 'Başka' WHERE id = ?1", id_);
    g->execute("DELETE FROM wedding_folders");
    g->execute("DELETE FROM weddings");
  }
  EXPECT_EQ(writes::finish_interrupted(*db_), 0u);
  EXPECT_EQ(marks(), 0);
  EXPECT_EQ(read_file(file()), written);
}

}  // namespace
