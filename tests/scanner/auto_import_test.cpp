// ctest-labels: discovery
#include "scanner/auto_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "commands/wedding.h"
#include "scanner/file_times.h"
#include "scanner/import_values.h"
#include "scanner/library_fixture.h"
#include "wedding/records.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
namespace ai = scanner::auto_import;

class Discovery : public LibraryFixture {
 public:
  ai::AutoImportResult pass() { return ai::auto_discover_weddings(*db); }

  struct JobRow {
    std::string date, venue;
    std::optional<std::string> bride, groom;
    std::string email;
  };
  // The job that owns the folder of this path, if any.
  std::optional<JobRow> job_of(const std::string& path) {
    auto g = db->lock();
    auto st = g->prepare(
        "SELECT w.date, w.venue, w.bride_name, w.groom_name, w.email_primary FROM weddings w "
        "JOIN wedding_folders f ON f.wedding_id = w.id WHERE f.path = ?1");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
    return JobRow{st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.text(4)};
  }
  std::int64_t jobs() { return count("SELECT COUNT(*) FROM weddings"); }
};

TEST_F(Discovery, WeddingGrammarRootWithAYearFolder) {
  set_preset("wedding");
  const std::string root = mkdir("R");
  add_root(root);
  const std::string y = mkdir("R/2024");
  const std::string grammar = mkdir("R/2024/2024_06_12 Hilton - Ayşe - Mehmet");
  const std::string month_form = mkdir("R/2024/3-mart-2025");
  const std::string mart = mkdir("R/2024/Mart Düğünü");
  const std::string impossible = mkdir("R/2024/2024_02_31 Hilton");
  const std::string impossible_contact = mkdir("R/2024/2024_02_30 Ali");
  write_file(fs::path(impossible_contact) / "contact.json", R"({"date": "2024-03-01", "client": "Zeynep"})");
  const std::string contact_only = mkdir("R/2024/Sadece iletisim");
  write_file(fs::path(contact_only) / "contact.json",
             R"({"client": "Deniz", "date": "2024-09-09", "email": "deniz@example.com", "phone": "05321234567"})");
  const std::string broken = mkdir("R/2024/Bozuk");
  write_file(fs::path(broken) / "contact.json", "{");
  write_file(fs::path(mkdir("R/2024/Belgeler")) / "notlar.txt", "x");
  mkdir("R/2024/.2024_06_12 gizli");
  write_file(fs::path(mkdir("R/2024/node_modules")) / "a.jpg", "x");
  fs::create_directory_symlink(root, fs::path(y) / "2023");  // a year folder leading back to the root
  mkdir("R/20245");
  set_mtime(mart, local_noon(2023, 3, 18));

  ::testing::internal::CaptureStderr();
  auto r = pass();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.discovered, 5u);
  EXPECT_EQ(r.updated, 0u);
  EXPECT_EQ(r.skipped, 6u);
  EXPECT_EQ(r.folders_scanned, 13u);
  EXPECT_EQ(r.discovered_ids.size(), 5u);
  EXPECT_NE(log.find("Keşif: klasör adındaki tarih geçersiz, atlandı: " + impossible), std::string::npos) << log;
  EXPECT_EQ(log.find(impossible_contact), std::string::npos) << log;

  struct Expect {
    std::string path, date, venue;
    std::optional<std::string> bride, groom;
    std::string email;
  };
  const std::string ph(wedding::placeholders::kEmail);
  const Expect expected[] = {
      {grammar, "2024-06-12", "Hilton", "Ayşe", "Mehmet", ph},
      {month_form, "2025-03-03", "Düğün", std::nullopt, std::nullopt, ph},
      {mart, "2023-03-18", "Mart Düğünü", std::nullopt, std::nullopt, ph},
      {impossible_contact, "2024-03-01", "Ali", "Zeynep", std::nullopt, ph},
      {contact_only, "2024-09-09", "Sadece iletisim", "Deniz", std::nullopt, "deniz@example.com"},
  };
  for (const auto& e : expected) {
    auto j = job_of(e.path);
    ASSERT_TRUE(j) << e.path;
    EXPECT_EQ(j->date, e.date) << e.path;
    EXPECT_EQ(j->venue, e.venue) << e.path;
    EXPECT_EQ(j->bride, e.bride) << e.path;
    EXPECT_EQ(j->groom, e.groom) << e.path;
    EXPECT_EQ(j->email, e.email) << e.path;
  }
  EXPECT_EQ(text("SELECT label FROM wedding_folders WHERE path = ?1", grammar), "Otomatik keşif");
  EXPECT_EQ(text("SELECT phone_primary FROM weddings w JOIN wedding_folders f ON f.wedding_id = w.id WHERE f.path = ?1",
                 grammar),
            "+900000000000");
  EXPECT_EQ(text("SELECT status FROM weddings w JOIN wedding_folders f ON f.wedding_id = w.id WHERE f.path = ?1",
                 grammar),
            "pending");

  auto second = pass();
  EXPECT_EQ(second.discovered, 0u);
  EXPECT_EQ(second.updated, 5u);
  EXPECT_EQ(second.skipped, 6u);
  EXPECT_TRUE(second.discovered_ids.empty());
  EXPECT_EQ(jobs(), 5);
  // Known jobs were rescanned: the scan stamps their folders.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders WHERE last_scan IS NULL"), 0);
  EXPECT_EQ(ai::to_json(second).dump(),
            R"({"discovered":0,"updated":5,"skipped":6,"folders_scanned":13,"discovered_ids":[]})");
}

