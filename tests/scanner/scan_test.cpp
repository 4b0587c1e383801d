// ctest-labels: media
#include "scanner/scan.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/mounts.h"
#include "scanner/file_index.h"
#include "scanner/file_times.h"
#include "scanner/library_fixture.h"
#include "scanner/records.h"
#include "support/temp_home.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
namespace repo = vellano::wedding::repository;
using vellano::scanner::ScanResult;
using vellano::testing::count_begins;
using vellano::testing::make_temp_dir;
using vellano::testing::write_file;

struct Row {
  std::string id, wedding_id, filename, extension, file_type, indexed_at;
  std::int64_t size = 0;
  bool operator==(const Row&) const = default;
};

class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("scan");
    db_ = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir_ / "v.db").string()));
  }

  std::string make_job(std::optional<std::string> folder = std::nullopt) {
    vellano::wedding::CreateWeddingInput in;
    in.date = "2024-06-12";
    in.venue = "Hilton";
    in.email_primary = std::string(vellano::wedding::placeholders::kEmail);
    in.phone_primary = std::string(vellano::wedding::placeholders::kPhone);
    in.folder_path = std::move(folder);
    auto g = db_->lock();
    return repo::create_wedding(g.conn(), in).id;
  }

  // A folder of count one-byte photos P0000.jpg, P0001.jpg, …
  fs::path photo_folder(const std::string& name, std::size_t count) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    for (std::size_t i = 0; i < count; ++i) write_file(folder / fmt::format("P{:04}.jpg", i), "x");
    return folder;
  }

  void add_folder(const std::string& job, const fs::path& path) {
    auto g = db_->lock();
    repo::add_folder(g.conn(), job, path.string(), "Ek");
  }

  void set_preset(const std::string& preset) {
    auto g = db_->lock();
    g->execute("INSERT INTO settings (key, value) VALUES ('workspace_preset', ?1) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               preset);
  }

  // Every row of the index, by full path.
  std::map<std::string, Row> rows() {
    std::map<std::string, Row> out;
    auto g = db_->lock();
    auto st = g->prepare(
        "SELECT full_path, id, wedding_id, filename, extension, file_type, indexed_at, size_bytes "
        "FROM file_index");
    while (st.step()) {
      out[st.text(0)] = Row{st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.text(6), st.int64(7)};
    }
    return out;
  }

  std::string status(const std::string& job) {
    auto g = db_->lock();
    return repo::get_wedding(g.conn(), job).status;
  }

  vellano::wedding::WeddingFolder folder_row(const std::string& job, const std::string& path) {
    auto g = db_->lock();
    for (auto& f : repo::get_folders(g.conn(), job)) {
      if (f.path == path) return f;
    }
    throw std::runtime_error("no folder " + path);
  }

  // Scans and returns the result with what the scan wrote to standard error.
  std::pair<ScanResult, std::string> scan(const std::string& job) {
    ::testing::internal::CaptureStderr();
    ScanResult r;
    try {
      r = vellano::scanner::scan_wedding(*db_, job);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return {r, ::testing::internal::GetCapturedStderr()};
  }

  fs::path dir_;
  vellano::db::SharedDb db_;
};

// The tree of one job: 151 photos in the folder itself, one photo in a hidden cache
// folder, a video, a document, three other files, names that are never indexed, links,
// another job's folder nested inside, a sibling whose name only begins like it, and a
// file whose name is not UTF-8.
struct Tree {
  fs::path root, nested, outside;
  std::uint64_t photo_bytes = 0;
};

Tree make_tree(const fs::path& base) {
  Tree t;
  t.root = base / "2024_06_01 Ali";
  t.nested = t.root / "2024_06_01 Ali";
  t.outside = base / "outside";
  fs::create_directories(t.root / ".cache");
  fs::create_directories(t.nested);
  fs::create_directories(t.root / "2024_06_01 Ali Can");
  fs::create_directories(t.outside);
  for (int i = 1; i <= 151; ++i) {
    std::string data(static_cast<std::size_t>(i % 7), 'p');
    write_file(t.root / fmt::format("IMG_{:04}.JPG", i), data);
    t.photo_bytes += data.size();
  }
  write_file(t.root / ".cache" / "thumb.jpg", "tt");
  write_file(t.root / "2024_06_01 Ali Can" / "c1.jpg", "ccc");
  t.photo_bytes += 5;
  write_file(t.root / "Clip.M2TS", std::string(10, 'v'));
  write_file(t.root / "contract.pdf", "%PDF-");
  write_file(t.root / "notes.txt", "not");
  write_file(t.root / "README", "read");
  write_file(t.root / "iletisim.json", "{}");
  for (const char* name : {".DS_Store", "Thumbs.db", "desktop.INI", "Contact.JSON", ".hidden.jpg",
                           ".vellano.json", ".contact.json.tmp-0a1b2c"}) {
    write_file(t.root / name, "x");
  }
  write_file(t.root / "\xff\xfe.jpg", "bad");
  write_file(t.nested / "b1.jpg", "b1");
  write_file(t.nested / "b2.mp4", "b2b2");
  write_file(t.outside / "o.jpg", "o");
  fs::create_symlink(t.root / "IMG_0001.JPG", t.root / "link.jpg");
  fs::create_symlink(t.outside, t.root / "linkdir");
  return t;
}

TEST_F(ScanFixture, WeddingAndGenericTree) {
  Tree t = make_tree(dir_);
  const std::string root = t.root.string();
  auto a = make_job(root);
  auto b = make_job(t.nested.string());

  auto [r, err] = scan(a);
  const std::uint64_t wedding_files = 151 + 2 + 1 + 1;
  EXPECT_EQ(r.wedding_id, a);
  EXPECT_EQ(r.files_found, wedding_files);
  EXPECT_EQ(r.photos, 153u);
  EXPECT_EQ(r.videos, 1u);
  EXPECT_EQ(r.total_bytes, t.photo_bytes + 10 + 5);
  EXPECT_TRUE(r.inaccessible_paths.empty());
  EXPECT_NE(err.find(fmt::format("Tarama uyarısı ({}): 1 alt klasör/dosya okunamadı (izin veya disk "
                                 "bağlantısı kontrol edin).",
                                 root)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("Tarama tamam: wedding_id={} — {} dosya, 153 foto, 1 video, 0.00 GB", a,
                                 wedding_files)),
            std::string::npos)
      << err;
  EXPECT_EQ(status(a), "ready");

  auto all = rows();
  EXPECT_EQ(all.size(), wedding_files);
  const Row& img = all.at(root + "/IMG_0001.JPG");
  EXPECT_EQ(img.filename, "IMG_0001.JPG");
  EXPECT_EQ(img.extension, "jpg");
  EXPECT_EQ(img.file_type, "photo");
  EXPECT_EQ(img.size, 1);
  EXPECT_EQ(img.wedding_id, a);
  EXPECT_EQ(all.at(root + "/Clip.M2TS").file_type, "video");
  EXPECT_EQ(all.at(root + "/Clip.M2TS").extension, "m2ts");
  EXPECT_EQ(all.at(root + "/contract.pdf").file_type, "document");
  EXPECT_EQ(all.at(root + "/.cache/thumb.jpg").file_type, "photo");
  EXPECT_EQ(all.at(root + "/2024_06_01 Ali Can/c1.jpg").wedding_id, a);
  for (const char* absent : {"/notes.txt", "/README", "/link.jpg", "/linkdir/o.jpg", "/.hidden.jpg",
                             "/Contact.JSON", "/Thumbs.db", "/desktop.INI", "/.DS_Store",
                             "/2024_06_01 Ali/b1.jpg"}) {
    EXPECT_EQ(all.count(root + absent), 0u) << absent;
  }
  EXPECT_TRUE(folder_row(a, root).last_scan.has_value());

  // The nested job's own scan takes its files.
  auto [rb, errb] = scan(b);
  EXPECT_EQ(rb.files_found, 2u);
  EXPECT_EQ(rb.photos, 1u);
  EXPECT_EQ(rb.videos, 1u);
  EXPECT_EQ(rows().at(t.nested.string() + "/b1.jpg").wedding_id, b);

  // "generic" indexes every other file as "file".
  set_preset("generic");
  auto [rg, errg] = scan(a);
  EXPECT_EQ(rg.files_found, wedding_files + 3);
  EXPECT_EQ(rg.photos, 153u);
  EXPECT_EQ(rg.total_bytes, t.photo_bytes + 10 + 5 + 3 + 4 + 2);
  all = rows();
  EXPECT_EQ(all.at(root + "/notes.txt").file_type, "file");
  EXPECT_EQ(all.at(root + "/notes.txt").extension, "txt");
  EXPECT_EQ(all.at(root + "/README").extension, "");
  EXPECT_EQ(all.at(root + "/iletisim.json").file_type, "file");
  EXPECT_EQ(all.count(root + "/Contact.JSON"), 0u);
  EXPECT_EQ(all.count(root + "/.vellano.json"), 0u);
}

TEST_F(ScanFixture, BatchesRescansAndStaleRows) {
  Tree t = make_tree(dir_);
  const std::string root = t.root.string();
  auto a = make_job(root);
  make_job(t.nested.string());

  // 155 accepted files: written in as many transactions as batches they fill.
  EXPECT_EQ(count_begins(*db_, [&] { scan(a); }),
            static_cast<int>((155 + vellano::scanner::kScanBatchSize - 1) / vellano::scanner::kScanBatchSize));
  auto first = rows();

  auto [again, err] = scan(a);
  EXPECT_EQ(again.files_found, 155u);
  auto second = rows();
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [path, row] : first) {
    EXPECT_EQ(second.at(path).id, row.id) << path;
    EXPECT_GE(second.at(path).indexed_at, row.indexed_at) << path;
  }
  EXPECT_EQ(err.find("silinmiş/taşınmış"), std::string::npos);

  fs::remove(t.root / "IMG_0002.JPG");
  auto [after, err2] = scan(a);
  EXPECT_EQ(after.files_found, 154u);
  EXPECT_EQ(rows().count(root + "/IMG_0002.JPG"), 0u);
  EXPECT_NE(err2.find(fmt::format("1 silinmiş/taşınmış dosya index'ten temizlendi (wedding_id={})", a)),
            std::string::npos)
      << err2;
}

