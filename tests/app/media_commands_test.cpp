// ctest-labels: bridge
//
// The media library's commands through the bridge: a real job folder on disk, scanned,
// listed, a row removed and put back, the contact file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/bridge_fixture.h"
#include "app/commands.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the media commands through the bridge against real files in a temporary folder and a test
// database. The fixture makes a job over two files of known size; the tests then scan it, list,
// delete and restore its rows, and write its contact file. Others cover the jobs listed as lacking
// a contact, the failure labels in the command table and the exact texts for bad arguments. The
// file index is filled by the scan, so a test that needs rows must scan after creating the job.
class MediaCommands : public AppFixture {
 protected:
  // A job whose one folder holds a photo and a video.
  std::string job_with_files() {
    folder = make_temp_dir("job");
    // The sizes differ and are known, so the scan's total can be checked exactly: 2048 + 4096 =
    // 6144 bytes.
    write_file(folder / "gelin.jpg", std::string(2048, 'j'));
    write_file(folder / "tören.mp4", std::string(4096, 'v'));
    auto created = ok("create_wedding", json{{"input",
                                              {{"date", "2025-06-14"},
                                               {"venue", "Çırağan"},
                                               {"bride_name", "Ayşe"},
                                               {"groom_name", "Mehmet"},
                                               {"email_primary", "ayse@example.com"},
                                               {"phone_primary", "+905551112233"},
                                               {"folder_path", folder.string()}}}});
    return created["id"];
  }

  // Set by job_with_files; empty in tests that don't call it.
  fs::path folder;
};

TEST_F(MediaCommands, ScanListDeleteAndRestoreARow) {
  const std::string id = job_with_files();
  auto scan = ok("scan_wedding_folder", json{{"weddingId", id}});
  EXPECT_EQ(scan["wedding_id"], id);
  EXPECT_EQ(scan["files_found"], 2);
  EXPECT_EQ(scan["total_bytes"], 2048 + 4096);

  auto files = ok("get_file_index", json{{"weddingId", id}});
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["filename"], "gelin.jpg");
  EXPECT_EQ(files[1]["filename"], "tören.mp4");

  // Keeps the full row before it is deleted, since the restore command is given the whole record
  // and not just an id. Going through text turns the answer into a plain json value that fits into
  // the arguments.
  const json removed = json::parse(files[0].dump());
  EXPECT_TRUE(ok("delete_file_index_entry", json{{"fileId", removed["id"]}}).is_null());
  EXPECT_EQ(ok("get_file_index", json{{"weddingId", id}}).size(), 1u);

  // Deleting the same id twice is an error and not a silent success, because the row is already
  // gone.
  auto again = call("delete_file_index_entry", json{{"fileId", removed["id"]}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "Dosya kaydı bulunamadı");

  EXPECT_TRUE(ok("restore_file_index_entry", json{{"file", removed}}).is_null());
  auto back = ok("get_file_index", json{{"weddingId", id}});
  ASSERT_EQ(back.size(), 2u);
  // The row returns under its old id and in its old place, ahead of the video, so a restore
  // doesn't create a new entry.
  EXPECT_EQ(back[0]["id"], removed["id"]);
  EXPECT_EQ(ok("get_wedding", json{{"id", id}})["status"], "ready");
}

TEST_F(MediaCommands, ContactFileIsWrittenIntoTheJobFolder) {
  const std::string id = job_with_files();
  auto r = ok("write_contact_json", json{{"weddingId", id}});
  ASSERT_TRUE(r.is_object()) << r.dump();
  const std::string path = r["path"];
  // The folder is resolved with canonical before comparing, because the temporary directory may be
  // reached through a symbolic link while the command answers with the resolved path.
  EXPECT_EQ(fs::path(path).parent_path(), fs::canonical(folder)) << path;
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_NE(read_file(path).find("ayse@example.com"), std::string::npos);
  EXPECT_EQ(r["folder_label"], "Ana klasör");
}

