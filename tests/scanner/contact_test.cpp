// ctest-labels: media
#include "scanner/contact.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/media.h"
#include "db/database.h"
#include "scanner/contact_update.h"
#include "support/sys_error.h"
#include "support/temp_home.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace ai = vellano::scanner::auto_import;
namespace fs = std::filesystem;
namespace repo = vellano::wedding::repository;
using vellano::wedding::CreateWeddingInput;
using vellano::wedding::Wedding;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::write_file;
using Fields = std::map<std::string, std::string>;

// Brace construction gives std::string copies of the shared placeholder constants, so the case
// tables below can use them as field values and compare them with what the database returns.
const std::string kPlaceholderEmail{vellano::wedding::placeholders::kEmail};
const std::string kPlaceholderPhone{vellano::wedding::placeholders::kPhone};

// Flattens the parsed struct into a map so that one comparison covers all its fields. An optional
// without a value leaves no key, while a present empty string keeps its key with "", so a case can
// tell the two apart. A field that was filled by mistake shows up as an extra key.
Fields fields_of(const ai::ContactFile& c) {
  Fields out;
  auto put = [&](const char* k, const std::optional<std::string>& v) {
    if (v) out[k] = *v;
  };
  // These calls run in the order of the 14-element array form: email is element 0, bride 4, groom
  // 6, venue 8, date 9, time 10 and location 13. The map sorts its keys, so the order here does
  // not affect the comparison.
  put("email", c.email);
  put("phone", c.phone);
  put("email_primary", c.email_primary);
  put("phone_primary", c.phone_primary);
  put("bride", c.bride);
  put("bride_name", c.bride_name);
  put("groom", c.groom);
  put("groom_name", c.groom_name);
  put("venue", c.venue);
  put("date", c.date);
  put("time", c.time);
  put("project", c.project);
  put("client", c.client);
  put("location", c.location);
  return out;
}

// Keeps two outcomes apart: nullopt means the whole text was refused, and an empty map means it
// was accepted but held no usable field. A text with only the date "12.06.2024" gives the empty
// map, whereas a 13-element array gives nullopt.
std::optional<Fields> parsed(std::string_view text) {
  auto c = ai::parse_contact_file(text);
  if (!c) return std::nullopt;
  return fields_of(*c);
}