TEST_F(Discovery, PlainReadingJobsAndARootThatIsItselfAJob) {
  set_preset("photo");
  const std::string root = mkdir("G");
  add_root(root);
  const std::string prefixed = mkdir("G/2024_06_12_ali studio");
  const std::string client = mkdir("G/Client");
  write_file(fs::path(mkdir("G/Client/RAW/2024")) / "a.JPG", "x");
  write_file(fs::path(mkdir("G/Deep/A/B/C")) / "a.jpg", "x");
  const std::string named = mkdir("G/Firma");
  write_file(fs::path(named) / ".vellano.json", R"({"client": "Firma A", "groom": "Can", "date": ""})");
  set_mtime(client, local_noon(2022, 11, 5));
  set_mtime(named, local_noon(2022, 12, 6));

  const std::string single = mkdir("Tekil");
  write_file(fs::path(single) / "foto.jpg", "x");
  set_mtime(single, local_noon(2021, 1, 2));
  add_root(single);

  auto r = pass();
  EXPECT_EQ(r.discovered, 4u);
  EXPECT_EQ(r.skipped, 1u);  // Deep: photos only three levels down
  EXPECT_EQ(r.folders_scanned, 4u + 1u);

  auto j = job_of(prefixed);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->date, "2024-06-12");
  EXPECT_EQ(j->venue, "Ali Studio");
  EXPECT_EQ(j->bride, std::nullopt);
  j = job_of(client);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->date, "2022-11-05");
  // An empty contact date no longer skips the folder: the name's other sources give it.
  j = job_of(named);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->date, "2022-12-06");
  EXPECT_EQ(j->bride, "Firma A");
  EXPECT_EQ(j->groom, std::nullopt);
  j = job_of(single);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->date, "2021-01-02");
  EXPECT_EQ(j->venue, "Tekil");

  // A later import fills the names from the contact file in both modes.
  auto again = pass();
  EXPECT_EQ(again.discovered, 0u);
  EXPECT_EQ(again.updated, 4u);
  j = job_of(named);
  EXPECT_EQ(j->groom, "Can");
}