TEST_F(ScanFixture, AnUnchangedRescanWritesNoRowAndNewRowsGetAscendingIds) {
  const fs::path folder = photo_folder("steady", 400);
  auto job = make_job(folder.string());
  scan(job);
  const auto first = rows();
  ASSERT_EQ(first.size(), 400u);
  // Inserted in the walk's order, ids ascend (time-ordered, same text form).
  std::vector<std::string> in_rowid_order;
  {
    auto g = db_->lock();
    auto st = g->prepare("SELECT id FROM file_index ORDER BY rowid");
    while (st.step()) in_rowid_order.push_back(st.text(0));
  }
  for (std::size_t i = 1; i < in_rowid_order.size(); ++i) {
    ASSERT_LT(in_rowid_order[i - 1], in_rowid_order[i]) << i;
    ASSERT_EQ(in_rowid_order[i].size(), 36u);
  }

  // Nothing changed: no write transaction, every row as it was (indexed_at included).
  EXPECT_EQ(count_begins(*db_, [&] { EXPECT_EQ(scan(job).first.files_found, 400u); }), 0);
  EXPECT_EQ(rows(), first);

  // One file grows, one is new: exactly those two are written; the grown one keeps its id.
  write_file(folder / "P0007.jpg", "xxxx");
  write_file(folder / "new.mp4", "v");
  EXPECT_EQ(count_begins(*db_, [&] { scan(job); }), 1);
  const auto after = rows();
  ASSERT_EQ(after.size(), 401u);
  for (const auto& [path, row] : first) {
    if (path == (folder / "P0007.jpg").string()) {
      EXPECT_EQ(after.at(path).id, row.id);
      EXPECT_EQ(after.at(path).size, 4);
      EXPECT_GE(after.at(path).indexed_at, row.indexed_at);
    } else {
      EXPECT_EQ(after.at(path), row) << path;
    }
  }
  EXPECT_EQ(after.at((folder / "new.mp4").string()).file_type, "video");
}