TEST(ContactFileParse, AcceptsAndRefuses) {
  struct Case {
    std::string label, text;
    std::optional<Fields> expected;
  };
  // Bad input is treated in two ways here. A string that is no valid date drops only that field,
  // but a wrong type in a known field, a repeated known key at the top level or trailing text
  // refuses the whole file. Repeats of unknown keys, or inside an unknown value, are tolerated. In
  // the UTF-8 case the letter e is written as \x65 because a hex escape takes in every hex digit
  // that follows, so a plain e would have become part of \xfe.
  const std::vector<Case> cases = {
      {"object", R"({"email": "ayse@example.com", "phone": "05321234567", "project": "Villa"})",
       Fields{{"email", "ayse@example.com"}, {"phone", "05321234567"}, {"project", "Villa"}}},
      {"null and unknown keys", R"({"email": null, "hall": {"x": [1, true]}, "client": "Ali"} )",
       Fields{{"client", "Ali"}}},
      {"values kept as written", R"({"venue": "  Grand Otel ", "time": ""})",
       Fields{{"venue", "  Grand Otel "}, {"time", ""}}},
      {"array of 14",
       R"(["e@x.com", null, null, null, "Ayşe", null, "Mehmet", null, "Hilton", "2024-06-12", "18:00", null, null, "İzmir"])",
       Fields{{"email", "e@x.com"}, {"bride", "Ayşe"}, {"groom", "Mehmet"}, {"venue", "Hilton"},
              {"date", "2024-06-12"}, {"time", "18:00"}, {"location", "İzmir"}}},
      {"a date that is no real day counts as absent", R"({"date": "2024-02-31", "venue": "V"})",
       Fields{{"venue", "V"}}},
      {"a date not written %Y-%m-%d counts as absent", R"({"date": "12.06.2024"})", Fields{}},
      {"array of 13", R"([null, null, null, null, null, null, null, null, null, null, null, null, null])",
       std::nullopt},
      {"numeric phone", R"({"email": "a@b.com", "phone": 5321234567})", std::nullopt},
      {"repeated key", R"({"email": "a@b.com", "email": "c@d.com"})", std::nullopt},
      {"repeated key among null values", R"({"venue": null, "venue": "V"})", std::nullopt},
      {"repeated unknown key", R"({"hall": 1, "email": "a@b.com", "hall": "x"})",
       Fields{{"email", "a@b.com"}}},
      {"known key repeated inside an unknown value", R"({"extra": {"email": 1, "email": 2}, "venue": "V"})",
       Fields{{"venue", "V"}}},
      {"trailing text", R"({"email": "a@b.com"} x)", std::nullopt},
      {"two values", R"({"email": "a@b.com"} {})", std::nullopt},
      {"not UTF-8", "{\"bride\": \"Ay\xfe\x65\"}", std::nullopt},
      {"boolean value", R"({"email": true})", std::nullopt},
      {"object value", R"({"venue": {"name": "Hilton"}})", std::nullopt},
      {"array value", R"({"venue": ["Hilton"]})", std::nullopt},
      {"string", R"("contact")", std::nullopt},
      {"malformed", R"({"email": "a@b.com",)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The label is printed on a mismatch because all cases share this one assertion, and the loop
  // goes on after a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.expected) << c.label;
  }
}

// Builds one folder per situation under a shared temporary directory. The names are tried in a
// fixed order, and a candidate that cannot be used gives way to the next one instead of ending the
// search.
TEST(ContactFileRead, FallsBackThroughTheNames) {
  auto dir = make_temp_dir("contact-read");
  auto folder = [&](const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
  };

  // Both files are valid here, so the answer shows which name has priority: contact.json wins over
  // iletisim.json.
  auto both = folder("both");
  write_file(both / "contact.json", R"({"email": "first@x.com"})");
  write_file(both / "iletisim.json", R"({"email": "second@x.com"})");
  EXPECT_EQ(ai::read_contact_file(both.string())->email, std::optional<std::string>("first@x.com"));

  // The repeated email key makes the parser refuse contact.json as a whole. The reader then takes
  // its answer from iletisim.json and keeps nothing from the refused file, not even the first
  // address.
  auto broken = folder("broken");
  write_file(broken / "contact.json", R"({"email": "first@x.com", "email": "again@x.com"})");
  write_file(broken / "iletisim.json", R"({"email": "second@x.com"})");
  EXPECT_EQ(ai::read_contact_file(broken.string())->email, std::optional<std::string>("second@x.com"));

  // A directory under the first name is passed over like an unusable file. With no iletisim.json
  // present, the search runs on to .ostrevane.json.
  auto dir_named = folder("dir-named");
  fs::create_directory(dir_named / "contact.json");
  write_file(dir_named / ".ostrevane.json", R"({"client": "Eski"})");
  EXPECT_EQ(ai::read_contact_file(dir_named.string())->client, std::optional<std::string>("Eski"));

  // A FIFO under the first name is passed over at once, not waited on for a writer.
  auto fifo = folder("fifo");
  ASSERT_EQ(::mkfifo((fifo / "contact.json").c_str(), 0600), 0);
  write_file(fifo / "iletisim.json", R"({"email": "fifo@x.com"})");
  // The promise is shared with the thread because that thread is detached and could outlive this
  // test if the read blocked. Shared ownership keeps the promise alive for whichever side finishes
  // last.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto got = answer->get_future();
  // The path is captured as its own string, so the thread refers to no local of the test.
  // Detaching matters for the failure case: joining a reader stuck on the FIFO would hang the test
  // program instead of reporting an error.
  std::thread([answer, path = fifo.string()] {
    auto c = ai::read_contact_file(path);
    answer->set_value(c ? c->email : std::nullopt);
  }).detach();
  // This has to be an ASSERT, since it leaves the test when the result is not ready. Going on to
  // get() would wait without a limit.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the reader waits on the FIFO";
  EXPECT_EQ(got.get(), std::optional<std::string>("fifo@x.com"));

  // Both files are refused, one as malformed JSON and the other as an array of 1 element instead
  // of 14. When the names run out, the result is empty rather than an exception, and a folder that
  // does not exist gives the same answer.
  auto nothing = folder("nothing");
  write_file(nothing / "contact.json", "{");
  write_file(nothing / "iletisim.json", R"([1])");
  EXPECT_FALSE(ai::read_contact_file(nothing.string()));
  EXPECT_FALSE(ai::read_contact_file((dir / "missing").string()));
}

// Pins the exact output: keys in alphabetical order, two-space indentation, null for unset values
// and no newline at the end. One stored name fills both bride and bride_name, and the primary
// e-mail and phone are likewise written under two keys each.
TEST(ContactFileWrite, GoldenBytes) {
  Wedding w;
  w.date = "2024-06-12";
  w.venue = "Grand \"Otel\" \\ Kat\n2\x01";
  w.bride_name = "Ayşe Işık";
  w.email_primary = "ayse@example.com";
  w.phone_primary = "+905321234567";
  const std::string expected =
      "{\n"
      "  \"bride\": \"Ayşe Işık\",\n"
      "  \"bride_name\": \"Ayşe Işık\",\n"
      "  \"date\": \"2024-06-12\",\n"
      "  \"email\": \"ayse@example.com\",\n"
      "  \"email_primary\": \"ayse@example.com\",\n"
      "  \"groom\": null,\n"
      "  \"groom_name\": null,\n"
      "  \"hall\": null,\n"
      "  \"phone\": \"+905321234567\",\n"
      "  \"phone_primary\": \"+905321234567\",\n"
      "  \"time\": null,\n"
      "  \"venue\": \"Grand \\\"Otel\\\" \\\\ Kat\\n2\\u0001\"\n"
      "}";
  EXPECT_EQ(ai::render_contact_file(w), expected);

  // What is written reads back as the same job values; "hall" is not read.
  w.hall = "Salon A";
  // Time and groom were null in the first rendering; setting them here lets the round trip cover
  // them with real values.
  w.time = "19:30";
  w.groom_name = "Mehmet";
  auto back = ai::parse_contact_file(ai::render_contact_file(w));
  // Stops the test if the rendered text is refused, because the lines below dereference the
  // result.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bride_name, w.bride_name);
  EXPECT_EQ(back->groom_name, w.groom_name);
  EXPECT_EQ(back->email_primary, std::optional<std::string>(w.email_primary));
  EXPECT_EQ(back->phone_primary, std::optional<std::string>(w.phone_primary));
  EXPECT_EQ(back->venue, std::optional<std::string>(w.venue));
  EXPECT_EQ(back->date, std::optional<std::string>(w.date));
  EXPECT_EQ(back->time, w.time);
}

// A database in a temporary folder with a helper to make jobs.
class ContactDb : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with its own database file and empty logs. The
  // helpers below lock the database only for their own call; tests that need a guard of their own
  // take it after the last helper call in that scope.
  void SetUp() override {
    dir_ = make_temp_dir("contact-db");
    db_ = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir_ / "v.db").string()));
  }

  // Creates the job through the repository and returns its id. Without a folder argument the job
  // has no folder, which the contact update cases rely on since they touch no files.
  std::string make_job(const std::string& email, const std::string& phone,
                       std::optional<std::string> folder = std::nullopt,
                       const std::string& date = "2024-06-12",
                       std::optional<std::string> email2 = std::nullopt,
                       std::optional<std::string> phone2 = std::nullopt) {
    CreateWeddingInput in;
    in.date = date;
    in.venue = "Hilton";
    in.bride_name = "Ayşe";
    in.email_primary = email;
    in.phone_primary = phone;
    in.email_secondary = std::move(email2);
    in.phone_secondary = std::move(phone2);
    in.folder_path = std::move(folder);
    auto g = db_->lock();
    return repo::create_wedding(g.conn(), in).id;
  }

  // Written as an upsert because the preset test calls it once per row on the same database, and a
  // plain INSERT would collide on the key from the second call on.
  void set_preset(const std::string& preset) {
    auto g = db_->lock();
    g->execute("INSERT INTO settings (key, value) VALUES ('workspace_preset', ?1) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               preset);
  }

  // The table name is joined into the SQL text because a bound parameter can stand for a value but
  // not for a table. Callers pass fixed names.
  std::int64_t count(const std::string& table) {
    auto g = db_->lock();
    return g->query_row("SELECT COUNT(*) FROM " + table, [](const auto& st) { return st.int64(0); });
  }

  // Reads the job afresh from the database, so assertions see what was stored and not what a test
  // passed in.
  Wedding job(const std::string& id) {
    auto g = db_->lock();
    return repo::get_wedding(g.conn(), id);
  }

  // Sorted because directory_iterator gives no fixed order. Names that start with a dot are listed
  // too, so a leftover temporary file would make the comparison fail.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  vellano::db::SharedDb db_;
};