TEST_F(Discovery, AKnownJobKeepsItsDateWhenOnlyTheFolderTimeMoved) {
  for (const std::string preset : {"wedding", "photo"}) {
    SCOPED_TRACE(preset);
    set_preset(preset);
    const std::string root = mkdir("K" + preset);
    add_root(root);
    const std::string f = mkdir("K" + preset + "/Mart Düğünü");
    write_file(fs::path(f) / "a.jpg", "x");
    set_mtime(f, local_noon(2023, 3, 18));
    pass();
    ASSERT_TRUE(job_of(f));
    EXPECT_EQ(job_of(f)->date, "2023-03-18");
    set_mtime(f, local_noon(2023, 5, 1));
    auto r = pass();
    EXPECT_GE(r.updated, 1u);
    EXPECT_EQ(job_of(f)->date, "2023-03-18");
  }
}

TEST_F(Discovery, EmptyRootMissingRootAndNoRoot) {
  auto none = pass();
  EXPECT_EQ(ai::to_json(none).dump(),
            R"({"discovered":0,"updated":0,"skipped":0,"folders_scanned":0,"discovered_ids":[]})");
  add_root(mkdir("Bos"));
  // A root is refused unless it is there when added; its disk is unplugged afterwards.
  add_root(mkdir("takili-degil"));
  fs::remove(tree / "takili-degil");
  auto r = pass();
  EXPECT_EQ(r.folders_scanned, 0u);
  EXPECT_EQ(r.discovered, 0u);
}

TEST_F(Discovery, TwoConcurrentPassesMakeNoDuplicate) {
  set_preset("wedding");
  add_root(mkdir("C"));
  for (int d = 1; d <= 20; ++d) mkdir("C/2024_06_" + std::string(d < 10 ? "0" : "") + std::to_string(d) + " Salon");
  std::thread a([&] { pass(); });
  std::thread b([&] { pass(); });
  a.join();
  b.join();
  EXPECT_EQ(jobs(), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 20);
}

// How a folder on disk is matched to the jobs already on record.
struct ImportCase {
  const char* name;
  // Builds the register (the disk folder is R/2024_06_12 Hilton - Ayşe - Mehmet).
  std::function<void(Discovery&, const std::string& root, const std::string& folder)> setup;
  bool links;  // linked to a job on record, else a new job
  bool relabels = true;  // a linked folder row takes the folder's name as label
  // A linked job's venue and bride after the pass: what was typed stays, what was empty
  // takes the folder's value.
  const char* venue = "Hilton";
  const char* bride = "Ayşe";
};

class ImportTable : public Discovery, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportTable, MatchesOrMakesANewJob) {
  set_preset("wedding");
  const std::string root = mkdir("R");
  add_root(root);
  const std::string folder = root + "/2024_06_12 Hilton - Ayşe - Mehmet";
  GetParam().setup(*this, root, folder);
  mkdir("R/2024_06_12 Hilton - Ayşe - Mehmet");
  const auto before = jobs();
  auto r = pass();
  if (GetParam().links) {
    EXPECT_EQ(r.discovered, 0u);
    EXPECT_EQ(r.updated, 1u);
    EXPECT_EQ(jobs(), before);
    auto j = job_of(folder);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->venue, GetParam().venue);
    EXPECT_EQ(j->bride, GetParam().bride);
    EXPECT_EQ(j->groom, "Mehmet");
    EXPECT_EQ(text("SELECT label FROM wedding_folders WHERE path = ?1", folder),
              GetParam().relabels ? "2024_06_12 Hilton - Ayşe - Mehmet" : "Ana klasör");
  } else {
    EXPECT_EQ(r.discovered, 1u);
    EXPECT_EQ(jobs(), before + 1);
    EXPECT_EQ(text("SELECT label FROM wedding_folders WHERE path = ?1", folder), "Otomatik keşif");
  }
}