// The walk may meet a job's files before the scan has read the job's rows: those files are
// compared with the rows after the walk. Either way a rescan writes only what changed, a
// changed row keeps its id, the folder row is left alone when nothing under it changed,
// and a file the preset no longer indexes keeps its row.
TEST_F(ScanFixture, ARescanComparesWithTheRowsReadBeforeOrAfterTheWalk) {
  namespace testing = vellano::scanner::testing;
  struct Reset {
    ~Reset() { testing::set_rows_read_after_walks(false); }
  } reset;
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "rows read after the walk" : "rows read while it walks");
    testing::set_rows_read_after_walks(after);
    const fs::path folder = dir_ / (after ? "after" : "during");
    // More files than one thread compares.
    constexpr std::size_t kPhotos = 2400;
    for (int d = 0; d < 3; ++d) {
      for (std::size_t i = 0; i < kPhotos / 3; ++i) write_file(folder / fmt::format("d{}", d) / fmt::format("P{:04}.jpg", i), "x");
    }
    write_file(folder / "notes.txt", "n");
    write_file(folder / ".DS_Store", "x");
    const auto job = make_job(folder.string());
    auto own_rows = [&] {
      auto all = rows();
      std::erase_if(all, [&](const auto& entry) { return entry.second.wedding_id != job; });
      return all;
    };
    set_preset("generic");
    EXPECT_EQ(scan(job).first.files_found, kPhotos + 1);
    set_preset("wedding");
    const auto first = own_rows();
    ASSERT_EQ(first.size(), kPhotos + 1);
    const auto stamped = folder_row(job, folder.string()).last_scan;

    // Nothing changed: no write at all, the folder row included; notes.txt keeps its row.
    ScanResult unchanged;
    EXPECT_EQ(count_begins(*db_, [&] { unchanged = scan(job).first; }), 0);
    EXPECT_EQ(unchanged.files_found, kPhotos);
    EXPECT_EQ(unchanged.photos, kPhotos);
    EXPECT_EQ(own_rows(), first);
    EXPECT_EQ(folder_row(job, folder.string()).last_scan, stamped);

    // One file grows, one is new, one is gone.
    const fs::path grown = folder / "d1" / "P0005.jpg";
    write_file(grown, "xxxx");
    write_file(folder / "d2" / "new.mp4", "v");
    fs::remove(folder / "d0" / "P0000.jpg");
    const ScanResult changed = scan(job).first;
    EXPECT_EQ(changed.files_found, kPhotos);
    EXPECT_EQ(changed.photos, kPhotos - 1);
    EXPECT_EQ(changed.videos, 1u);
    const auto now = own_rows();
    ASSERT_EQ(now.size(), kPhotos + 1);
    EXPECT_EQ(now.at(grown.string()).id, first.at(grown.string()).id);
    EXPECT_EQ(now.at(grown.string()).size, 4);
    EXPECT_EQ(now.at((folder / "d2" / "new.mp4").string()).file_type, "video");
    EXPECT_EQ(now.count((folder / "d0" / "P0000.jpg").string()), 0u);
    for (const auto& [path, row] : first) {
      if (path != grown.string() && now.count(path)) {
        EXPECT_EQ(now.at(path), row) << path;
      }
    }
    EXPECT_EQ(count_begins(*db_, [&] { scan(job); }), 0);
  }
}

