// ctest-labels: discovery
#include "scanner/watched_roots.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/folder_scope.h"
#include "scanner/library_fixture.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using scanner::folder_path_under_root;

// Exercises adding, listing, removing and purging watched root folders against real directories
// and a real database. A case lays out folders under the fixture's tree, registers roots and jobs,
// calls the scanner function, then counts rows in watched_roots, weddings and wedding_folders to
// see what was stored or deleted. Removal works from one root's id, while the purge compares the
// stored folders with the whole set of roots. Both may delete a job, but only once it has no
// folder left.
class WatchedRoots : public LibraryFixture {};

TEST_F(WatchedRoots, SamePathTwiceAnswersTheStoredRootAndATrailingSlashIsAnotherRoot) {
  const std::string arsiv = mkdir("Arsiv");
  const auto gen = db::folder_scope_generation();
  auto first = scanner::add_watched_root(*db, arsiv);
  EXPECT_GT(db::folder_scope_generation(), gen);
  auto again = scanner::add_watched_root(*db, arsiv);
  // The same id and added_at show that the second add returned the stored row instead of replacing
  // it or refreshing its time.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.added_at, first.added_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 1);

  // Stored paths are compared as text, so the slash makes a second row for the same directory.
  // Matching must still cope with a root that already ends in a slash, which the folder check
  // below covers.
  auto slashed = scanner::add_watched_root(*db, arsiv + "/");
  EXPECT_NE(slashed.id, first.id);
  EXPECT_EQ(slashed.path, arsiv + "/");
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 2);
  EXPECT_TRUE(folder_path_under_root(arsiv + "/2024/x", slashed.path));

  auto g = db->lock();
  auto roots = scanner::list_watched_roots(g.conn());
  ASSERT_EQ(roots.size(), 2u);
  // The list runs newest first. Equality is allowed because both roots may be added within one
  // clock tick.
  EXPECT_GE(roots[0].added_at, roots[1].added_at);
}

TEST_F(WatchedRoots, RefusesTheWholeDiskAndRelativePaths) {
  // This path looks like an ordinary subfolder but resolves to the whole disk, so refusing it
  // requires following the link.
  fs::create_directory_symlink("/", tree / "kok");
  // After the empty and relative paths come spellings of the disk root. Comparing the text with
  // "/" alone would let "//", "/." and "/tmp/.." through.
  for (std::string p : {std::string(""), std::string("Arsiv"), std::string("./Arsiv"), std::string("/"),
                        std::string("//"), std::string("/."), std::string("/tmp/.."), (tree / "kok").string(),
                        (tree / "kok").string() + "/"}) {
    try {
      scanner::add_watched_root(*db, p);
      ADD_FAILURE() << "accepted: " << p;
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), scanner::kRootRefusedText) << p;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 0);
}