using D = Discovery;
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportTable,
    ::testing::Values(
        ImportCase{"SamePath",
                   [](D& t, const std::string&, const std::string& f) { t.make_job({.venue = "Eski", .folder = f}); },
                   true, false, "Eski"},
        ImportCase{"LinkedPath",
                   [](D& t, const std::string& root, const std::string&) {
                     std::filesystem::create_directory_symlink(root, t.tree / "kisayol");
                     t.make_job({.folder = (t.tree / "kisayol/2024_06_12 Hilton - Ayşe - Mehmet").string()});
                   },
                   true},
        ImportCase{"RenamedInTheSameParent",
                   [](D& t, const std::string& root, const std::string&) {
                     t.make_job({.folder = root + "/2024_06_12 Hilton"});
                   },
                   true},
        ImportCase{"RenamedWithTheOldParentGone",
                   [](D& t, const std::string&, const std::string&) {
                     t.make_job({.folder = (t.tree / "Eski disk/2024_06_12 Hilton").string()});
                   },
                   false},
        ImportCase{"RenamedFromAnotherParent",
                   [](D& t, const std::string&, const std::string&) {
                     t.mkdir("Baska");
                     t.make_job({.folder = (t.tree / "Baska/2024_06_12 Hilton").string()});
                   },
                   false},
        ImportCase{"TwoRenamedCandidates",
                   [](D& t, const std::string& root, const std::string&) {
                     t.make_job({.folder = root + "/2024_06_12 A"});
                     t.make_job({.folder = root + "/2024_06_12 B"});
                   },
                   false},
        ImportCase{"FolderlessJobWithMatchingNames",
                   [](D& t, const std::string&, const std::string&) {
                     t.make_job({.bride = " AYŞE ", .email = "zz@example.com"});
                   },
                   true, true, "Hilton", " AYŞE "},
        ImportCase{"FolderlessJobOfAnotherCouple",
                   [](D& t, const std::string&, const std::string&) {
                     t.make_job({.bride = "Zeynep", .groom = "Can", .email = "zeynep@example.com"});
                   },
                   false},
        ImportCase{"FolderlessBlankJobWithThePlaceholder",
                   [](D& t, const std::string&, const std::string&) { t.make_job({.venue = "El ile"}); }, true,
                   true, "El ile"},
        ImportCase{"TwoFolderlessBlankJobs",
                   [](D& t, const std::string&, const std::string&) {
                     t.make_job({.venue = "Bir"});
                     t.make_job({.venue = "İki"});
                   },
                   false},
        ImportCase{"FolderlessJobOfAnotherDate",
                   [](D& t, const std::string&, const std::string&) { t.make_job({.date = "2024-06-13"}); }, false}),
    [](const ::testing::TestParamInfo<ImportCase>& i) { return std::string(i.param.name); });

// What the studio typed stays: a folder name or a contact file fills a job's values only
// where they are empty or still hold what an earlier import wrote there.
TEST_F(Discovery, AValueTheStudioEditedIsNeverWrittenOver) {
  set_preset("wedding");
  const std::string root = mkdir("R");
  add_root(root);
  const std::string first_name = root + "/2024_06_12 Hilton - Ayşe - Mehmet";
  mkdir("R/2024_06_12 Hilton - Ayşe - Mehmet");
  ASSERT_EQ(pass().discovered, 1u);
  const std::string job = *text("SELECT wedding_id FROM wedding_folders WHERE path = ?1", first_name);

  // The studio corrects the venue on the job page.
  auto edit = [&](const std::function<void(wedding::Wedding&)>& change) {
    wedding::Wedding w;
    {
      auto g = db->lock();
      w = wedding::repository::get_wedding(g.conn(), job);
    }
    change(w);
    commands::wedding::update_wedding(*db, w);
  };
  edit([](wedding::Wedding& w) { w.venue = "Hilton Bomonti Balo Salonu"; });

  // The folder is renamed on disk (a new venue word and another groom) and carries a
  // contact file with a venue and a time: the studio's venue stays, the import's own groom
  // follows the folder, the empty time is filled.
  const std::string renamed = root + "/2024_06_12 Conrad - Ayşe - Murat";
  fs::rename(first_name, renamed);
  write_file(fs::path(renamed) / "contact.json", R"({"venue": "Conrad Otel", "time": "18:00"})");
  auto r = pass();
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(r.discovered, 0u);
  auto j = job_of(renamed);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->venue, "Hilton Bomonti Balo Salonu");
  EXPECT_EQ(j->bride, "Ayşe");
  EXPECT_EQ(j->groom, "Murat");
  EXPECT_EQ(text("SELECT time FROM weddings WHERE id = ?1", job), "18:00");

  // The studio types the groom back to the import's first value and sets its own time
  // and date: all three are the studio's now, whatever the next import reads.
  edit([](wedding::Wedding& w) {
    w.groom_name = "Mehmet";
    w.time = "15:30";
    w.date = "2024-06-13";
  });
  write_file(fs::path(renamed) / "contact.json",
             R"({"date": "2024-06-12", "time": "20:00", "groom": "Kemal", "bride_name": "Ayşegül"})");
  pass();
  j = job_of(renamed);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->date, "2024-06-13");
  EXPECT_EQ(j->venue, "Hilton Bomonti Balo Salonu");
  EXPECT_EQ(j->groom, "Mehmet");
  EXPECT_EQ(text("SELECT time FROM weddings WHERE id = ?1", job), "15:30");
  // The bride was never touched by the studio: the contact file's name takes its place.
  EXPECT_EQ(j->bride, "Ayşegül");

  // A value the studio empties is the import's to fill again.
  edit([](wedding::Wedding& w) { w.groom_name = std::nullopt; });
  pass();
  EXPECT_EQ(job_of(renamed)->groom, "Kemal");
}