// A rescan tells a changed file by its size, modification time and kind, as the row
// holds them: a photo edited in place to the same size, or only touched, is written again
// (keeping its id); a file whose path now names a folder or a link loses its row.
TEST_F(ScanFixture, ARescanSeesFilesChangedWithoutAChangeOfSize) {
  using vellano::testing::local_noon;
  using vellano::testing::set_mtime;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool row_stays;  // the file's row is still there, rewritten
  };
  const std::time_t before = local_noon(2024, 6, 1);
  const std::time_t after = local_noon(2024, 6, 2);
  const std::vector<Case> cases = {
      {"edited in place, same size",
       [&](const fs::path& p) {
         write_file(p, "BBBB");
         set_mtime(p.string(), after);
       },
       true},
      {"touched", [&](const fs::path& p) { set_mtime(p.string(), after); }, true},
      {"replaced by a folder",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p);
       },
       false},
      {"replaced by a link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "keep.jpg", p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir_ / fmt::format("case-{}", &c - cases.data());
    fs::create_directories(folder);
    const auto photo = folder / "edit.jpg";
    write_file(photo, "AAAA");
    write_file(folder / "keep.jpg", "k");
    set_mtime(photo.string(), before);
    set_mtime((folder / "keep.jpg").string(), before);
    const auto job = make_job(folder.string());
    scan(job);
    const auto first = rows();
    ASSERT_EQ(first.count(photo.string()), 1u);

    // Nothing changed yet: nothing is written.
    EXPECT_EQ(count_begins(*db_, [&] { scan(job); }), 0);

    c.change(photo);
    // One write: the rewritten row, or the removal of the row that lost its file.
    EXPECT_EQ(count_begins(*db_, [&] { scan(job); }), 1);
    const auto now = rows();
    EXPECT_EQ(now.at((folder / "keep.jpg").string()), first.at((folder / "keep.jpg").string()));
    if (c.row_stays) {
      ASSERT_EQ(now.count(photo.string()), 1u);
      EXPECT_EQ(now.at(photo.string()).id, first.at(photo.string()).id);
      EXPECT_EQ(now.at(photo.string()).size, 4);
      auto g = db_->lock();
      const auto stored = g->query_row("SELECT mtime_ns FROM file_index WHERE full_path = ?1",
                                       [](const vellano::db::Statement& r) { return r.int64(0); }, photo.string());
      EXPECT_EQ(stored, static_cast<std::int64_t>(after) * 1000000000LL);
    } else {
      EXPECT_EQ(now.count(photo.string()), 0u);
    }
    // The new state is what the index holds now: the next rescan writes nothing.
    EXPECT_EQ(count_begins(*db_, [&] { scan(job); }), 0);
    // The job's figures follow its rows.
    auto g = db_->lock();
    const auto kept = g->query_row("SELECT file_count, total_size_bytes FROM weddings WHERE id = ?1",
                                   [](const vellano::db::Statement& r) {
                                     return std::pair(r.int64(0), r.int64(1));
                                   },
                                   job);
    const std::pair<std::int64_t, std::int64_t> expected{c.row_stays ? 2 : 1, c.row_stays ? 5 : 1};
    EXPECT_EQ(kept, expected);
  }
}

