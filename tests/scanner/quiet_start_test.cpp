// ctest-labels: discovery
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "db/database.h"
#include "scanner/auto_import.h"
#include "scanner/library_fixture.h"
#include "watcher/startup_sync.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;

// Checks that starting the program again over an unchanged archive commits nothing, and that
// changes made in between are found. QuietStart builds two jobs under one root, runs the start-up
// sync and a bulk scan, and then opens a second connection to the same database file. That
// observer only reads: its data_version moves when another connection commits, so equal values
// around a run show that nothing was written. The captured log tells how often each job was
// walked.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// An archive under one watched root, indexed by a first start and a bulk scan; each test
// then starts the program again.
class QuietStart : public LibraryFixture {
 public:
  void SetUp() override {
    // Must come first: it makes the tree and the database used below.
    LibraryFixture::SetUp();
    root = tree / "Arsiv";
    job_a = root / "2024_06_12 Hilton - Ayşe - Mehmet";
    job_b = root / "2023" / "2023_09_02 Swissotel - Elif - Can";
    write_file(job_a / "IMG_0001.jpg", "jpeg-a1");
    write_file(job_a / "RAW" / "IMG_0001.dng", "raw-a1");
    write_file(job_a / "contact.json", R"({"client": "Ayşe", "email": "ayse@example.com"})");
    write_file(job_b / "IMG_0100.jpg", "jpeg-b1");
    add_root(root);
    watcher::run_startup_sync(*db);
    scanner::auto_import::bulk_scan(*db);
    ASSERT_EQ(count("SELECT COUNT(*) FROM weddings"), 2);
    // Two photos and one raw file; contact.json lies on disk but gets no row.
    ASSERT_EQ(count("SELECT COUNT(*) FROM file_index"), 3);
    // Values of data_version can only be compared within one connection, so this one stays open
    // for the whole test.
    observer.emplace((dir / "v.db").string(), db::open_flags());
  }

  // The commits other connections made to the file: moves with every write.
  std::int64_t data_version() { return observer->query_row("PRAGMA data_version", [](db::Statement& s) { return s.int64(0); }); }

  // The folder must already be linked to a job under exactly this path, since the result is
  // dereferenced unchecked.
  std::string job_of(const fs::path& folder) {
    return *text("SELECT wedding_id FROM wedding_folders WHERE path = ?1", folder.string());
  }

  // Starts the program again (the start-up sync) and answers what it wrote to the log.
  std::string start_again() {
    ::testing::internal::CaptureStderr();
    watcher::run_startup_sync(*db);
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path root, job_a, job_b;
  std::optional<db::Connection> observer;
};

TEST_F(QuietStart, AnUnchangedArchiveWritesNothingAndWalksEachJobOnce) {
  // A second folder of job A, also found under the root: the job is linked twice.
  const fs::path extra = root / "Ek Secim";
  write_file(extra / "IMG_0002.jpg", "jpeg-a2");
  add_folder(job_of(job_a), extra.string());
  // Together with the bulk scan this settles the new folder, so that the measured start has
  // nothing left to write.
  start_again();
  scanner::auto_import::bulk_scan(*db);
  ASSERT_EQ(count("SELECT COUNT(*) FROM file_index"), 4);
  const std::string a = job_of(job_a);

  const std::int64_t before = data_version();
  const std::string log = start_again();
  EXPECT_EQ(data_version(), before) << log;
  // The blank after the id keeps it from matching a longer id that begins the same way.
  EXPECT_EQ(count_of(log, "Tarama tamam: wedding_id=" + a + " "), 1) << log;
  EXPECT_EQ(count_of(log, "Tarama tamam: wedding_id=" + job_of(job_b) + " "), 1) << log;

  // The bulk scan after its own pass walks no job twice either.
  ::testing::internal::CaptureStderr();
  const auto bulk = scanner::auto_import::bulk_scan(*db);
  const std::string bulk_log = ::testing::internal::GetCapturedStderr();
  // Counts the files found, not rows written: it is 4 although this scan commits nothing.
  EXPECT_EQ(bulk.total_files, 4U);
  EXPECT_EQ(count_of(bulk_log, "Tarama tamam: wedding_id=" + a + " "), 1) << bulk_log;
  EXPECT_EQ(data_version(), before);
}

TEST_F(QuietStart, ChangesMadeWhileTheProgramWasClosedAreFound) {
  struct Case {
    const char* what;
    std::function<void(QuietStart&)> change;
    std::function<void(QuietStart&)> check;
  } cases[] = {
      {"a photo added two folders down",
       [](QuietStart& t) { write_file(t.job_a / "Secim" / "Baski" / "IMG_0500.jpg", "new-photo"); },
       [](QuietStart& t) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM file_index WHERE filename = 'IMG_0500.jpg'"), 1);
       }},
      {"a photo edited in place",
       [](QuietStart& t) { write_file(t.job_a / "IMG_0001.jpg", "jpeg-a1 retouched and larger"); },
       [](QuietStart& t) {
         // Here count reads a single size, which must have gone from 7 to 28 bytes.
         EXPECT_EQ(t.count("SELECT size_bytes FROM file_index WHERE filename = 'IMG_0001.jpg' AND full_path NOT LIKE '%.dng'"),
                   static_cast<std::int64_t>(std::string("jpeg-a1 retouched and larger").size()));
       }},
      {"a photo deleted",
       [](QuietStart& t) { fs::remove(t.job_b / "IMG_0100.jpg"); },
       [](QuietStart& t) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM file_index WHERE filename = 'IMG_0100.jpg'"), 0);
       }},
      {"a new job folder in a year folder",
       [](QuietStart& t) { write_file(t.root / "2023" / "2023_10_07 Ciragan - Zeynep - Ali" / "IMG_7.jpg", "x"); },
       [](QuietStart& t) { EXPECT_EQ(t.count("SELECT COUNT(*) FROM weddings"), 3); }},
  };
  // The cases share one archive and run in order, each on what the one before it left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(*this);
    // Read after the files changed, so a different value afterwards can only come from the
    // restart. No bulk scan follows, so the start-up sync has to find the change by itself.
    const std::int64_t before = data_version();
    start_again();
    EXPECT_NE(data_version(), before);
    c.check(*this);
  }
}

}  // namespace
}  // namespace vellano::testing