TEST_F(ContactDb, WritesContactJsonAndLogs) {
  auto folder = dir_ / "2024_06_12 Hilton";
  fs::create_directories(folder);
  auto id = make_job("ayse@example.com", "05321234567", folder.string());

  auto res = vellano::commands::contact::write_contact_json_inner(*db_, id);
  EXPECT_EQ(res.path, (folder / "contact.json").string());
  EXPECT_EQ(res.folder_label, std::optional<std::string>("Ana klasör"));
  // The expected JSON is put together by hand, which fixes the key order as path, then
  // folder_label. The path goes in unescaped, so this holds only while the temporary path has no
  // character that JSON must escape.
  EXPECT_EQ(vellano::commands::contact::to_json(res).dump(),
            R"({"path":")" + res.path + R"(","folder_label":"Ana klasör"})");
  // Compares against the renderer run on the stored job, so the file must hold exactly the bytes
  // of render_contact_file; the golden test covers what those bytes are.
  EXPECT_EQ(read_file(folder / "contact.json"), ai::render_contact_file(job(id)));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"contact.json"});

  auto g = db_->lock();
  // No WHERE clause is needed, because creating a job adds no row to either log and the command
  // ran once. In SQL, joining with || gives NULL if one part is NULL, so an unset column would
  // also fail this check.
  EXPECT_EQ(g->query_row("SELECT event_type || '|' || message || '|' || wedding_id FROM activity_log",
                         [](const auto& st) { return st.text(0); }),
            "contact_json_saved|contact.json kaydedildi: Ana klasör|" + id);
  EXPECT_EQ(g->query_row("SELECT action || '|' || resource_id || '|' || details FROM audit_log",
                         [](const auto& st) { return st.text(0); }),
            "contact.export|" + res.path + "|Müşteri iletişim bilgileri klasöre yazıldı (contact.json)");
}

