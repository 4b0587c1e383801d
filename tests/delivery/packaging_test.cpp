// ctest-labels: delivery
#include "delivery/packaging.h"

#include <fmt/format.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/time.h"
#include "delivery/creation.h"
#include "delivery/delivery_fixture.h"
#include "delivery/links.h"
#include "scanner/records.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/zip_writer.h"
#include "wedding/records.h"

namespace {

namespace fs = std::filesystem;
namespace delivery = vellano::delivery;
using delivery::kGiB;
using vellano::scanner::FileIndexEntry;
using vellano::testing::run_command;

// Exercises delivery packaging against the fixture's folder and database: files are indexed, a
// delivery is created, and its row, its ZIP and the error texts are checked. The size given to the
// index decides between direct, zip and lazy_zip, so tiny files can pass for gigabytes. A lazy_zip
// is built in the background, so tests wait for its row to change first. A hook in the ZIP writer
// lets a test alter a source or hold a build midway. Later tests cover claims on a ZIP path,
// cleanup of old packages and recovery at start-up.
nlohmann::json zip_entries(const fs::path& zip) {
  // The script lands beside the ZIP, so a test that compares the whole listing of that folder must
  // not call this first.
  const fs::path py = zip.parent_path() / "inspect.py";
  // An entry comes back as [name, method, UTF-8 flag, content], and callers index it by position.
  // Bit 0x800 is the ZIP flag for a UTF-8 name.
  vellano::testing::write_file(
      py,
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([[i.filename, i.compress_type, bool(i.flag_bits & 0x800), z.read(i).decode('utf-8','replace')]"
      " for i in z.infolist()]))\n");
  std::string out;
  EXPECT_EQ(run_command("/usr/bin/python3 '" + py.string() + "' '" + zip.string() + "'", &out), 0) << out;
  return nlohmann::json::parse(out);
}

class Packaging : public vellano::testing::DeliveryFixture {
 protected:
  // The hook is not tied to one test, so it is cleared here; otherwise the next test's builds
  // would still run it.
  void TearDown() override {
    vellano::support::zip::testing::set_after_size_hook(nullptr);
    DeliveryFixture::TearDown();
  }

  // Without ids the whole job is delivered; a list, even an empty one, is the studio's own
  // selection.
  delivery::Delivery create(const std::string& job, std::optional<std::vector<std::string>> ids = std::nullopt) {
    return delivery::create_delivery(state(), job, std::nullopt, "email", "https://musteri.example", ids);
  }

  // Returns the text of the exception. The marker for success matches no expected error, so a
  // delivery that wrongly goes through shows up in the comparison.
  std::string create_error(const std::string& job, std::optional<std::vector<std::string>> ids = std::nullopt) {
    try {
      create(job, ids);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(başarılı)";
  }

  // Waits until a background build has ended (the size changed or the delivery failed).
  delivery::Delivery settled(const std::string& id, std::int64_t initial_size) {
    // A changed size counts as the end of the build, so the size given to the index must differ
    // from that of the finished ZIP. The tests ensure this by declaring gigabytes for files of a
    // few bytes.
    EXPECT_TRUE(wait_for([&] {
      auto d = get(id);
      return d.status == "failed" || d.zip_size != initial_size;
    }));
    return get(id);
  }

};

// Packaging choice and link lifetime by the index sizes of the chosen files.
TEST_F(Packaging, ChoiceAndLifetimeTable) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> sizes;
    const char* packaging;
    std::int64_t days;
  };
  // The rows sit on the limits: 268435456 is 256 MiB, so two of them make exactly 512 MiB and are
  // still packed at once, while one byte more moves the build to the background. A single file
  // goes direct at 60 GiB too, with its size affecting the lifetime alone.
  const Case cases[] = {
      {"one file of 60 GiB", {60 * kGiB}, "direct", 30},
      {"one small file", {1000}, "direct", 7},
      {"two files of exactly 512 MiB", {268435456, 268435456}, "zip", 7},
      {"one byte more", {268435456, 268435457}, "lazy_zip", 7},
      {"6 GiB", {3 * kGiB, 3 * kGiB}, "lazy_zip", 14},
      {"25 GiB", {20 * kGiB, 5 * kGiB}, "lazy_zip", 21},
      {"exactly 100 GiB", {50 * kGiB, 50 * kGiB}, "lazy_zip", 30},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // k is already one ahead after this line, so the paths below use k - 1 for the same job.
    const std::string job = make_job(fmt::format("job{}", k++));
    std::int64_t total = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The file on disk holds about 100 bytes while the index is told c.sizes[i]; the expected
      // results follow the index.
      add_file(job, fmt::format("job{}/f{}.jpg", k - 1, i), std::string(100 + i, 'x'), c.sizes[i]);
      total += c.sizes[i];
    }
    const auto d = create(job);
    EXPECT_EQ(d.status, "sent");
    EXPECT_EQ(d.packaging, c.packaging);
    EXPECT_EQ(d.file_count, static_cast<std::int64_t>(c.sizes.size()));
    EXPECT_EQ(delivery::expiry_days_for_delivery(d), c.days);
    ASSERT_TRUE(d.link_url);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(d.link_url->rfind("https://musteri.example/indir?t=", 0), 0u);
    const std::string packaging = c.packaging;
    if (packaging == "direct") {
      // A direct delivery points at the source file itself, under its own name, and no package is
      // made for it.
      EXPECT_EQ(d.zip_path, (dir_ / fmt::format("job{}/f0.jpg", k - 1)).string());
      EXPECT_EQ(d.download_filename, "f0.jpg");
      EXPECT_EQ(d.zip_size, c.sizes[0]);
      EXPECT_FALSE(fs::exists(delivery::zip_path_for(d.id)));
    } else {
      EXPECT_EQ(d.zip_path, delivery::zip_path_for(d.id).string());
      EXPECT_EQ(d.download_filename, "2024-06-01_Ayşe_Can.zip");
    }
    if (packaging == "zip") {
      // A plain zip is finished before create returns, so the file and its real size can be
      // checked without waiting.
      EXPECT_TRUE(fs::exists(*d.zip_path));
      EXPECT_EQ(d.zip_size, static_cast<std::int64_t>(fs::file_size(*d.zip_path)));
    }
    if (packaging == "lazy_zip") {
      // Sent at once with the total as its size; the build replaces it.
      EXPECT_EQ(d.zip_size, total);
      const auto done = settled(d.id, total);
      EXPECT_EQ(done.status, "sent");
      EXPECT_EQ(done.zip_size, static_cast<std::int64_t>(fs::file_size(*d.zip_path)));
      EXPECT_EQ(done.error_msg, std::nullopt);
    }
  }
}

TEST_F(Packaging, OverOneHundredGiBIsRefused) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.mov", "a", 50 * kGiB);
  // The total is 100 GiB plus one byte, the smallest amount over the limit. One decimal cannot
  // show the extra byte, hence "100.0 GB" in both texts.
  add_file(job, "Ayse_Can_2024/b.mov", "b", 50 * kGiB + 1);
  EXPECT_EQ(create_error(job),
            "Toplam paket çok büyük (100.0 GB). 100 GB üzeri çok dosyalı ZIP desteklenmiyor; büyük dosyaları tek tek "
            "gönderin.");
  // The refusal still leaves a row, and its text is worded differently from the one thrown to the
  // caller.
  const auto rows = all(job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_msg,
            "Toplam paket 100.0 GB — çok dosyalı teslimatta üst sınır 100 GB. Büyük dosyaları ayrı gönderin.");
  EXPECT_TRUE(rows[0].completed_at);
}