TEST_F(ScanFixture, LastFileGoneAndJobWithoutFolders) {
  auto folder = dir_ / "single";
  fs::create_directories(folder);
  write_file(folder / "only.jpg", "");
  auto job = make_job(folder.string());
  auto [r, err] = scan(job);
  EXPECT_EQ(r.files_found, 1u);
  EXPECT_EQ(r.total_bytes, 0u);
  EXPECT_EQ(err.find("Tarama tamam"), std::string::npos);
  EXPECT_EQ(status(job), "ready");

  fs::remove(folder / "only.jpg");
  auto [r2, err2] = scan(job);
  EXPECT_EQ(r2.files_found, 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(status(job), "indexed");

  auto bare = make_job();
  {
    auto g = db_->lock();
    g->execute("INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
               "file_type, indexed_at) VALUES ('r1', ?1, ?2, 'gone.jpg', 'jpg', 1, 'photo', 'x')",
               bare, (dir_ / "gone.jpg").string());
  }
  auto [r3, err3] = scan(bare);
  EXPECT_EQ(r3.files_found, 0u);
  EXPECT_TRUE(r3.inaccessible_paths.empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(status(bare), "indexed");
}

TEST_F(ScanFixture, FileMovesToTheJobWhoseFolderNowHoldsIt) {
  Tree t = make_tree(dir_);
  auto a = make_job(t.root.string());
  scan(a);  // the nested folder is nobody's yet: its files go to this job
  const std::string b1 = t.nested.string() + "/b1.jpg";
  auto before = rows().at(b1);
  EXPECT_EQ(before.wedding_id, a);

  auto b = make_job(t.nested.string());
  auto [rb, err] = scan(b);
  EXPECT_EQ(rb.files_found, 2u);
  auto after = rows().at(b1);
  EXPECT_EQ(after.wedding_id, b);
  EXPECT_EQ(after.id, before.id);

  // The outer job's next scan leaves it with the nested job.
  scan(a);
  EXPECT_EQ(rows().at(b1).wedding_id, b);
}

TEST_F(ScanFixture, UnreachableFolderKeepsItsRows) {
  auto disk = dir_ / "disk";
  auto d1 = dir_ / "local";
  fs::create_directories(disk / "job");
  fs::create_directories(d1);
  write_file(disk / "job" / "a.jpg", "aa");
  write_file(disk / "job" / "b.mov", "bbb");
  write_file(d1 / "c.jpg", "c");
  write_file(d1 / "d.jpg", "d");
  const std::string on_disk = (disk / "job").string();
  auto job = make_job(on_disk);
  add_folder(job, d1);
  scan(job);
  ASSERT_EQ(rows().size(), 4u);
  const auto last_scan = folder_row(job, on_disk).last_scan;

  // The disk goes away; one file of the other folder is deleted.
  fs::rename(disk, dir_ / "unplugged");
  fs::remove(d1 / "d.jpg");
  auto [r, err] = scan(job);
  EXPECT_EQ(r.inaccessible_paths, std::vector<std::string>{on_disk});
  EXPECT_EQ(r.files_found, 1u);
  auto all = rows();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.count(on_disk + "/a.jpg"), 1u);
  EXPECT_EQ(all.count(on_disk + "/b.mov"), 1u);
  EXPECT_EQ(all.count(d1.string() + "/d.jpg"), 0u);
  auto f = folder_row(job, on_disk);
  EXPECT_FALSE(f.accessible);
  EXPECT_EQ(f.last_scan, last_scan);

  // With no folder readable at all, the rows and the status stay.
  {
    auto g = db_->lock();
    repo::update_wedding_status(g.conn(), job, "ready");
  }
  fs::rename(d1, dir_ / "local-away");
  auto [r2, err2] = scan(job);
  EXPECT_EQ(r2.inaccessible_paths.size(), 2u);
  EXPECT_EQ(r2.files_found, 0u);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(status(job), "ready");

  // Back again: readable, flagged accessible.
  fs::rename(dir_ / "unplugged", disk);
  fs::rename(dir_ / "local-away", d1);
  auto [r3, err3] = scan(job);
  EXPECT_TRUE(r3.inaccessible_paths.empty());
  EXPECT_EQ(r3.files_found, 3u);
  EXPECT_TRUE(folder_row(job, on_disk).accessible);
}

TEST_F(ScanFixture, BatchBoundaryIsVisibleInTheCommittedRows) {
  const fs::path folder = photo_folder("batch", vellano::scanner::kScanBatchSize + 1);
  auto job = make_job(folder.string());
  {
    // The index refuses the row after the first batch: the first batch is committed, the
    // second is rolled back and its error ends the scan.
    auto g = db_->lock();
    g->exec(fmt::format("CREATE TRIGGER full_index BEFORE INSERT ON file_index "
                        "WHEN (SELECT COUNT(*) FROM file_index) >= {} BEGIN SELECT RAISE(ABORT, 'index full'); END;",
                        vellano::scanner::kScanBatchSize));
  }
  try {
    scan(job);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("index full"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows().size(), vellano::scanner::kScanBatchSize);
}

// Jobs scanned together write their rows, folder stamps and statuses in one shared
// transaction, and each gets what a scan of its own gives it; a job whose rows the index
// refuses fails alone, the others of its transaction being scanned again on their own.
// Jobs scanned together are walked side by side, and each job's sub-folders side by side
// within that walk, on the same few helper threads; the walks of one part of jobs run
// while the part before it is written. Every file of every job is found once, by its own
// job, also when the scans of two threads run at the same time and each spans several
// parts.
TEST_F(ScanFixture, WalksInsideWalksFindEveryFileOnce) {
  namespace sc = vellano::scanner;
  constexpr std::size_t kJobs = 300;  // 150 for each thread: more than two parts each
  constexpr std::size_t kSubfolders = 3;
  std::vector<std::string> jobs;
  for (std::size_t j = 0; j < kJobs; ++j) {
    const fs::path job = dir_ / fmt::format("iş{:03}", j);
    for (std::size_t f = 0; f < kSubfolders; ++f) {
      photo_folder(fmt::format("iş{:03}/alt{}", j, f), 1 + (j + f) % 4);
    }
    jobs.push_back(make_job(job.string()));
  }
  auto expected = [](std::size_t j) {
    std::size_t n = 0;
    for (std::size_t f = 0; f < kSubfolders; ++f) n += 1 + (j + f) % 4;
    return n;
  };
  std::vector<std::optional<ScanResult>> first, second;
  ::testing::internal::CaptureStderr();
  const std::size_t half = kJobs / 2;
  const std::vector<std::string> half_a(jobs.begin(), jobs.begin() + half), half_b(jobs.begin() + half, jobs.end());
  std::thread other([&] { second = sc::scan_weddings(*db_, half_b); });
  first = sc::scan_weddings(*db_, half_a);
  other.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.size(), half);
  ASSERT_EQ(second.size(), half);
  for (std::size_t j = 0; j < kJobs; ++j) {
    const auto& r = j < half ? first[j] : second[j - half];
    ASSERT_TRUE(r) << j;
    EXPECT_EQ(r->files_found, expected(j)) << j;
  }
  std::map<std::string, std::size_t> per_job;
  for (const auto& [path, row] : rows()) ++per_job[row.wedding_id];
  for (std::size_t j = 0; j < kJobs; ++j) EXPECT_EQ(per_job[jobs[j]], expected(j)) << j;
}

// A part of jobs is read before the part ahead of it is written. A job named twice in one
// call, with a part between, is read the second time before its first rows are written:
// its second scan still leaves each file once and the job's figures equal to its rows.
TEST_F(ScanFixture, AJobScannedTwiceInOneCallKeepsEachFileOnce) {
  namespace sc = vellano::scanner;
  const std::string twice = make_job(photo_folder("iki kez", 7).string());
  std::vector<std::string> ids{twice};
  for (std::size_t j = 0; j < 100; ++j) ids.push_back(make_job(photo_folder(fmt::format("ara{:03}", j), 2).string()));
  ids.push_back(twice);
  ::testing::internal::CaptureStderr();
  const auto results = sc::scan_weddings(*db_, ids);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(results.size(), ids.size());
  ASSERT_TRUE(results.front() && results.back());
  EXPECT_EQ(results.front()->files_found, 7u);
  EXPECT_EQ(results.back()->files_found, 7u);
  std::size_t of_twice = 0;
  for (const auto& [path, row] : rows()) of_twice += row.wedding_id == twice ? 1 : 0;
  EXPECT_EQ(of_twice, 7u);
  auto g = db_->lock();
  EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM weddings w WHERE w.file_count IS NOT "
                         "(SELECT COUNT(*) FROM file_index f WHERE f.wedding_id = w.id) OR w.photo_count IS NOT "
                         "(SELECT COUNT(*) FROM file_index f WHERE f.wedding_id = w.id AND f.file_type = 'photo')",
                         [](vellano::db::Statement& st) { return st.int64(0); }),
            0);
}