// Each preset writes its own file name, and the activity and audit texts name that file:
// what the studio reads in its history is the file it finds in the folder. The event type
// and the audit action stay the same under every preset.
TEST_F(ContactDb, EachPresetWritesItsOwnFileAndTheLogsNameIt) {
  struct Row {
    const char* preset;
    const char* file;
    bool labelled;  // the folder has a label; else the texts say "klasör"
  };
  // The last two rows set the matching rule. Whitespace around the preset is ignored, so "
  // generic\n" counts as generic, but letter case is not: "Generic" matches no known preset and
  // falls back to contact.json.
  const Row rows[] = {
      {"wedding", "contact.json", true},       {"photo", ".vellano.json", true},
      {"video", ".vellano.json", false},       {"architecture", ".vellano.json", true},
      {"real_estate", ".vellano.json", false}, {"generic", ".vellano.json", false},
      {" generic\n", ".vellano.json", true},   {"Generic", "contact.json", true},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.preset);
    set_preset(r.preset);
    // The counter gives each pass its own folder and e-mail address, so files and rows from
    // earlier presets cannot satisfy the checks of a later one.
    auto folder = dir_ / fmt::format("Villa Deniz {}", ++n);
    fs::create_directories(folder);
    auto id = make_job(fmt::format("musteri{}@example.com", n), "+905321234567", folder.string());
    if (!r.labelled) {
      // A new job's folder gets the label "Ana klasör", so the unlabelled case has to clear it
      // afterwards. The inner block releases the lock before the command below, which is handed
      // the same database mutex.
      auto g = db_->lock();
      g->execute("UPDATE wedding_folders SET label = NULL WHERE wedding_id = ?1", id);
    }
    auto res = vellano::commands::contact::write_contact_json_inner(*db_, id);
    EXPECT_EQ(res.path, (folder / r.file).string());
    EXPECT_EQ(entries(folder), std::vector<std::string>{r.file});
    // Reading through read_contact_file shows that the reader also looks for the file name each
    // preset writes, so an exported file can be picked up again.
    EXPECT_EQ(ai::read_contact_file(folder.string())->email,
              std::optional<std::string>(fmt::format("musteri{}@example.com", n)));

    const std::string where = r.labelled ? "Ana klasör" : "klasör";
    auto g = db_->lock();
    EXPECT_EQ(g->query_row("SELECT event_type || '|' || message FROM activity_log WHERE wedding_id = ?1",
                           [](const auto& st) { return st.text(0); }, id),
              fmt::format("contact_json_saved|{} kaydedildi: {}", r.file, where));
    EXPECT_EQ(g->query_row("SELECT action || '|' || resource_id || '|' || details FROM audit_log "
                           "WHERE wedding_id = ?1 AND action = 'contact.export'",
                           [](const auto& st) { return st.text(0); }, id),
              fmt::format("contact.export|{}|Müşteri iletişim bilgileri klasöre yazıldı ({})", res.path, r.file));
  }
}