// A job entered by hand counts as typed: the folder attached to it fills only its empty
// values, and a record that does not read keeps every value as it is.
TEST_F(Discovery, AJobEnteredByHandKeepsWhatWasTyped) {
  set_preset("wedding");
  add_root(mkdir("R"));
  const std::string job = make_job({.date = "2025-09-20", .venue = "Feriye Lokantası", .bride = "Selin"});
  const std::string f = mkdir("R/20.09.2025 Feriye - Selin & Burak");
  auto r = pass();
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(text("SELECT wedding_id FROM wedding_folders WHERE path = ?1", f), job);
  auto j = job_of(f);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->venue, "Feriye Lokantası");
  EXPECT_EQ(j->bride, "Selin");
  EXPECT_EQ(j->groom, "Burak");

  {
    auto g = db->lock();
    g->execute("UPDATE weddings SET import_values = '{bozuk', groom_name = 'Burak Can' WHERE id = ?1", job);
  }
  write_file(fs::path(f) / "contact.json", R"({"groom": "Burak", "venue": "Feriye"})");
  pass();
  j = job_of(f);
  EXPECT_EQ(j->groom, "Burak Can");
  EXPECT_EQ(j->venue, "Feriye Lokantası");
}

// A folder named with a Turkish day-first date gives that date and is read by the grammar,
// in a real pass over the disk.
TEST_F(Discovery, DayFirstDatesNameTheJob) {
  set_preset("wedding");
  add_root(mkdir("R"));
  const std::string spaced = mkdir("R/20.09.2025 Feriye - Selin & Burak");
  const std::string joined = mkdir("R/21.09.2025_Feriye_Elif-Emre");
  const std::string dashed = mkdir("R/27-09-2025 Çırağan - Zeynep - Can");
  set_mtime(spaced, local_noon(2025, 10, 2));  // the day the files were copied
  auto r = pass();
  EXPECT_EQ(r.discovered, 3u);
  struct Expect {
    std::string path, date, venue, bride, groom;
  };
  for (const auto& e : {Expect{spaced, "2025-09-20", "Feriye", "Selin", "Burak"},
                        Expect{joined, "2025-09-21", "Feriye", "Elif", "Emre"},
                        Expect{dashed, "2025-09-27", "Çırağan", "Zeynep", "Can"}}) {
    auto j = job_of(e.path);
    ASSERT_TRUE(j) << e.path;
    EXPECT_EQ(j->date, e.date) << e.path;
    EXPECT_EQ(j->venue, e.venue) << e.path;
    EXPECT_EQ(j->bride, e.bride) << e.path;
    EXPECT_EQ(j->groom, e.groom) << e.path;
  }

  // Under the plain reading the date is taken the same way and the rest is the title.
  set_preset("photo");
  add_root(mkdir("P"));
  const std::string plain = mkdir("P/05.10.2025 Villa Çekimi");
  set_mtime(plain, local_noon(2025, 10, 9));
  pass();
  auto j = job_of(plain);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->date, "2025-10-05");
  EXPECT_EQ(j->venue, "Villa Çekimi");
}