// A root that is not an existing folder as it is added (a disk not plugged in, a typo, a
// file) is refused in Turkish and nothing is stored.
TEST_F(WatchedRoots, RefusesAFolderThatIsNotThere) {
  write_file(tree / "notlar.txt", "x");
  struct Case {
    std::string path, says;
  } cases[] = {
      {(tree / "Arsiv Yok").string(), "klasörü bulunamadı. Diskin takılı olduğunu"},
      {"/media/studyo/HARICI_DISK/Dugunler", "klasörü bulunamadı."},
      {(tree / "notlar.txt").string(), "bir klasör değil."},
  };
  for (const auto& c : cases) {
    try {
      scanner::add_watched_root(*db, c.path);
      ADD_FAILURE() << "accepted: " << c.path;
    } catch (const support::Error& e) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // opens with the quoted path and the reason.
      EXPECT_EQ(std::string(e.what()).rfind("«" + c.path + "» " + c.says, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("hiçbir şey kaydedilmedi."), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 0);
}

TEST_F(WatchedRoots, UnderRootIsDecidedOnCanonicalPathsAtASlash) {
  const std::string arsiv = mkdir("Arsiv");
  mkdir("Arsiv/2024/2024_05_01 Ali");
  // Arsiv2 begins with the same characters as Arsiv, so a plain prefix comparison would wrongly
  // place it under that root.
  mkdir("Arsiv2/x");
  fs::create_directory_symlink(arsiv, tree / "link");
  struct Case {
    std::string folder, root;
    bool under;
  };
  // The link is tried on both sides, since folder and root must each be resolved before they are
  // compared. The /nowhere rows show that paths absent from the disk still get an answer, with
  // /nowhere/ab refused because no slash follows /nowhere/a.
  const Case cases[] = {
      {arsiv + "/2024/2024_05_01 Ali", arsiv, true},
      {arsiv, arsiv, true},
      {arsiv, arsiv + "/", true},
      {(tree / "Arsiv2/x").string(), arsiv, false},
      {(tree / "link/2024").string(), arsiv, true},
      {arsiv + "/2024", (tree / "link").string(), true},
      {"/nowhere/a/b", "/nowhere/a", true},
      {"/nowhere/ab", "/nowhere/a", false},
      {"/anything", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_path_under_root(c.folder, c.root), c.under) << c.folder << " in " << c.root;
}

TEST_F(WatchedRoots, RemovalDeletesTheRootsFoldersAndTheJobsItEmpties) {
  const std::string a = mkdir("A");
  const std::string b = mkdir("B");
  const std::string outside = mkdir("Disari/2024_06_12 Yalniz");
  const std::string root_a = add_root(a);
  add_root(b);
  const std::string only_a = make_job({.folder = mkdir("A/2024_06_12 Ali")});
  const std::string both = make_job({.folder = mkdir("A/2024_06_13 Veli")});
  add_folder(both, mkdir("B/2024_06_13 Veli"));
  add_folder(both, mkdir("A/2024_06_13 Veli yedek"));
  const std::string elsewhere = make_job({.folder = outside});

  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          scanner::remove_watched_root(*db, "bilinmeyen");
        } catch (const support::Error& e) {
          EXPECT_STREQ(e.what(), scanner::kRootNotFoundText);
          throw;
        }
      },
      support::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 2);

  auto r = scanner::remove_watched_root(*db, root_a);
  // Root A covers three folders: one of only_a and two of both. Only only_a is left empty, so one
  // job goes, while both lives on through its folder in B.
  EXPECT_EQ(r.removed_projects, 1u);
  EXPECT_EQ(r.removed_folders, 3u);
  EXPECT_EQ(scanner::to_json(r).dump(), R"({"removed_projects":1,"removed_folders":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings WHERE id = '" + only_a + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = '" + both + "'"), 1);
  // A folder outside every root is no business of the removal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = '" + elsewhere + "'"), 1);
}

TEST_F(WatchedRoots, PurgeRemovesFoldersOutsideEveryRootAndTheJobsLeftWithout) {
  const std::string a = mkdir("A");
  const std::string lonely = make_job({.folder = mkdir("Disari/2024_06_12 Yalniz")});
  const std::string half = make_job({.folder = mkdir("A/2024_06_13 Veli")});
  add_folder(half, mkdir("Disari/2024_06_13 Veli kopya"));

  // No root: nothing is outside.
  EXPECT_EQ(scanner::count_outside_scope(*db).folders, 0u);
  EXPECT_EQ(scanner::sync_watched_scope(*db).jobs, 0u);
  // An empty root list must not be read as covering nothing, or the purge would wipe all three
  // folders.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 3);

  add_root(a);
  // Counting is a dry run: it reports the Yalniz folder and the Veli kopya folder, and the one job
  // that would be emptied, yet the three rows stay.
  auto would = scanner::count_outside_scope(*db);
  EXPECT_EQ(would.folders, 2u);
  EXPECT_EQ(would.jobs, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 3);

  auto done = scanner::sync_watched_scope(*db);
  EXPECT_EQ(done.folders, 2u);
  EXPECT_EQ(done.jobs, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings WHERE id = '" + lonely + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = '" + half + "'"), 1);
  // A second purge finds nothing left to remove, so repeating it is harmless.
  EXPECT_EQ(scanner::sync_watched_scope(*db).folders, 0u);
}

TEST_F(WatchedRoots, RemoveAndPurgeAreAllOrNothing) {
  const std::string a = mkdir("A");
  const std::string root = add_root(a);
  make_job({.folder = mkdir("A/2024_06_12 Ali")});
  // This job lies outside the root, which gives the purge something to delete and so a trigger to
  // run into.
  make_job({.folder = mkdir("Disari/2024_06_13 Veli")});
  {
    // The guard lives only in this block, so the lock is released before the scanner calls that
    // use the database themselves.
    auto g = db->lock();
    g->exec("CREATE TRIGGER keep_root BEFORE DELETE ON watched_roots BEGIN SELECT RAISE(ABORT, 'kök silinemez'); END;");
    g->exec("CREATE TRIGGER keep_jobs BEFORE DELETE ON weddings BEGIN SELECT RAISE(ABORT, 'iş silinemez'); END;");
  }
  EXPECT_THROW(scanner::remove_watched_root(*db, root), support::Error);
  EXPECT_THROW(scanner::sync_watched_scope(*db), support::Error);
  // Unchanged counts in all three tables prove that any delete made before the abort was rolled
  // back with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_roots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 2);
}

TEST_F(WatchedRoots, WatchPathsAreRootsAndFoldersOnce) {
  const std::string a = mkdir("A");
  add_root(a);
  // A is both a root and a job's folder, so simply joining the two lists would return it twice. B
  // is under no root but must still be watched.
  const std::string job = make_job({.folder = a});
  add_folder(job, mkdir("B"));
  auto g = db->lock();
  auto paths = scanner::all_watch_paths(g.conn());
  // Sorting keeps the check independent of the order in which the paths are returned.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{a, (tree / "B").string()}));
}

}  // namespace
}  // namespace vellano::testing