TEST_F(ScanFixture, JobsScannedTogetherShareACommitAndAFailingJobCostsOnlyItself) {
  namespace sc = vellano::scanner;
  auto figures_match = [&](const std::string& job) {
    auto g = db_->lock();
    return g->query_row(
        "SELECT w.file_count = (SELECT COUNT(*) FROM file_index f WHERE f.wedding_id = w.id) AND "
        "w.photo_count = w.file_count FROM weddings w WHERE w.id = ?1",
        [](vellano::db::Statement& st) { return st.int64(0) == 1; }, job);
  };
  std::vector<std::string> jobs;
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < 4; ++i) {
    folders.push_back(photo_folder(fmt::format("j{}", i), 3 + i));
    jobs.push_back(make_job(folders.back().string()));
  }
  std::vector<std::optional<ScanResult>> results;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(count_begins(*db_, [&] { results = sc::scan_weddings(*db_, jobs); }), 1);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(results.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i]->wedding_id, jobs[i]);
    EXPECT_EQ(results[i]->files_found, 3 + i);
    EXPECT_EQ(status(jobs[i]), vellano::wedding::kJobReady);
    EXPECT_TRUE(folder_row(jobs[i], folders[i].string()).last_scan.has_value()) << i;
    EXPECT_TRUE(figures_match(jobs[i])) << i;
  }
  EXPECT_EQ(rows().size(), 3u + 4u + 5u + 6u);

  std::vector<std::string> more;
  for (std::size_t i = 0; i < 3; ++i) more.push_back(make_job(photo_folder(fmt::format("k{}", i), 2).string()));
  {
    auto g = db_->lock();
    g->exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON file_index WHEN NEW.wedding_id = '{}' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                        more[1]));
  }
  ::testing::internal::CaptureStderr();
  const auto again = sc::scan_weddings(*db_, more);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(again[0]);
  EXPECT_FALSE(again[1]);
  EXPECT_TRUE(again[2]);
  std::map<std::string, int> per_job;
  for (const auto& [path, row] : rows()) ++per_job[row.wedding_id];
  EXPECT_EQ(per_job[more[0]], 2);
  EXPECT_EQ(per_job.count(more[1]), 0u);
  EXPECT_EQ(per_job[more[2]], 2);
  EXPECT_EQ(status(more[0]), vellano::wedding::kJobReady);
  EXPECT_NE(status(more[1]), vellano::wedding::kJobReady);
  for (const auto& job : more) EXPECT_TRUE(figures_match(job)) << job;
}

// A job deleted while its group was scanned: its rows can no longer be written (its job
// row is gone) and it fails, costing the other jobs of the shared transaction nothing.
TEST_F(ScanFixture, AJobGoneBeforeItsRowsAreWrittenFailsAlone) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) ids.push_back(make_job(photo_folder(fmt::format("g{}", i), 2).string()));
  {
    auto g = db_->lock();
    g->exec("PRAGMA foreign_keys = OFF");
    g->execute("INSERT INTO wedding_folders (id, wedding_id, path, label, accessible) VALUES ('f-gone', 'gone', ?1, "
               "'Ek', 1)",
               photo_folder("gone", 2).string());
    g->exec("PRAGMA foreign_keys = ON");
  }
  ids.insert(ids.begin() + 1, "gone");
  ::testing::internal::CaptureStderr();
  const auto results = vellano::scanner::scan_weddings(*db_, ids);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[1]);
  std::map<std::string, int> per_job;
  for (const auto& [path, row] : rows()) ++per_job[row.wedding_id];
  EXPECT_EQ(per_job.count("gone"), 0u);
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i]->files_found, 2u);
    EXPECT_EQ(per_job[ids[i]], 2) << i;
    EXPECT_EQ(status(ids[i]), vellano::wedding::kJobReady);
    auto g = db_->lock();
    EXPECT_EQ(g->query_row("SELECT file_count FROM weddings WHERE id = ?1",
                           [](vellano::db::Statement& st) { return st.int64(0); }, ids[i]),
              2)
        << i;
  }
}

// Many gone files are deleted in groups: every one whose row is as it was read goes, a
// row refreshed since (another scan wrote it again) stays even inside a group, and the
// count is what was deleted.
TEST_F(ScanFixture, ManyGoneFilesAreDeletedInGroupsAndARefreshedRowStays) {
  const fs::path folder = photo_folder("many", 130);
  auto job = make_job(folder.string());
  scan(job);
  ASSERT_EQ(rows().size(), 130u);

  vellano::scanner::ScanCoverage coverage;
  coverage.unseen_rows.emplace();
  for (const auto& [path, row] : rows()) {
    if (path.find("/P012") != std::string::npos) continue;  // 10 files stay on disk
    fs::remove(path);
    coverage.unseen_rows->push_back({row.id, path, row.indexed_at});
  }
  // The first row in id order: inside the first group whatever order the walk met them.
  const std::string refreshed =
      std::min_element(coverage.unseen_rows->begin(), coverage.unseen_rows->end(),
                       [](const auto& a, const auto& b) { return a.id < b.id; })
          ->path;
  {
    auto g = db_->lock();
    g->execute("UPDATE file_index SET indexed_at = '2099-01-01T00:00:00.000Z' WHERE full_path = ?1", refreshed);
  }
  EXPECT_EQ(vellano::scanner::remove_stale_file_index(*db_, job, coverage), 119u);
  auto left = rows();
  EXPECT_EQ(left.size(), 11u);
  EXPECT_EQ(left.count(refreshed), 1u);
  EXPECT_EQ(left.count((folder / "P0125.jpg").string()), 1u);
  for (const auto& [path, row] : left) EXPECT_TRUE(path == refreshed || path.find("/P012") != std::string::npos) << path;
  // The job's kept figures follow every deleted row.
  auto g = db_->lock();
  EXPECT_EQ(g->query_row("SELECT file_count FROM weddings WHERE id = ?1",
                         [](vellano::db::Statement& st) { return st.int64(0); }, job),
            11);
}