TEST_F(Packaging, ZipNeedsTheTotalPlusMarginFree) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.jpg", "a", kGiB / 2);
  add_file(job, "Ayse_Can_2024/b.jpg", "b", kGiB / 2);
  // 1 GiB + 1 % + 64 MiB = 1.07 GiB needed.
  delivery::testing::set_free_space(static_cast<std::uint64_t>(kGiB));
  // The need of about 1.07 GiB is shown as 1.1. Here the thrown text and the one in the row are
  // the same.
  const std::string text = "Teslimat için diskte yeterli yer yok: 1.1 GB gerekli, 1.0 GB boş. Yer açıp tekrar deneyin.";
  EXPECT_EQ(create_error(job), text);
  EXPECT_EQ(all(job)[0].status, "failed");
  EXPECT_EQ(all(job)[0].error_msg, text);
  // Exactly enough passes; a single file needs no space at all.
  delivery::testing::set_free_space(static_cast<std::uint64_t>(kGiB + kGiB / 100 + 64 * 1024 * 1024));
  // Free space is now 1073741824 + 10737418 + 67108864 = 1151588106 bytes, which equals the need,
  // so equality must pass.
  const auto d = create(job);
  EXPECT_EQ(d.packaging, "lazy_zip");
  // Lets the background build end before the free space is set to 0 for the next step.
  settled(d.id, kGiB);
  delivery::testing::set_free_space(0);
  const std::string one = make_job("tek");
  add_file(one, "tek/a.jpg", "a", 10 * kGiB);
  EXPECT_EQ(create(one).packaging, "direct");
}

TEST_F(Packaging, EmptySelectionLeavesAFailedRow) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.jpg", "a");
  // An empty list must not be taken for "no list": without ids the job's one file would be sent
  // and nothing would fail.
  EXPECT_EQ(create_error(job, std::vector<std::string>{}), delivery::kNoFilesText);
  const auto rows = all(job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_msg, delivery::kNoFilesRowText);
}