TEST_F(ContactDb, ReplacesTheOldFileAndKeepsItWhenTheWriteFails) {
  auto folder = dir_ / "job";
  fs::create_directories(folder);
  auto id = make_job("a@example.com", "+905321234567", folder.string());
  write_file(folder / "contact.json", "old");
  vellano::commands::contact::write_contact_json_inner(*db_, id);
  EXPECT_EQ(read_file(folder / "contact.json"), ai::render_contact_file(job(id)));

  // A directory in the file's place cannot be replaced: the error carries the system's
  // text, no temporary file stays behind and nothing is logged.
  auto other = dir_ / "job2";
  // The directory is given a file inside so that the test can also tell that a failed write
  // neither removed nor emptied it.
  fs::create_directories(other / "contact.json");
  write_file(other / "contact.json" / "keep", "x");
  auto id2 = make_job("b@example.com", "+905321234567", other.string());
  // Taken after the first job's successful export, which has already logged. Comparing with this
  // baseline therefore isolates the failed write, where a check for zero would not work.
  const auto logs_before = count("activity_log") + count("audit_log");
  try {
    vellano::commands::contact::write_contact_json_inner(*db_, id2);
    // FAIL records the failure and returns from the test; it does not throw by default, so the
    // catch block below does not swallow it.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The system's own reason, in the process locale's language.
    EXPECT_EQ(std::string(e.what()), vellano::support::errno_text(EISDIR));
  }
  EXPECT_EQ(entries(other), std::vector<std::string>{"contact.json"});
  EXPECT_EQ(read_file(other / "contact.json" / "keep"), "x");
  EXPECT_EQ(count("activity_log") + count("audit_log"), logs_before);
}

TEST_F(ContactDb, NoReachableFolder) {
  auto gone = dir_ / "unplugged";
  // The folder must exist while the job is created, since that is when its accessible flag is set.
  // Removing it afterwards leaves a flag that no longer matches the disk.
  fs::create_directories(gone);
  auto flagged_on = make_job("a@example.com", "+905321234567", gone.string());
  fs::remove(gone);  // the flag still says accessible, the path is gone
  auto flagged_off = make_job("b@example.com", "+905321234567", (dir_ / "never").string());
  auto no_folder = make_job("c@example.com", "+905321234567");

  // Three different causes must end in the same message: a stale flag, a folder that was never
  // there, and a job with no folder at all.
  for (const auto& id : {flagged_on, flagged_off, no_folder}) {
    try {
      vellano::commands::contact::write_contact_json_inner(*db_, id);
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Erişilebilir düğün klasörü bulunamadı");
    }
  }
  EXPECT_EQ(count("activity_log"), 0);
  EXPECT_EQ(count("audit_log"), 0);
  // The export must not create a missing folder just to have a place to write.
  EXPECT_FALSE(fs::exists(dir_ / "never"));

  try {
    // An unknown job gives the database's own no-rows text and is not reported as a job without a
    // reachable folder.
    vellano::commands::contact::write_contact_json_inner(*db_, "no-such-job");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), vellano::db::kNoRowsText);
  }
}