TEST_F(ScanFixture, RowRefreshedByAConcurrentScanIsKept) {
  auto folder = dir_ / "race";
  fs::create_directories(folder);
  write_file(folder / "a.jpg", "a");
  auto job = make_job(folder.string());
  scan(job);
  const std::string path = (folder / "a.jpg").string();
  fs::remove(path);

  // Between the clean-up's read and its delete another scan refreshes the row (its file
  // came back): the clean-up's write transaction finds it changed and leaves it.
  struct Race {
    std::string db_path, file;
    bool done = false;
  } race{(dir_ / "v.db").string(), path};
  auto cb = [](unsigned, void* ctx, void*, void* x) -> int {
    auto* r = static_cast<Race*>(ctx);
    if (!r->done && std::string_view(static_cast<const char*>(x)).rfind("BEGIN IMMEDIATE", 0) == 0) {
      r->done = true;
      vellano::db::Connection other(r->db_path, vellano::db::open_flags());
      other.execute("UPDATE file_index SET indexed_at = '2099-01-01T00:00:00+00:00' WHERE full_path = ?1", r->file);
    }
    return 0;
  };
  {
    auto g = db_->lock();
    sqlite3_trace_v2(g->raw(), SQLITE_TRACE_STMT, cb, &race);
  }
  ::testing::internal::CaptureStderr();
  const std::size_t removed = vellano::scanner::remove_stale_file_index(*db_, job, {});
  ::testing::internal::GetCapturedStderr();
  {
    auto g = db_->lock();
    sqlite3_trace_v2(g->raw(), 0, nullptr, nullptr);
  }
  EXPECT_TRUE(race.done);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(rows().count(path), 1u);

  // Unchanged since it was read, the same row goes.
  EXPECT_EQ(vellano::scanner::remove_stale_file_index(*db_, job, {}), 1u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(ScanFixture, FolderStoredThroughALinkKeepsItsRowsWhenTheDiskGoesAway) {
  auto disk = dir_ / "disk";
  fs::create_directories(disk / "job" / "sub");
  fs::create_directories(disk / "job" / "old");
  write_file(disk / "job" / "a.jpg", "aa");
  write_file(disk / "job" / "sub" / "b.jpg", "b");
  write_file(disk / "job" / "old" / "c.jpg", "c");
  fs::create_directory_symlink(disk, dir_ / "mount");
  // Stored through the link and with a doubled "/": never byte-equal to the rows' paths.
  const std::string stored = (dir_ / "mount").string() + "//job";
  auto job = make_job(stored);
  scan(job);
  const std::string canon = (disk / "job").string();
  ASSERT_EQ(rows().size(), 3u);
  ASSERT_EQ(rows().count(canon + "/sub/b.jpg"), 1u);

  // The link's target goes away (an unplugged disk).
  fs::rename(disk, dir_ / "unplugged");
  auto [r, err] = scan(job);
  EXPECT_EQ(r.inaccessible_paths, std::vector<std::string>{stored});
  EXPECT_EQ(rows().size(), 3u);
  // Without what this process remembers of the last good scan the rows stay too: their
  // folders are gone with the disk.
  EXPECT_EQ(vellano::scanner::remove_stale_file_index(*db_, job, {}), 0u);
  EXPECT_EQ(rows().size(), 3u);

  // Back again, with one sub-folder deleted meanwhile: its row goes, the others stay.
  fs::rename(dir_ / "unplugged", disk);
  fs::remove_all(disk / "job" / "old");
  auto [r2, err2] = scan(job);
  EXPECT_TRUE(r2.inaccessible_paths.empty());
  EXPECT_EQ(r2.files_found, 2u);
  auto all = rows();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.count(canon + "/old/c.jpg"), 0u);
  EXPECT_NE(err2.find("1 silinmiş/taşınmış"), std::string::npos) << err2;
}

// A disk mounted at a folder of its own: the mount table the scan sees is the real one with
// that folder added or left out (unplugged: its files gone, the empty folder left behind).
class MountedDisk {
 public:
  explicit MountedDisk(fs::path point) : point_(std::move(point)) {
    fs::create_directories(point_);
    vellano::platform::mounts::testing::set_reader([this]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> table{"/"};
      bool mounted = reads_left_mounted_ < 0;
      if (reads_left_mounted_ > 0) {
        mounted = true;
        --reads_left_mounted_;
      }
      if (mounted) table.push_back(point_.string());
      return table;
    });
  }
  ~MountedDisk() { vellano::platform::mounts::testing::set_reader({}); }
  // Unplugged: the files go with the disk, the mount point stays as an empty folder.
  void unplug() {
    fs::rename(point_, point_.string() + ".away");
    fs::create_directories(point_);
    reads_left_mounted_ = 0;
  }
  void plug_in() {
    fs::remove_all(point_);
    fs::rename(point_.string() + ".away", point_);
    reads_left_mounted_ = -1;
  }
  // The disk stays listed for `reads` more reads of the table, then is gone from it.
  void unmount_after(int reads) { reads_left_mounted_ = reads; }

 private:
  fs::path point_;
  int reads_left_mounted_ = -1;  // below 0: always mounted
};