// Only a file that is absent while its folder is there is vanished; a file on a folder
// that cannot be reached keeps its row and is not sent.
TEST_F(Packaging, VanishedFilesLeaveTheIndexUnreachableOnesStay) {
  const std::string job = make_job();
  const auto gone = add_file(job, "Ayse_Can_2024/gone.jpg", "g");
  const auto kept = add_file(job, "Ayse_Can_2024/kept.jpg", "k");
  add_file(job, "Ayse_Can_2024/other.jpg", "o");
  fs::remove(dir_ / "Ayse_Can_2024/gone.jpg");
  {
    auto g = db().lock();
    // This folder is registered for the job but never created on disk, which is how an unplugged
    // drive looks to the delivery.
    vellano::wedding::repository::add_folder(g.conn(), job, (dir_ / "unplugged").string(), "Harici disk");
  }
  const auto offline = index(job, (dir_ / "unplugged/x.jpg").string(), 5, "photo");

  // Of the three chosen files one is deleted and one is out of reach. The single file left makes
  // the packaging direct.
  const auto d = create(job, std::vector<std::string>{kept, offline, gone});
  EXPECT_EQ(d.packaging, "direct");
  EXPECT_EQ(d.download_filename, "kept.jpg");
  // The stored selection holds what was really sent, not what was asked for.
  EXPECT_EQ(d.selected_file_ids, nlohmann::json({kept}).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index WHERE id = '" + gone + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index WHERE id = '" + offline + "'"), 1);
  // Four rows were indexed and just the one for gone.jpg was removed; other.jpg was not chosen and
  // is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), 3);

  // Nothing readable left to send: the no-files text, and the row of the unreachable file stays.
  EXPECT_EQ(create_error(job, std::vector<std::string>{offline}), delivery::kNoFilesText);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index WHERE id = '" + offline + "'"), 1);
}

// A delivery of the whole job waits for every folder of it: with one out of reach it is
// refused with the folders' labels and paths (the row failed with that text, every index
// row kept), as the check before a delivery says; the studio's own selection goes with
// the files that are there.
TEST_F(Packaging, AWholeJobWaitsForEachOfItsFoldersAChosenSelectionGoesWithThoseThere) {
  const std::string job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "aa");
  const auto b = add_file(job, "Ayse_Can_2024/b.jpg", "bbb");
  const fs::path main = dir_ / "Ayse_Can_2024";
  const fs::path video = dir_ / "Video";
  {
    auto g = db().lock();
    vellano::wedding::repository::add_folder(g.conn(), job, video.string(), "Video diski", true);
  }
  const auto v = add_file(job, "Video/klip.mp4", "vvvv", -1, "video");
  EXPECT_FALSE(delivery::package_obstacle(db(), job).has_value());

  struct Row {
    const char* name;
    std::vector<fs::path> away;
    std::string text;
  };
  // One missing folder and several use different lead texts; several are joined by commas, with
  // the main folder first.
  const std::vector<Row> rows = {
      {"the second folder", {video}, fmt::format("{}: Video diski ({})", delivery::kFolderNotConnectedText, video.string())},
      {"both folders", {main, video},
       fmt::format("{}: Ana klasör ({}), Video diski ({})", delivery::kFoldersNotConnectedText, main.string(),
                   video.string())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Renaming makes the path vanish while its files survive, so the folder can be put back at the
    // end of the round.
    for (const auto& f : row.away) fs::rename(f, f.string() + ".tasindi");
    const auto obstacle = delivery::package_obstacle(db(), job);
    ASSERT_TRUE(obstacle.has_value());
    EXPECT_EQ(obstacle->cause, delivery::PackageObstacle::Cause::FolderNotConnected);
    EXPECT_EQ(obstacle->text, row.text);
    try {
      create(job);
      // ADD_FAILURE records the fault without leaving the test, so the folders are still renamed
      // back below.
      ADD_FAILURE() << "a whole delivery went without a folder";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), row.text);
      EXPECT_EQ(vellano::support::kind_of(e), vellano::support::ErrorKind::FilesMissing);
    }
    // Failed rows pile up over the rounds, so the check is that no row has another status.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE status <> 'failed'"), 0);
    {
      auto g = db().lock();
      // The highest rowid is the row of this round; the second round already has an older failed
      // row beside it.
      EXPECT_EQ(g->query_row("SELECT error_msg FROM deliveries ORDER BY rowid DESC LIMIT 1",
                             [](vellano::db::Statement& st) { return st.text(0); }),
                row.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), 3);
    for (const auto& f : row.away) fs::rename(f.string() + ".tasindi", f);
  }

  // A folder without a label is named by its path.
  {
    auto g = db().lock();
    g->execute("UPDATE wedding_folders SET label = NULL WHERE path = ?1", video.string());
  }
  fs::rename(video, video.string() + ".tasindi");
  EXPECT_EQ(delivery::package_obstacle(db(), job)->text,
            fmt::format("{}: {}", delivery::kFolderNotConnectedText, video.string()));
  // The studio chose the files from what the window showed: they go, without the folder
  // that is away.
  const auto chosen = create(job, std::vector<std::string>{a, b, v});
  EXPECT_EQ(chosen.status, "sent");
  // The file in the absent folder is left out of the count and of the stored selection, but its
  // index row stays.
  EXPECT_EQ(chosen.file_count, 2);
  EXPECT_EQ(chosen.selected_file_ids, nlohmann::json({a, b}).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), 3);

  // Every folder back: the whole job goes, all of it.
  fs::rename(video.string() + ".tasindi", video);
  EXPECT_FALSE(delivery::package_obstacle(db(), job).has_value());
  const auto whole = create(job);
  EXPECT_EQ(whole.status, "sent");
  EXPECT_EQ(whole.file_count, 3);
  std::string listing;
  // unzip -Z1 prints bare entry names, one to a line, so a search in the text is enough.
  EXPECT_EQ(run_command("unzip -Z1 '" + *whole.zip_path + "'", &listing), 0) << listing;
  for (const char* name : {"a.jpg", "b.jpg", "klip.mp4"}) EXPECT_NE(listing.find(name), std::string::npos) << listing;
}

TEST_F(Packaging, ZipHoldsUniqueUtf8NamesWithTheirMethods) {
  const std::string job = make_job();
  const std::string photo(4000, 'p');
  add_file(job, "Ayse_Can_2024/Gelin_Iğneada.JPG", photo);
  add_file(job, "Ayse_Can_2024/alt/gelin_iğneada.jpg", "ikinci");
  add_file(job, "Ayse_Can_2024/notlar.TXT", std::string(3000, 'n'));
  add_file(job, "Ayse_Can_2024/x/notlar.txt", "kopya");
  const auto d = create(job);
  ASSERT_EQ(d.packaging, "zip");
  std::string log;
  EXPECT_EQ(run_command("unzip -t -qq '" + *d.zip_path + "' 2>&1", &log), 0) << log;
  const auto e = zip_entries(*d.zip_path);
  ASSERT_EQ(e.size(), 4u);
  // Listing order is by file name in byte order.
  EXPECT_EQ(e[0][0], "Gelin_Iğneada.JPG");
  // ZIP method 0 is stored and 8 is deflated: the photo is kept as it is, the text file is
  // compressed.
  EXPECT_EQ(e[0][1], 0);
  // The number goes before the extension and the entry keeps its own spelling. In byte order G
  // comes before g, so the capital name is listed first and stays unnumbered.
  EXPECT_EQ(e[1][0], "gelin_iğneada (2).jpg");
  EXPECT_EQ(e[2][0], "notlar.TXT");
  // The .TXT ending in capitals is still recognised as text.
  EXPECT_EQ(e[2][1], 8);
  EXPECT_EQ(e[3][0], "notlar (2).txt");
  // Names beyond ASCII carry the UTF-8 flag (ASCII names read the same either way).
  EXPECT_TRUE(e[0][2].get<bool>());
  EXPECT_TRUE(e[1][2].get<bool>());
  EXPECT_EQ(e[1][3], "ikinci");
  EXPECT_FALSE(fs::exists(*d.zip_path + ".part"));
}