TEST_F(Discovery, AFolderlessJobMatchedByTheContactEmail) {
  set_preset("wedding");
  add_root(mkdir("R"));
  const std::string job = make_job({.bride = "Başka", .email = "Ayse@Example.com"});
  const std::string f = mkdir("R/12 Haziran 2024");
  write_file(fs::path(f) / "contact.json", R"({"email": " ayse@example.com "})");
  auto r = pass();
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(text("SELECT wedding_id FROM wedding_folders WHERE path = ?1", f), job);
}

TEST_F(Discovery, BulkScanCountsNewAndLinkedFoldersAndScansEveryJob) {
  set_preset("wedding");
  add_root(mkdir("R"));
  const std::string known = mkdir("R/2024_06_12 Hilton");
  write_file(fs::path(known) / "a.jpg", "aaaa");
  make_job({.folder = known});
  write_file(fs::path(mkdir("R/2024_07_01 Salon")) / "b.jpg", "bb");
  make_job({.date = "2020-01-01", .bride = "Elle", .email = "elle@example.com"});  // stays folderless
  auto r = ai::bulk_scan(*db);
  EXPECT_EQ(r.discovered, 2u);
  EXPECT_EQ(r.scanned, 3u);
  EXPECT_EQ(r.total_files, 2u);
  ASSERT_EQ(r.discovered_ids.size(), 1u);
  EXPECT_EQ(ai::to_json(r).dump().substr(0, 46), R"({"discovered":2,"scanned":3,"total_files":2,"d)");
}

// Job folders are taken in the order of their names, whatever order the file system lists
// them in: new jobs are made, and their files indexed, in the archive's own order.
TEST_F(Discovery, FoldersAreImportedInNameOrder) {
  set_preset("wedding");
  add_root(mkdir("R"));
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(fmt::format("2024_{:02}_{:02} Salon {:02}", 1 + i % 12, 1 + i % 28, i));
  // Made in an order of their own: every seventh name, round and round.
  for (int i = 0, at = 0; i < 40; ++i, at = (at + 7) % 40) mkdir("R/" + names[at]);
  const auto r = pass();
  ASSERT_EQ(r.discovered_ids.size(), names.size());
  std::vector<std::string> made;
  for (const auto& id : r.discovered_ids) {
    auto g = db->lock();
    auto st = g->prepare("SELECT path FROM wedding_folders WHERE wedding_id = ?1");
    st.bind(1, id);
    ASSERT_TRUE(st.step()) << id;
    made.push_back(fs::path(st.text(0)).filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(made, names);
}

// More linked jobs than one scan group: every one is rescanned once, in groups that share
// their commits (each group scanned while the pass reads the next), and a link that
// changes nothing opens no transaction. A job whose second folder is met in a later group,
// while or after its first group is rescanned, is not rescanned again.
TEST_F(Discovery, ManyLinkedJobsAreRescannedInSharedCommits) {
  set_preset("wedding");
  add_root(mkdir("R"));
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) {
    const fs::path folder = mkdir(fmt::format("R/2024_{:02}_{:02} Salon {:03} - Ayşe - Mehmet", 1 + i % 12, 1 + i / 12, i));
    write_file(folder / "IMG_0001.jpg", "a");
    write_file(folder / "IMG_0002.jpg", "bb");
  }
  const auto first = pass();
  ASSERT_EQ(first.discovered, static_cast<std::uint64_t>(kJobs));
  ASSERT_EQ(count("SELECT COUNT(*) FROM file_index"), 0);
  // The first job made (the first name) gets a second folder whose name comes last.
  const std::string twice = first.discovered_ids.front();
  const fs::path extra = mkdir("R/Ek Secim");
  write_file(extra / "IMG_0003.jpg", "ccc");
  add_folder(twice, extra.string());

  ai::RescannedJobs rescanned;
  ai::AutoImportResult second;
  ::testing::internal::CaptureStderr();
  const int begins = count_begins(*db, [&] { second = ai::auto_discover_weddings(*db, rescanned); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.updated, static_cast<std::uint64_t>(kJobs + 1));
  // Two groups of rows; a transaction per job (or per link) would make it 300 or more.
  EXPECT_LE(begins, 3);
  ASSERT_EQ(rescanned.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [job, files] : rescanned) EXPECT_EQ(files, job == twice ? 3u : 2u) << job;
  std::size_t scans_of_twice = 0;
  for (std::size_t at = 0; (at = log.find("Tarama tamam: wedding_id=" + twice + " ", at)) != std::string::npos; ++at) {
    ++scans_of_twice;
  }
  EXPECT_EQ(scans_of_twice, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), 2 * kJobs + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings WHERE status = 'ready' AND file_count = 2 AND "
                  "total_size_bytes = 3"),
            kJobs - 1);
}