TEST_F(MediaCommands, ContactFileLogFailuresAreReportedAndTheCommandSucceeds) {
  const std::string id = job_with_files();
  {
    auto g = db->lock();
    // The triggers abort each insert into the two log tables, so only the logging fails while the
    // rest of the database keeps working.
    g->exec(
        "CREATE TRIGGER no_activity BEFORE INSERT ON activity_log BEGIN SELECT RAISE(ABORT, 'etkinlik kapalı'); END;"
        "CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'denetim kapalı'); END;");
  }
  ::testing::internal::CaptureStderr();
  auto r = call("write_contact_json", json{{"weddingId", id}});
  // Capture ends before the first ASSERT, which could otherwise leave the test early with standard
  // error still redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::is_regular_file(std::string(r.value["path"])));
  EXPECT_NE(err.find("Etkinlik kaydı yazılamadı (contact_json_saved): etkinlik kapalı\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Denetim kaydı yazılamadı (contact.export): denetim kapalı\n"), std::string::npos) << err;
  // No row got in, which shows the trigger really blocked the write and the success above didn't
  // depend on it.
  EXPECT_EQ(count_rows("activity_log"), 0);
}

TEST_F(MediaCommands, LongCommandErrorsAnswerWithTheOperationsTextAlone) {
  // This job is created without folder_path, so there is nowhere to write the contact file.
  auto no_folder = ok("create_wedding", json{{"input",
                                                {{"date", "2025-07-01"},
                                                 {"venue", "Feriye"},
                                                 {"email_primary", "ayse@example.com"},
                                                 {"phone_primary", "+905551112233"}}}});
  auto r = call("write_contact_json", json{{"weddingId", no_folder["id"]}});
  EXPECT_FALSE(r.ok);
  // Equality, not a search: the error must come without the command's own label, "İşlem iptal:
  // {}", around it.
  EXPECT_EQ(r.error, "Erişilebilir düğün klasörü bulunamadı");
}

TEST_F(MediaCommands, MissingContactListsPlaceholderAndAtlessAddresses) {
  // This job has a proper address and serves as the counterexample: three jobs exist, but only the
  // two made below may be listed.
  job_with_files();
  auto job = [&](const char* date, const char* email) {
    return ok("create_wedding", json{{"input",
                                      {{"date", date},
                                       {"venue", "Feriye"},
                                       {"email_primary", email},
                                       {"phone_primary", "+905551112233"}}}})["id"];
  };
  // An address without an @ is accepted when the job is created, yet counts as a missing contact,
  // just like the placeholder address.
  auto atless = job("2025-07-01", "ayse.example.com");
  auto placeholder = job("2025-08-01", "musteri-bekleniyor@vellano.invalid");
  auto missing = ok("list_weddings_missing_contact", json(nullptr));
  ASSERT_EQ(missing.size(), 2u) << missing.dump();
  // Newest date first.
  EXPECT_EQ(missing[0]["id"], placeholder);
  EXPECT_EQ(missing[1]["id"], atless);
}

// Uses no fixture, since it only looks up rows of the command table and runs nothing.
TEST(MediaCommandRows, LongCommandsCarryTheirOwnFailureLabel) {
  const app::Command* scan = app::find_command("scan_wedding_folder");
  const app::Command* contact = app::find_command("write_contact_json");
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(contact, nullptr);
  // The label is a pattern, returned with its {} still unfilled.
  EXPECT_EQ(scan->label(), "Tarama iptal: {}");
  EXPECT_EQ(contact->label(), "İşlem iptal: {}");
}

TEST_F(MediaCommands, ArgumentErrors) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The cases keep apart a key that is absent, a value of the wrong type and an object lacking a
  // field. A null counts as present with the wrong type: {"weddingId": null} gives "invalid type:
  // null", while {} gives "missing required key". An unrelated key, as in {"id": "w"}, doesn't
  // stand in for the required one.
  const Case cases[] = {
      {"get_file_index", "{}", "invalid args `weddingId` for command `get_file_index`: missing required key weddingId"},
      {"delete_file_index_entry", R"({"fileId": 7})",
       "invalid args `fileId` for command `delete_file_index_entry`: invalid type: integer `7`, expected a string"},
      {"restore_file_index_entry", R"({"file": {}})",
       "invalid args `file` for command `restore_file_index_entry`: missing field `id`"},
      {"restore_file_index_entry", "{}",
       "invalid args `file` for command `restore_file_index_entry`: missing required key file"},
      {"scan_wedding_folder", R"({"id": "w"})",
       "invalid args `weddingId` for command `scan_wedding_folder`: missing required key weddingId"},
      {"write_contact_json", R"({"weddingId": null})",
       "invalid args `weddingId` for command `write_contact_json`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Uses call and not ok, because a refusal is the expected outcome here.
    auto r = call(c.command, json::parse(c.args));
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.error, c.error) << c.command << " " << c.args;
  }
  // The refused restores must not have left a partial row behind.
  EXPECT_EQ(count_rows("file_index"), 0);
}

}  // namespace
}  // namespace vellano::testing