TEST_F(Packaging, FileChangedWhilePackedFailsTheDelivery) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.jpg", std::string(10000, 'a'));
  add_file(job, "Ayse_Can_2024/b.jpg", std::string(10000, 'b'));
  const std::string victim = (dir_ / "Ayse_Can_2024/b.jpg").string();
  // Cuts b.jpg from 10000 bytes to 10 in the middle of the build, after the writer has taken its
  // size, so what is read no longer matches.
  vellano::support::zip::testing::set_after_size_hook([&](const std::string& p) {
    if (p == victim) fs::resize_file(p, 10);
  });
  const std::string err = create_error(job);
  EXPECT_NE(err.find(victim), std::string::npos) << err;
  const auto rows = all(job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  // The row holds a fixed lead followed by the very text the caller received.
  EXPECT_EQ(rows[0].error_msg, "ZIP oluşturulamadı: " + err);
  // A failed build must leave neither the finished name nor the ".part" behind.
  EXPECT_FALSE(fs::exists(delivery::zip_path_for(rows[0].id)));
  EXPECT_FALSE(fs::exists(delivery::zip_path_for(rows[0].id).string() + ".part"));
}

TEST_F(Packaging, BackgroundBuildFailureFailsASentDelivery) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.mov", std::string(1000, 'a'), kGiB);
  add_file(job, "Ayse_Can_2024/b.mov", std::string(1000, 'b'), kGiB);
  const std::string victim = (dir_ / "Ayse_Can_2024/b.mov").string();
  // Here the source grows, by the 5 bytes of "fazla". The temporary stream closes at the end of
  // the statement, so the bytes are written before the writer goes on.
  vellano::support::zip::testing::set_after_size_hook([&](const std::string& p) {
    if (p == victim) std::ofstream(p, std::ios::app) << "fazla";
  });
  // The hook has to be in place before this call, because the background build starts from it.
  const auto d = create(job);
  EXPECT_EQ(d.status, "sent");
  // The customer already has the link by now, so the failure can be told through the row alone,
  // which is read again until it changes.
  const auto done = settled(d.id, kGiB * 2);
  EXPECT_EQ(done.status, "failed");
  ASSERT_TRUE(done.error_msg);
  EXPECT_EQ(done.error_msg->rfind("ZIP oluşturulamadı: ", 0), 0u) << *done.error_msg;
  EXPECT_NE(done.error_msg->find(victim), std::string::npos);
  EXPECT_FALSE(delivery::zip_ready_for_customer(done));
}

TEST_F(Packaging, ReadinessSeesOnlyTheFinalName) {
  // The delivery is filled in by hand and not saved, so readiness is judged from these fields and
  // the disk.
  delivery::Delivery d;
  d.id = "6d1c1f9e-7a43-4b7e-9a55-1d2c3b4a5f60";
  d.status = "sent";
  d.packaging = "lazy_zip";
  d.zip_path = delivery::zip_path_for(d.id).string();
  fs::create_directories(delivery::deliveries_dir());
  vellano::testing::write_file(*d.zip_path + ".part", "PK half");
  EXPECT_FALSE(delivery::zip_ready_for_customer(d));
  // The content is no valid ZIP before or after; the rename alone turns the answer to true.
  fs::rename(*d.zip_path + ".part", *d.zip_path);
  EXPECT_TRUE(delivery::zip_ready_for_customer(d));
}