TEST_F(ScanFixture, AnUnpluggedDiskLeavesAnEmptyMountPointThatKeepsEveryRow) {
  MountedDisk disk(dir_ / "media" / "disk1");
  const fs::path folder = dir_ / "media" / "disk1" / "2024_06_12 Ayşe";
  fs::create_directories(folder / "sub");
  write_file(folder / "a.jpg", "aa");
  write_file(folder / "sub" / "b.mp4", "bbb");
  auto job = make_job(folder.string());
  scan(job);
  const auto before = rows();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(status(job), "ready");
  {
    auto g = db_->lock();
    EXPECT_EQ(g->query_row("SELECT mount_point FROM wedding_folders WHERE wedding_id = ?1",
                           [](const vellano::db::Statement& s) { return s.text(0); }, job),
              (dir_ / "media" / "disk1").string());
    repo::update_wedding_status(g.conn(), job, "delivered");
  }

  // Unplugged, with the job folder recreated empty on the parent disk (a program that
  // writes into the mount point): the folder is unreachable, nothing is removed, the job
  // keeps its status.
  disk.unplug();
  fs::create_directories(folder);
  auto [r, err] = scan(job);
  EXPECT_EQ(r.inaccessible_paths, std::vector<std::string>{folder.string()});
  EXPECT_EQ(r.files_found, 0u);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(status(job), "delivered");
  EXPECT_FALSE(folder_row(job, folder.string()).accessible);

  // A restart remembers it: the record is in the database, not in this process.
  auto reopened = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir_ / "v.db").string()));
  EXPECT_EQ(vellano::scanner::scan_wedding(*reopened, job).inaccessible_paths.size(), 1u);
  EXPECT_EQ(rows(), before);

  // Plugged in again (another device number, same mount point): read as before, every
  // file keeping its id.
  fs::remove_all(folder);
  disk.plug_in();
  auto [r2, err2] = scan(job);
  EXPECT_TRUE(r2.inaccessible_paths.empty());
  EXPECT_EQ(r2.files_found, 2u);
  const auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [path, row] : before) EXPECT_EQ(after.at(path).id, row.id) << path;
}

TEST_F(ScanFixture, ADiskUnmountedDuringTheWalkKeepsTheRowsTheWalkDidNotReach) {
  MountedDisk disk(dir_ / "media" / "disk2");
  const fs::path folder = dir_ / "media" / "disk2" / "job";
  fs::create_directories(folder);
  write_file(folder / "a.jpg", "a");
  write_file(folder / "b.jpg", "b");
  auto job = make_job(folder.string());
  scan(job);
  ASSERT_EQ(rows().size(), 2u);
  // The walk reaches only a.jpg before the disk goes; the table read after the walk no
  // longer lists it.
  fs::remove(folder / "b.jpg");
  disk.unmount_after(1);
  auto [r, err] = scan(job);
  EXPECT_EQ(r.inaccessible_paths, std::vector<std::string>{folder.string()});
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows().count((folder / "b.jpg").string()), 1u);
}

// The tests run as root, which reads every folder; an unreadable folder needs an
// unprivileged user, so the scan runs in a child process dropped to `nobody`.
TEST(ScanAsNobody, UnreadableFolderIsCountedAndTheWalkGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  char tmpl[] = "/tmp/vellano-scan-nobody-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  fs::permissions(base, fs::perms(0755));
  const fs::path root = base / "job";
  fs::create_directories(root / "locked");
  fs::create_directories(root / "open");
  write_file(root / "a.jpg", "aaaa");
  write_file(root / "open" / "b.jpg", "bb");
  write_file(root / "locked" / "x.jpg", "x");
  fs::permissions(root / "locked", fs::perms::none);
  const fs::path dbdir = base / "db";
  fs::create_directories(dbdir);
  ASSERT_EQ(chown(dbdir.c_str(), 65534, 65534), 0);
  const std::string err_path = (base / "stderr.txt").string();
  const std::string out_path = (base / "result.txt").string();
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err_fd, 0);
  ASSERT_GE(out_fd, 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err_fd, 2);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string out;
    int code = 0;
    try {
      auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dbdir / "v.db").string()));
      vellano::wedding::CreateWeddingInput in;
      in.date = "2024-06-12";
      in.venue = "V";
      in.email_primary = "a@b.com";
      in.phone_primary = "+905321234567";
      in.folder_path = root.string();
      std::string id;
      {
        auto g = db->lock();
        id = repo::create_wedding(g.conn(), in).id;
      }
      auto r = vellano::scanner::scan_wedding(*db, id);
      auto g = db->lock();
      out = fmt::format("{} {} {} {} {} {}", r.files_found, r.photos, r.total_bytes,
                        r.inaccessible_paths.size(), repo::get_wedding(g.conn(), id).status,
                        repo::get_folders(g.conn(), id).at(0).accessible ? 1 : 0);
    } catch (const std::exception& e) {
      out = e.what();
      code = 1;
    }
    if (::write(out_fd, out.data(), out.size()) < 0) code = 2;
    _exit(code);
  }
  ::close(err_fd);
  ::close(out_fd);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  const std::string out = vellano::testing::read_file(out_path);
  const std::string err = vellano::testing::read_file(err_path);
  fs::permissions(root / "locked", fs::perms(0755));
  fs::remove_all(base);

  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0) << out << err;
  EXPECT_EQ(out, "2 2 6 0 ready 1");
  EXPECT_NE(err.find(fmt::format("Tarama uyarısı ({}): 1 alt klasör/dosya okunamadı (izin veya disk "
                                 "bağlantısı kontrol edin).",
                                 root.string())),
            std::string::npos)
      << err;
}

TEST(FileSystemLayer, RefusesToRunUnderTheDatabaseMutex) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = make_temp_dir("fs-lock");
  auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir / "v.db").string()));
  EXPECT_DEATH(
      {
        auto g = db->lock();
        vellano::platform::fs::exists("/");
      },
      "called while the database mutex is held");
  EXPECT_TRUE(vellano::platform::fs::exists("/"));
}

}  // namespace