// Each case creates a job, applies its steps in order and then compares all four stored contacts,
// so a change to a field the case is not about is caught as well.
TEST_F(ContactDb, ContactUpdates) {
  enum class Op { if_placeholder, on_verify };
  struct Step {
    Op op;
    std::optional<std::string> email, phone;
    std::string error;  // expected error text, empty for success
  };
  struct Contacts {
    std::string email, phone;
    // The nullopt defaults let a case leave out the second contacts, which then means that they
    // must still be empty at the end.
    std::optional<std::string> email2 = std::nullopt, phone2 = std::nullopt;
  };
  struct Case {
    std::string label;
    Contacts start;
    std::vector<Step> steps;
    Contacts expected;
  };
  const std::vector<Case> cases = {
      {"claimed address kept exactly",
       {kPlaceholderEmail, kPlaceholderPhone},
       {{Op::if_placeholder, " Ayse@Example.COM", std::nullopt, ""}},
       {" Ayse@Example.COM", kPlaceholderPhone}},
      {"verified address trimmed and lower-cased",
       {kPlaceholderEmail, kPlaceholderPhone},
       {{Op::on_verify, " Ayse@Example.COM ", std::nullopt, ""}},
       {"ayse@example.com", kPlaceholderPhone}},
      {"a second address set once, a third ignored",
       {"a@x.com", "+905551112233"},
       {{Op::on_verify, "B@x.com", std::nullopt, ""}, {Op::on_verify, "c@x.com", std::nullopt, ""}},
       {"a@x.com", "+905551112233", "b@x.com"}},
      {"the primary address in another case changes nothing",
       {"A@X.com", "+905551112233"},
       {{Op::on_verify, " a@x.COM", std::nullopt, ""}},
       {"A@X.com", "+905551112233"}},
      {"a real address is never replaced by the confirmation",
       {"a@x.com", kPlaceholderPhone},
       {{Op::if_placeholder, "b@x.com", std::nullopt, ""}},
       {"a@x.com", kPlaceholderPhone}},
      {"verified phone normalised into the placeholder",
       {kPlaceholderEmail, kPlaceholderPhone},
       {{Op::on_verify, std::nullopt, "0532 123 45 67", ""}},
       {kPlaceholderEmail, "+905321234567"}},
      {"a short phone fails after the e-mail is written",
       {kPlaceholderEmail, kPlaceholderPhone},
       {{Op::on_verify, "x@y.com", "12345", "Geçerli bir telefon numarası girin (ör. 05XX XXX XX XX)."}},
       {"x@y.com", kPlaceholderPhone}},
      {"a placeholder second phone is replaced",
       {"a@x.com", "+905551112233", std::nullopt, kPlaceholderPhone},
       {{Op::on_verify, std::nullopt, "0532 123 45 67", ""}},
       {"a@x.com", "+905551112233", std::nullopt, "+905321234567"}},
      {"a real second phone stays",
       {"a@x.com", "+905551112233", std::nullopt, "+905559998877"},
       {{Op::on_verify, std::nullopt, "05321234567", ""}},
       {"a@x.com", "+905551112233", std::nullopt, "+905559998877"}},
      {"the primary phone written another way changes nothing",
       {"a@x.com", "+905321234567"},
       {{Op::on_verify, std::nullopt, "0532 123 45 67", ""}},
       {"a@x.com", "+905321234567"}},
      {"a WhatsApp number as e-mail claim, its phone normalised",
       {kPlaceholderEmail, kPlaceholderPhone},
       {{Op::if_placeholder, "905321234567", "905321234567", ""}},
       {kPlaceholderEmail, "+905321234567"}},
      {"empty and blank claims are ignored",
       {kPlaceholderEmail, kPlaceholderPhone},
       {{Op::if_placeholder, "", "", ""}, {Op::on_verify, "  ", "   ", ""}},
       {kPlaceholderEmail, kPlaceholderPhone}},
  };
  for (const auto& c : cases) {
    auto id = make_job(c.start.email, c.start.phone, std::nullopt, "2024-06-12", c.start.email2,
                       c.start.phone2);
    for (const auto& s : c.steps) {
      // Starts empty for each step, so a step that expects success also fails on an unexpected
      // exception, with its text shown.
      std::string err;
      try {
        // The guard lives inside the try block, so the lock is released even when the update
        // throws and the later read of the job can take it.
        auto g = db_->lock();
        if (s.op == Op::if_placeholder) {
          ai::update_contact_if_placeholder(g.conn(), id, s.email.value_or(""), s.phone);
        } else {
          ai::save_customer_contact_on_verify(g.conn(), id, s.email, s.phone);
        }
      } catch (const std::exception& e) {
        err = e.what();
      }
      EXPECT_EQ(err, s.error) << c.label;
    }
    auto w = job(id);
    EXPECT_EQ(w.email_primary, c.expected.email) << c.label;
    EXPECT_EQ(w.phone_primary, c.expected.phone) << c.label;
    EXPECT_EQ(w.email_secondary, c.expected.email2) << c.label;
    EXPECT_EQ(w.phone_secondary, c.expected.phone2) << c.label;
  }

  auto g = db_->lock();
  // Both functions must report a missing job as NoRowsError instead of quietly updating nothing.
  EXPECT_THROW(ai::update_contact_if_placeholder(g.conn(), "no-such-job", "a@b.com", std::nullopt),
               vellano::db::NoRowsError);
  EXPECT_THROW(ai::save_customer_contact_on_verify(g.conn(), "no-such-job", "a@b.com", std::nullopt),
               vellano::db::NoRowsError);
}

}  // namespace