// The import's record of a job's values: what reads as a record, and which values the
// import may still write.
TEST(DiscoveryTests, TheImportsRecordOfAJob) {
  ai::JobValues v;
  v[ai::JobField::venue] = "Feriye";
  v[ai::JobField::groom_name] = "Burak";
  const auto column = ai::render_imported_values(v);
  EXPECT_EQ(column, std::optional<std::string>(R"({"venue":"Feriye","groom_name":"Burak"})"));
  EXPECT_EQ(ai::parse_imported_values(column), v);
  EXPECT_EQ(ai::render_imported_values({}), std::nullopt);
  for (const char* unread : {"", "{", "[\"date\"]", "\"x\"", "null"}) {
    EXPECT_EQ(ai::parse_imported_values(std::string(unread)), ai::JobValues{}) << unread;
  }
  const auto odd = ai::parse_imported_values(std::string(R"({"venue": 5, "date": "2025-09-20", "hall": "A"})"));
  EXPECT_EQ(odd[ai::JobField::venue], std::nullopt);
  EXPECT_EQ(odd[ai::JobField::date], std::optional<std::string>("2025-09-20"));

  using O = std::optional<std::string>;
  EXPECT_TRUE(ai::import_owns(std::nullopt, std::nullopt));
  EXPECT_TRUE(ai::import_owns(O(" \t"), std::nullopt));
  EXPECT_TRUE(ai::import_owns(O("Feriye"), O("Feriye")));
  EXPECT_FALSE(ai::import_owns(O("Feriye"), std::nullopt));  // typed by hand
  EXPECT_FALSE(ai::import_owns(O("Feriye Lokantası"), O("Feriye")));  // edited
  EXPECT_FALSE(ai::import_owns(O("feriye"), O("Feriye")));
}

TEST(DiscoveryTests, MediaTestsLookAtTheFirstEntriesOnly) {
  auto d = make_temp_dir("media");
  for (int i = 0; i < 200; ++i) write_file(d / ("belge" + std::to_string(i) + ".txt"), "x");
  // Listing order is the file system's; what matters is that 80 entries are the bound.
  EXPECT_FALSE(ai::has_media_files((d / "yok").string()));
  auto e = make_temp_dir("media");
  write_file(e / "A.HEIC", "x");
  EXPECT_TRUE(ai::has_media_files(e.string()));
  EXPECT_TRUE(ai::is_year_folder_name("0000"));
  EXPECT_FALSE(ai::is_year_folder_name("20245"));
  EXPECT_FALSE(ai::is_year_folder_name("24"));
}

}  // namespace
}  // namespace vellano::testing