TEST(PackagingNames, SanitizeTable) {
  // "x.ZIP.zip" loses both endings but "x.zip.ZIP" just the last, which fits removing .zip first
  // and .ZIP after it; a mixed-case .Zip is part of the name. "_._a_._" loses its outer
  // underscores but keeps the dots that then come to the edge. A name with nothing left gets the
  // default. The literals around \x7f and \x85 are split because a hex escape would swallow the
  // letter after it.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-06-01_Ayşe_Can", "2024-06-01_Ayşe_Can.zip"},
      {"  a:b.ZIP ", "a_b.zip"},
      {"x.ZIP.zip", "x.zip"},
      {"x.zip.ZIP", "x.zip.zip"},
      {"x.Zip", "x.Zip.zip"},
      {"...", "dugun_fotograflari.zip"},
      {"", "dugun_fotograflari.zip"},
      {"..a/b\\c*d?e\"f<g>h|i..", "a_b_c_d_e_f_g_h_i.zip"},
      {"_._a_._", "._a_..zip"},
      {"__a__", "a.zip"},
      {"a\tb\x7f" "c\xc2\x85" "d", "a_b_c_d.zip"},
      {".zip.zip", "dugun_fotograflari.zip"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(delivery::sanitize_zip_filename(in), out) << in;
}

TEST(PackagingNames, EntryNamesTable) {
  // Only the file name is filled in, so the expected entry names depend on nothing else.
  auto files = [](std::vector<std::string> names) {
    std::vector<FileIndexEntry> out;
    for (auto& n : names) {
      FileIndexEntry e;
      e.filename = n;
      out.push_back(e);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // A number already in use is skipped: "a.jpg" after "A (2).JPG" becomes "a (3).jpg", and a real
  // "x (2).jpg" pushes the second "x.jpg" to 3. Names are cleaned before they are compared, so
  // "a/b.txt" and "a\b.txt" collide. İ lowers to i with a combining dot and so matches the second
  // spelling. The leading dot of ".profile" does not start an extension, so the number goes last.
  const std::pair<V, V> cases[] = {
      {{"a.jpg", "A.JPG", "a.jpg"}, {"a.jpg", "A (2).JPG", "a (3).jpg"}},
      {{"README", "readme"}, {"README", "readme (2)"}},
      {{"", ""}, {"dosya", "dosya (2)"}},
      {{"a/b.txt", "a\\b.txt", "c\nd.txt"}, {"a_b.txt", "a_b (2).txt", "c_d.txt"}},
      {{"İ.jpg", "i̇.jpg"}, {"İ.jpg", "i̇ (2).jpg"}},
      {{"x (2).jpg", "x.jpg", "x.jpg"}, {"x (2).jpg", "x.jpg", "x (3).jpg"}},
      {{".profile", ".profile"}, {".profile", ".profile (2)"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(delivery::entry_names(files(in)), out) << in[0];
}

TEST(PackagingNames, DeflateTable) {
  // The limit is 50 MiB, or 52428800 bytes: that size is stored, one byte less is deflated. The
  // extension is matched in any case, and "txt" without a dot has none.
  const std::tuple<const char*, std::uint64_t, bool> cases[] = {
      {"a.txt", 10u << 20, true},      {"a.TXT", 10u << 20, true},  {"a.txt", 60u << 20, false},
      {"a.jpg", 10u << 20, false},     {"a.json", 1, true},         {"a.HtMl", 1, true},
      {"a.txt", 52428800, false},      {"a.txt", 52428799, true},   {"txt", 1, false},
      {"a.docx", 1, false},
  };
  for (const auto& [name, size, deflate] : cases) EXPECT_EQ(delivery::deflate_entry(name, size), deflate) << name << size;
}

TEST_F(Packaging, ZipNameOfAJob) {
  // The lock is held to the end of the test because c is used throughout; the helper below works
  // on c and takes no lock itself.
  auto g = db().lock();
  auto& c = g.conn();
  // Varies just what the name is built from; the e-mail and phone are fixed fillers.
  auto job = [&](const char* date, const char* venue, std::optional<std::string> bride, std::optional<std::string> groom) {
    vellano::wedding::CreateWeddingInput in;
    in.date = date;
    in.venue = venue;
    in.bride_name = bride;
    in.groom_name = groom;
    in.email_primary = "a@b.c";
    in.phone_primary = "1";
    return vellano::wedding::repository::create_wedding(c, in).id;
  };
  EXPECT_EQ(delivery::download_filename_for_wedding(c, job("2024-06-01", "Hilton", "Ayşe", "Can")),
            "2024-06-01_Ayşe_Can.zip");
  EXPECT_EQ(delivery::download_filename_for_wedding(c, job("2024-06-01", "Hilton", std::nullopt, "Can")),
            "2024-06-01_Can.zip");
  // With neither name known, the venue takes their place after the date.
  EXPECT_EQ(delivery::download_filename_for_wedding(c, job("2024-06-01", "Hilton", std::nullopt, std::nullopt)),
            "2024-06-01_Hilton.zip");
  const auto folders = job("2024-06-01", "", std::nullopt, std::nullopt);
  vellano::wedding::repository::add_folder(c, folders, "/arsiv/kisa", "Otomatik keşif");
  // Without names and venue a folder may give the name, but neither "kisa" nor the label "Otomatik
  // keşif" is accepted, so the default is used.
  EXPECT_EQ(delivery::download_filename_for_wedding(c, folders), "dugun_fotograflari.zip");
  vellano::wedding::repository::add_folder(c, folders, "/arsiv/Düğün 2024 Haziran/", "Etiket");
  c.execute("UPDATE wedding_folders SET last_scan = '2024-07-01T00:00:00+00:00' WHERE path LIKE '%Haziran%'");
  // The last part of the path wins over the label "Etiket", with the closing slash dropped and no
  // date in front.
  EXPECT_EQ(delivery::download_filename_for_wedding(c, folders), "Düğün 2024 Haziran.zip");
  // The WHERE clause sees the old path, so the row still matches while its path is replaced. "k"
  // is not accepted as a name, which lets the label through.
  c.execute("UPDATE wedding_folders SET path = '/arsiv/k', last_scan = '2024-07-01T00:00:00+00:00' WHERE path LIKE '%Haziran%'");
  EXPECT_EQ(delivery::download_filename_for_wedding(c, folders), "Etiket.zip");
  // An unknown job gives the default name instead of an error.
  EXPECT_EQ(delivery::download_filename_for_wedding(c, "yok"), "dugun_fotograflari.zip");
}

TEST_F(Packaging, GalleryPickNeedsTheState) {
  // This slot has not been given a state, unlike the one the fixture's services hold.
  auto empty = vellano::state::make_app_state_slot();
  try {
    delivery::collect_gallery_files(empty, "w", {"a"});
    FAIL();
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), "Sistem hazır değil");
  }
  const std::string job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/b.jpg", "b");
  const auto b = add_file(job, "Ayse_Can_2024/a.jpg", "a");
  add_file(job, "Ayse_Can_2024/c.jpg", "c");
  // Note the crossed names: a is b.jpg and b is a.jpg. The repeated id is dropped, and the result
  // is ordered by file name, not by the order of picking.
  const auto picked = delivery::collect_gallery_files(services_->slot, job, {a, b, a});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].filename, "a.jpg");
  EXPECT_EQ(picked[1].filename, "b.jpg");
  // An empty pick yields no files; it does not stand for the whole job.
  EXPECT_TRUE(delivery::collect_gallery_files(services_->slot, job, {}).empty());
}


// Holds the first ZIP build that reaches one source file until opened, so a test can act
// while that build is writing; any later build passes. Shared with the hook, so a build
// still inside it outlives no gate.
class BuildGate {
 public:
  // Must be called before the build starts. It takes the place of any hook set earlier, since the
  // setter replaces the previous one.
  static std::shared_ptr<BuildGate> arm(const std::string& source) {
    auto gate = std::make_shared<BuildGate>();
    vellano::support::zip::testing::set_after_size_hook([gate, source](const std::string& p) {
      if (p != source) return;
      std::unique_lock<std::mutex> lock(gate->mu_);
      // entered_ is never cleared, so the hold works once and a second build of the same source
      // runs straight through.
      if (gate->entered_) return;
      gate->entered_ = true;
      gate->cv_.notify_all();
      // Waiting releases the mutex, which is what lets wait_entered() and open() take it while the
      // build is held.
      gate->cv_.wait(lock, [&] { return gate->open_; });
    });
    return gate;
  }
  // Gives up after 20 seconds and returns false, so a build that never starts fails the test
  // instead of hanging it.
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  // open_ stays true, so a second call changes nothing and a build that arrives after opening does
  // not wait.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both flags, which the building thread and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// directory_iterator gives no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The writer side of the ".part" rule: while the build runs a watcher of the folder sees
// only "{id}.zip.part"; the final name appears once, by the rename, when it is complete.
TEST_F(Packaging, BuildWritesOnlyThePartUntilTheRename) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.jpg", std::string(3000, 'a'));
  add_file(job, "Ayse_Can_2024/b.jpg", std::string(3000, 'b'));
  // The folder has to exist before it can be watched, and the watch has to be in place before the
  // build.
  fs::create_directories(delivery::deliveries_dir());
  // Non-blocking, so the read loop below ends when the queue is empty instead of waiting for
  // another event.
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // IN_CREATE and IN_CLOSE_WRITE would betray a final file written directly; IN_MOVED_TO is what a
  // rename into the name reports.
  ASSERT_GE(inotify_add_watch(in, delivery::deliveries_dir().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  std::vector<std::string> during;
  // b.jpg comes second in name order, so the snapshot falls in the middle of the build, with a.jpg
  // already handled.
  vellano::support::zip::testing::set_after_size_hook([&](const std::string& p) {
    if (p.ends_with("b.jpg")) during = folder_names(delivery::deliveries_dir());
  });
  const auto d = create(job);
  ASSERT_EQ(d.packaging, "zip");
  EXPECT_EQ(during, std::vector<std::string>{d.id + ".zip.part"});
  EXPECT_EQ(folder_names(delivery::deliveries_dir()), std::vector<std::string>{d.id + ".zip"});

  // Every event that names the final file is the rename.
  std::vector<std::pair<std::uint32_t, std::string>> events;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len > 0) events.emplace_back(ev->mask, std::string(ev->name));
      // Records vary in length: a fixed header followed by ev->len bytes of name, padded with
      // zeros. Stepping by the header alone would land inside the name.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  close(in);
  bool renamed = false;
  for (const auto& [mask, name] : events) {
    // Events for the ".part" are expected and passed over; the rule concerns the final name.
    if (name != d.id + ".zip") continue;
    EXPECT_TRUE(mask & IN_MOVED_TO) << "the final name was written directly (event " << mask << ")";
    renamed = renamed || (mask & IN_MOVED_TO);
  }
  EXPECT_TRUE(renamed);
  EXPECT_EQ(run_command("unzip -tq '" + delivery::zip_path_for(d.id).string() + "'"), 0);
}

// A rebuild, a refresh and the start-up pass started while the background build writes:
// none starts a second build, none fails the delivery, and the one ZIP is whole.
TEST_F(Packaging, SecondBuildWhileTheFirstRunsLeavesOneWholeZip) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.mov", std::string(200000, 'a'), kGiB);
  add_file(job, "Ayse_Can_2024/b.mov", std::string(200000, 'b'), kGiB);
  const auto gate = BuildGate::arm((dir_ / "Ayse_Can_2024/b.mov").string());
  // Opens the gate even when an ASSERT leaves the test early; otherwise the background build would
  // wait forever.
  struct Opener {
    std::shared_ptr<BuildGate> g;
    ~Opener() { g->open(); }
  } opener{gate};
  const auto d = create(job);
  ASSERT_EQ(d.packaging, "lazy_zip");
  // Without this wait the calls below could run before the build has begun, and the test would
  // prove nothing about overlap.
  ASSERT_TRUE(gate->wait_entered());
  const auto zip = delivery::zip_path_for(d.id);
  EXPECT_TRUE(delivery::BuildClaim::held(zip.string()));

  // True although no second build starts: the package is missing and its build is already under
  // way.
  EXPECT_TRUE(delivery::rebuild_missing_zip(state(), get(d.id)));
  delivery::refresh_delivery_link(state(), d.id, "https://musteri.example");
  delivery::startup_package_maintenance(state());
  EXPECT_EQ(get(d.id).status, "sent");
  // Start-up otherwise removes the ".part" of a lazy package, so its survival here shows that a
  // running build is left alone.
  EXPECT_EQ(folder_names(delivery::deliveries_dir()), std::vector<std::string>{d.id + ".zip.part"});

  gate->open();
  const auto done = settled(d.id, 2 * kGiB);
  EXPECT_EQ(done.status, "sent");
  EXPECT_FALSE(done.error_msg);
  EXPECT_EQ(folder_names(delivery::deliveries_dir()), std::vector<std::string>{d.id + ".zip"});
  EXPECT_EQ(done.zip_size, static_cast<std::int64_t>(fs::file_size(zip)));
  std::string out;
  EXPECT_EQ(run_command("unzip -t '" + zip.string() + "'", &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // The claim may be released a little after the row changes, so this waits instead of checking at
  // once.
  EXPECT_TRUE(wait_for([&] { return !delivery::BuildClaim::held(zip.string()); }));
  // With the package on disk, nothing is rebuilt.
  EXPECT_FALSE(delivery::rebuild_missing_zip(state(), get(d.id)));
}

TEST(BuildClaims, OnePerPathReleasedWithTheClaim) {
  // The folder need not exist: a claim concerns the path text and touches no file.
  auto first = delivery::BuildClaim::try_take("/tmp/x/a.zip");
  ASSERT_TRUE(first);
  EXPECT_FALSE(delivery::BuildClaim::try_take("/tmp/x/a.zip"));
  auto other = delivery::BuildClaim::try_take("/tmp/x/b.zip");
  EXPECT_TRUE(other);
  {
    auto moved = std::move(*first);
    // The claim now belongs to moved, so destroying the emptied original must not release the
    // path.
    first.reset();
    EXPECT_TRUE(delivery::BuildClaim::held("/tmp/x/a.zip"));
  }
  EXPECT_FALSE(delivery::BuildClaim::held("/tmp/x/a.zip"));
  // The path can be taken again once the owner has gone out of scope.
  EXPECT_TRUE(delivery::BuildClaim::try_take("/tmp/x/a.zip"));
}

class Cleanup : public vellano::testing::DeliveryFixture {
 protected:
  // Writes the row straight to the table, so a test can set a status and expiry that creation
  // would not give. A missing expires or path is stored as NULL.
  std::string row(const std::string& status, std::optional<std::string> expires, const std::string& packaging = "zip",
                  std::optional<std::string> path = std::nullopt) {
    const std::string id = vellano::support::new_uuid_v4();
    auto g = db().lock();
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, channel, status, created_at, link_expires_at, packaging, zip_path) "
        "VALUES (?1, ?2, 'email', ?3, '2024-01-01T00:00:00+00:00', ?4, ?5, ?6)",
        id, job_, status, expires, packaging, path);
    return id;
  }
  // A negative count gives a time in the future: days_ago(-3) is a link that is valid for three
  // more days.
  static std::string days_ago(int days) {
    const auto t = vellano::support::clock::now() - std::chrono::hours(24 * days);
    return vellano::db::format_iso(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(), 0);
  }
  // Two bytes are enough, because cleanup is expected to decide by name and row, not by content.
  fs::path put(const std::string& name) {
    const auto p = delivery::deliveries_dir() / name;
    vellano::testing::write_file(p, "PK");
    return p;
  }
  // The job must exist before row() refers to it, and the folder before put() writes into it.
  void SetUp() override {
    DeliveryFixture::SetUp();
    job_ = make_job();
    fs::create_directories(delivery::deliveries_dir());
  }
  std::string job_;
};

TEST_F(Cleanup, RemovesOnlyStalePackagesOfDeliveries) {
  const auto sent = row("sent", days_ago(-3));
  const auto expired29 = row("sent", days_ago(29));
  // With 29 days since expiry kept and 31 removed, the grace period after a link ends lies between
  // the two.
  const auto expired31 = row("sent", days_ago(31));
  const auto failed = row("failed", std::nullopt);
  const auto building = row("sent", days_ago(-3), "lazy_zip");
  const std::string orphan = "0f0e0d0c-0b0a-4909-8807-060504030201";
  // A direct delivery whose own file happens to carry a package's name.
  const auto direct_file = delivery::deliveries_dir() / (orphan + ".zip");
  const auto direct = row("failed", std::nullopt, "direct", direct_file.string());
  (void)direct;

  struct Case {
    fs::path path;
    bool kept_before_zip;
    bool kept_at_startup;
  };
  // Before a new ZIP, the ".part" of a sent lazy delivery or of an unknown id may belong to a
  // build in progress and stays; at start-up it goes. A finished ZIP without a delivery goes in
  // both modes, while names that are not an id plus .zip are left alone.
  const std::vector<Case> cases = {
      {put(sent + ".zip"), true, true},
      {put(expired29 + ".zip"), true, true},
      {put(expired31 + ".zip"), false, false},
      {put(failed + ".zip"), false, false},
      {put(failed + ".zip.part"), false, false},
      {put(building + ".zip.part"), true, false},
      {put("1f0e0d0c-0b0a-4909-8807-060504030201.zip"), false, false},
      {put("1f0e0d0c-0b0a-4909-8807-060504030201.zip.part"), true, false},
      {put(orphan + ".zip"), true, true},
      {put("baska.zip"), true, true},
      {put(sent + ".txt"), true, true},
  };
  // Carries the name of a failed delivery, yet survives because cleanup does not go into
  // subfolders.
  put("alt/" + failed + ".zip");
  delivery::cleanup_deliveries_folder(db(), delivery::CleanupMode::before_new_zip);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept_before_zip) << c.path;
  EXPECT_TRUE(fs::exists(delivery::deliveries_dir() / "alt" / (failed + ".zip")));
  delivery::cleanup_deliveries_folder(db(), delivery::CleanupMode::startup);
  for (const auto& c : cases) {
    // Files the first pass removed are skipped, as the second pass has nothing to say about them.
    if (c.kept_before_zip) {
      EXPECT_EQ(fs::exists(c.path), c.kept_at_startup) << c.path;
    }
  }
}

TEST_F(Cleanup, StartupRebuildsLostLazyPackages) {
  const auto a = add_file(job_, "Ayse_Can_2024/a.mov", "aaaa", kGiB);
  const auto b = add_file(job_, "Ayse_Can_2024/b.mov", "bbbb", kGiB);
  auto lazy = [&](const std::string& status, const std::string& expires, std::vector<std::string> ids,
                  const std::string& packaging = "lazy_zip") {
    // row() takes and releases the database lock itself, so it is called before the lock below is
    // taken.
    const std::string id = row(status, expires, packaging);
    auto g = db().lock();
    // zip_size is set to 5, a wrong value that a rebuild has to replace with the real size.
    g->execute("UPDATE deliveries SET zip_path = ?1, selected_file_ids = ?2, zip_size = 5 WHERE id = ?3",
               delivery::zip_path_for(id).string(), nlohmann::json(ids).dump(), id);
    return id;
  };
  // Four cases: a valid link without its file, an expired link, a selection with an id the index
  // does not know, and a plain zip.
  const auto lost = lazy("sent", days_ago(-5), {b, a});
  const auto expired = lazy("sent", days_ago(1), {a, b});
  const auto unlisted = lazy("sent", days_ago(-5), {a, "silinmis-dosya"});
  const auto zip_kind = lazy("sent", days_ago(-5), {a, b}, "zip");
  const auto stray = put(lost + ".zip.part");

  delivery::startup_package_maintenance(state());

  // The stray ".part" went; the rebuild wrote its own and renamed it.
  EXPECT_FALSE(fs::exists(stray));
  // No waiting here: the start-up pass returns after the rebuild is done.
  const auto rebuilt = get(lost);
  EXPECT_EQ(rebuilt.status, "sent");
  ASSERT_TRUE(fs::exists(delivery::zip_path_for(lost)));
  EXPECT_EQ(rebuilt.zip_size, static_cast<std::int64_t>(fs::file_size(delivery::zip_path_for(lost))));
  const auto e = zip_entries(delivery::zip_path_for(lost));
  ASSERT_EQ(e.size(), 2u);
  // The selection was stored as b, a, but the entries still come in name order.
  EXPECT_EQ(e[0][0], "a.mov");
  EXPECT_FALSE(fs::exists(delivery::zip_path_for(expired)));
  // One missing file fails the delivery; it is not rebuilt with the files that remain.
  EXPECT_EQ(get(unlisted).status, "failed");
  EXPECT_EQ(get(unlisted).error_msg->rfind("ZIP oluşturulamadı: ", 0), 0u);
  // Start-up rebuilds lost lazy packages and leaves a plain zip to the refresh tried below.
  EXPECT_FALSE(fs::exists(delivery::zip_path_for(zip_kind)));

  // A refresh of a ZIP delivery without its file rebuilds it in the background.
  EXPECT_TRUE(delivery::rebuild_missing_zip(state(), get(zip_kind)));
  EXPECT_TRUE(wait_for([&] { return fs::exists(delivery::zip_path_for(zip_kind)); }));
  // The package is back on disk, so there is nothing to start.
  EXPECT_FALSE(delivery::rebuild_missing_zip(state(), get(lost)));
}


// A delivery a stop left "processing" is finished once at start-up through creation's own
// packaging; it fails, with its reason, only when that cannot be done.
TEST_F(Cleanup, StartupFinishesDeliveriesLeftProcessing) {
  const auto a = add_file(job_, "Ayse_Can_2024/a.jpg", "aaaa");
  const auto b = add_file(job_, "Ayse_Can_2024/b.jpg", "bbbb");
  {
    auto g = db().lock();
    // With no caller to pass a base address at start-up, the links are built from this setting.
    vellano::settings::store::set_setting(g.conn(), "public_download_url", "https://eski.example/");
  }
  // Sets packaging back to NULL, as in a row whose packaging had not been decided yet.
  auto processing = [&](std::optional<std::vector<std::string>> ids, std::optional<std::string> session) {
    const std::string id = row("processing", std::nullopt);
    std::optional<std::string> selection;
    if (ids) selection = nlohmann::json(*ids).dump();
    auto g = db().lock();
    g->execute("UPDATE deliveries SET packaging = NULL, session_id = ?1, selected_file_ids = ?2 WHERE id = ?3",
               session, selection, id);
    return id;
  };
  const auto whole = processing(std::vector<std::string>{b, a}, std::string("konusma-1"));
  const auto single = processing(std::vector<std::string>{a}, std::nullopt);
  const auto unlisted = processing(std::vector<std::string>{a, "silinmis-dosya"}, std::nullopt);
  // Without a stored selection it cannot be known what was meant to be sent, so this one is
  // expected to fail, not to become the whole job.
  const auto no_selection = processing(std::nullopt, std::nullopt);

  delivery::startup_package_maintenance(state());

  const auto w = get(whole);
  EXPECT_EQ(w.status, "sent");
  EXPECT_EQ(w.packaging, "zip");
  EXPECT_EQ(w.file_count, 2);
  ASSERT_TRUE(w.link_url);
  EXPECT_EQ(w.link_url->rfind("https://eski.example/", 0), 0u) << *w.link_url;
  ASSERT_TRUE(w.zip_path);
  std::string out;
  EXPECT_EQ(run_command("unzip -t '" + *w.zip_path + "'", &out), 0) << out;
  EXPECT_EQ(get(single).status, "sent");
  EXPECT_EQ(get(single).packaging, "direct");
  for (const auto& id : {unlisted, no_selection}) {
    const auto f = get(id);
    EXPECT_EQ(f.status, "failed") << id;
    ASSERT_TRUE(f.error_msg) << id;
    EXPECT_EQ(f.error_msg->rfind("Paket yeniden hazırlanamadı: ", 0), 0u) << *f.error_msg;
  }
  // Finished by the program itself: the audit names the system.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delivery.send' AND actor = 'system'"), 2);
  // A second start finds nothing left to finish.
  delivery::startup_package_maintenance(state());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delivery.send'"), 2);
}

// Who sent it: the studio's own send is the photographer's, a conversation's the system's.
TEST_F(Packaging, AuditActorOfASend) {
  const std::string job = make_job();
  add_file(job, "Ayse_Can_2024/a.jpg", "aaaa");
  // The third argument, the session, decides the actor: empty for the studio's own send, set for a
  // conversation.
  delivery::create_delivery(state(), job, std::nullopt, "email", "https://musteri.example", std::nullopt);
  delivery::create_delivery(state(), job, std::string("s1"), "email", "https://musteri.example", std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delivery.send' AND actor = 'photographer'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delivery.send' AND actor = 'system'"), 1);
}

}  // namespace
