// ctest-labels: bridge
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "activity/activity.h"
#include "app/bridge.h"
#include "app/commands.h"
#include "app/bridge_fixture.h"
#include "audit/audit.h"
#include "branding/installation.h"
#include "commands/testing.h"
#include "support/temp_home.h"

namespace vellano::testing {
namespace {

using app::CommandClass;
using nlohmann::json;

// The program's whole command set: each name with its class, given by its failure label
// (long commands) or none (synchronous commands). The joined table is checked against
// it; commands of areas not built yet are simply absent from the table.
struct KnownCommand {
  // Compared exactly with the name in the joined table, so a command renamed there fails until
  // this copy follows.
  const char* name;
  const char* label;  // nullptr: synchronous
};

// A hand-kept copy, deliberately apart from the table it checks. The first test pins its size to
// 79 and its labelled rows to 26, so adding a command or changing its class means updating those
// numbers as well.
const KnownCommand kCommandSet[] = {
    {"get_wedding", nullptr},
    {"list_weddings", nullptr},
    {"create_wedding", nullptr},
    {"update_wedding", nullptr},
    {"delete_wedding", nullptr},
    {"search_weddings", nullptr},
    {"add_wedding_folder", nullptr},
    {"get_wedding_folders", nullptr},
    {"remove_wedding_folder", nullptr},
    {"get_settings", nullptr},
    {"save_settings", nullptr},
    {"reset_onboarding", nullptr},
    {"complete_onboarding", nullptr},
    {"is_onboarding_complete", nullptr},
    {"set_profile_image", nullptr},
    {"clear_profile_image", nullptr},
    {"test_ai", "İşlem iptal: {}"},
    {"test_imap", "İşlem iptal: {}"},
    {"test_smtp", "İşlem iptal: {}"},
    {"list_activity", nullptr},
    {"list_audit", nullptr},
    {"export_backup_cmd", nullptr},
    {"restore_backup_cmd", nullptr},
    {"get_app_version", nullptr},
    {"get_installation_id", "Kurulum kimliği okunamadı: {}"},
    {"get_install_context", nullptr},
    {"install_to_applications", nullptr},
    {"check_app_update_cmd", "Güncelleme kontrolü hatası: {}"},
    {"install_app_update_cmd", "Güncelleme hatası: {}"},
    {"get_file_index", nullptr},
    {"get_disk_status", nullptr},
    {"add_watched_root", nullptr},
    {"list_watched_roots", nullptr},
    {"remove_watched_root", nullptr},
    {"delete_file_index_entry", nullptr},
    {"purge_detached_projects", nullptr},
    {"restore_file_index_entry", nullptr},
    {"list_weddings_missing_contact", nullptr},
    {"scan_all_folders", "Tarama iptal: {}"},
    {"discover_weddings_from_folders", "Keşif iptal: {}"},
    {"scan_wedding_folder", "Tarama iptal: {}"},
    {"bulk_scan_weddings", "İşlem iptal: {}"},
    {"write_contact_json", "İşlem iptal: {}"},
    {"list_deliveries", nullptr},
    // These two may wait for the tunnel or a rescan, so they run on the pool.
    {"get_gallery_link", "İşlem iptal: {}"},
    {"get_delivery_status", nullptr},
    {"get_delivery_preview", "İşlem iptal: {}"},
    {"create_delivery", "Teslimat iptal: {}"},
    {"send_test_delivery", "Teslimat iptal: {}"},
    {"resend_delivery_email", "İşlem iptal: {}"},
    {"refresh_delivery_link_cmd", "İşlem iptal: {}"},
    {"refresh_all_delivery_links_cmd", "İşlem iptal: {}"},
    // A start may download bore and probe programs, so it runs on the pool.
    {"start_tunnel", "İşlem iptal: {}"},
    {"get_tunnel_status", nullptr},
    {"get_tunnel_tools", nullptr},
    {"stop_tunnel", "Tünel durdurulamadı: {}"},
    {"list_sessions", nullptr},
    {"delete_message", nullptr},
    {"delete_session", nullptr},
    {"update_message", nullptr},
    {"get_dashboard_stats", nullptr},
    {"get_session_messages", nullptr},
    // Its e-mail may take a minute, so it runs on the pool.
    {"send_session_message", "İşlem iptal: {}"},
    {"configure_whatsapp", nullptr},
    {"get_whatsapp_status", nullptr},
    {"test_whatsapp_relay", "İşlem iptal: {}"},
    {"process_inbound_message", "İşlem iptal: {}"},
    {"list_assistant_threads_cmd", nullptr},
    {"create_assistant_thread_cmd", nullptr},
    {"delete_assistant_thread_cmd", nullptr},
    {"get_studio_assistant_history", nullptr},
    {"activate_assistant_thread_cmd", nullptr},
    {"clear_all_assistant_threads_cmd", nullptr},
    {"get_active_assistant_thread_id_cmd", nullptr},
    {"open_assistant_export_cmd", nullptr},
    {"open_assistant_pdf_cmd", nullptr},
    {"studio_assistant_chat", "Asistan işlemi tamamlanamadı: {}"},
    {"export_report_pdf", "İşlem iptal: {}"},
    {"export_report_excel", "İşlem iptal: {}"},
};

// The one test-build row, with the label of the ordinary long commands.
constexpr const char* kTestOnlyCommand = "test_long_command";

// The walk goes from the table to the known set: a row outside the set fails, and a row inside it
// must agree on class and label.
TEST(CommandTable, EveryRowIsAKnownCommandOnceWithItsClassAndLabel) {
  ASSERT_EQ(std::size(kCommandSet), 79u);
  std::map<std::string, const KnownCommand*> known;
  std::size_t long_count = 0;
  for (const auto& k : kCommandSet) {
    // emplace refuses a name it already holds, so a pair entered twice in the list above shows up
    // here.
    EXPECT_TRUE(known.emplace(k.name, &k).second) << k.name;
    if (k.label) ++long_count;
  }
  EXPECT_EQ(long_count, 26u);

  std::set<std::string> seen;
  for (const app::Command& cmd : app::command_table()) {
    const std::string name(cmd.name);
    EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    // The address is compared, not the content: the lookup must return this very row and not an
    // equal copy of it.
    EXPECT_EQ(app::find_command(cmd.name), &cmd) << name;
    // The declared keys are distinct.
    std::set<std::string_view> key_names;
    for (const auto& k : cmd.keys) key_names.insert(k.name);
    EXPECT_EQ(key_names.size(), cmd.keys.size()) << name;
    // The test-build row is not in kCommandSet. It is checked here and skipped, because the lookup
    // below would report it as foreign.
    if (name == kTestOnlyCommand) {
      EXPECT_EQ(cmd.cls(), CommandClass::Long);
      EXPECT_EQ(cmd.label(), "İşlem iptal: {}");
      continue;
    }
    auto it = known.find(name);
    // ASSERT and not EXPECT, because the iterator is dereferenced right after.
    ASSERT_NE(it, known.end()) << "not a command of the program: " << name;
    if (it->second->label) {
      EXPECT_EQ(cmd.cls(), CommandClass::Long) << name;
      EXPECT_EQ(cmd.label(), it->second->label) << name;
    } else {
      EXPECT_EQ(cmd.cls(), CommandClass::Sync) << name;
      // A synchronous row carries an empty label, where kCommandSet has nullptr for the same
      // thing.
      EXPECT_EQ(cmd.label(), "") << name;
    }
  }
  // Without this, a table that lacks the test row would pass, since its branch in the loop would
  // simply not run.
  EXPECT_TRUE(seen.count(kTestOnlyCommand));
}

// The test above accepts a table that lacks known commands. This one names rows that have to
// exist, and for two of them it pins the keys as well.
TEST(CommandTable, TheMediaLibraryRowsArePresent) {
  for (const char* name : {"get_disk_status", "add_watched_root", "list_watched_roots", "remove_watched_root",
                           "purge_detached_projects", "scan_all_folders", "discover_weddings_from_folders",
                           "bulk_scan_weddings", "get_file_index", "scan_wedding_folder"}) {
    EXPECT_NE(app::find_command(name), nullptr) << name;
  }
  using commands::Kind;
  // The whole key list is compared, so an added key or a changed kind or presence fails too.
  EXPECT_EQ(app::find_command("add_watched_root")->keys,
            commands::CommandKeys{commands::key("path", Kind::Text, commands::Required)});
  EXPECT_EQ(app::find_command("remove_watched_root")->keys,
            commands::CommandKeys{commands::key("id", Kind::Text, commands::Required)});
}

// Builds small lists by hand and joins them, so the rules of the join are tested apart from the
// program's real commands.
TEST(CommandTable, JoinRefusesADuplicateNameAndABadLabel) {
  // A synchronous row with no keys and no effect; only its name matters to the join.
  auto row = [](std::string_view name) {
    return commands::sync(name, {}, [](commands::CommandContext&, const commands::Args&) { return commands::nothing(); });
  };
  // The name is fixed and the label varies. A long command has two stages: the outer function
  // takes the arguments and returns the work, which later runs with a context.
  auto long_row = [](std::string_view label) {
    return commands::long_running("long_row_x", label, {}, [](const commands::Args&) -> commands::LongWork {
      return [](commands::CommandContext&) { return commands::nothing(); };
    });
  };
  // The good case first: one row in the first list and two in the second give a joined table of 3.
  std::vector<app::CommandList> ok_lists;
  ok_lists.push_back({});
  ok_lists.back().push_back(row("first_row"));
  ok_lists.push_back({});
  ok_lists.back().push_back(row("second_row"));
  ok_lists.back().push_back(long_row("İşlem iptal: {}"));
  EXPECT_EQ(app::join_command_lists(std::move(ok_lists)).size(), 3u);

  struct Case {
    std::vector<std::string_view> names;  // one list each
    std::string_view label;               // a long row is added when not empty
    const char* error;
  };
  // The repeated name sits in two separate lists, so the check must span lists. "short" has 5
  // characters, under the lower bound of 7. The labels break the rule in four ways: no
  // placeholder, two of them, an indexed {0} beside a plain {}, and a {} with a format inside.
  const Case cases[] = {
      {{"same_name", "same_name"}, "", "Komut tablosunda `same_name` iki kez var"},
      {{"short", "other_row"}, "", "Komut adı 7 ile 34 karakter arasında olmalı: `short`"},
      {{"row_one"}, "İşlem iptal", "`long_row_x` komutunun hata etiketi tek bir {} içermeli: \"İşlem iptal\""},
      {{"row_one"}, "{} ve {}", "`long_row_x` komutunun hata etiketi tek bir {} içermeli: \"{} ve {}\""},
      {{"row_one"}, "İşlem {0} iptal: {}", "`long_row_x` komutunun hata etiketi tek bir {} içermeli: \"İşlem {0} iptal: {}\""},
      {{"row_one"}, "İşlem iptal: {:x}", "`long_row_x` komutunun hata etiketi tek bir {} içermeli: \"İşlem iptal: {:x}\""},
  };
  for (const auto& c : cases) {
    std::vector<app::CommandList> lists;
    for (auto n : c.names) {
      lists.push_back({});
      lists.back().push_back(row(n));
    }
    // The long row joins the last list made above; the cases give at least one name, so back() has
    // a list to return.
    if (!c.label.empty()) lists.back().push_back(long_row(c.label));
    try {
      app::join_command_lists(std::move(lists));
      // Reached when the join accepted bad rows. ADD_FAILURE records the failure and goes on, so
      // the remaining cases still run.
      ADD_FAILURE() << "joined: " << c.error;
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Args checks each read against the keys the command declared, so a command that reads a key it
// forgot to declare is caught by its first test.
TEST(CommandTable, ReadingAnUndeclaredKeyFailsInTestBuilds) {
  const commands::CommandKeys keys = {"weddingId", "limit"};
  const json args = {{"weddingId", "w1"}, {"limit", 3}, {"id", "x"}};
  commands::Args a(args, "some_command", keys);
  EXPECT_EQ(a.text("weddingId"), "w1");
  EXPECT_EQ(a.opt_i64("limit"), std::optional<std::int64_t>(3));
  // `id` is present in the arguments but undeclared, `weddingid` differs from a declared key by
  // case alone, and `path` is in neither place. The three fail with the same text, so the
  // declaration decides and not the data.
  for (const char* key : {"id", "weddingid", "path"}) {
    try {
      (void)a.opt_text(key);
      ADD_FAILURE() << key;
    } catch (const support::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("`some_command` komutu bildirmediği `") + key + "` anahtarını okumaya çalıştı");
    }
  }
}

// A declared key read by a reader that does not fit its kind and presence fails the call
// in test builds, as an undeclared key does; a bare name accepts every reader.
TEST(CommandTable, ReadingADeclaredKeyByAnotherKindFailsInTestBuilds) {
  using commands::Kind;
  using commands::Optional;
  using commands::Required;
  // "loose" is given as a bare name, with neither kind nor presence, which is why both text
  // readers below may take it.
  const commands::CommandKeys keys = {
      commands::key("id", Kind::Text, Required),         commands::key("label", Kind::Text, Optional),
      commands::key("limit", Kind::Integer, Optional),   commands::key("fileIds", Kind::TextList, Optional),
      commands::key("input", Kind::Record, Required),    "loose",
  };
  const json args = {{"id", "w1"},          {"label", "L"},   {"limit", 3},
                     {"fileIds", {"a", "b"}}, {"input", json::object()}, {"loose", "x"}};
  commands::Args a(args, "some_command", keys);
  // It captures nothing, so the unary + at the calls can turn it into a plain function pointer.
  // For the empty object passed as `input` it returns 0.
  auto record = [](const nlohmann::json& v) { return v.size(); };

  // Each reader against each declaration: the fitting one reads the value.
  EXPECT_EQ(a.text("id"), "w1");
  EXPECT_EQ(a.opt_text("label"), std::optional<std::string>("L"));
  EXPECT_EQ(a.opt_i64("limit"), std::optional<std::int64_t>(3));
  EXPECT_EQ(a.opt_text_list("fileIds"), (std::optional<std::vector<std::string>>({"a", "b"})));
  EXPECT_EQ(a.record<std::size_t>("input", +record), 0u);
  EXPECT_EQ(a.text("loose"), "x");
  EXPECT_EQ(a.opt_text("loose"), std::optional<std::string>("x"));

  // The last two fields are the words of the Turkish message: "zorunlu" is required and "isteğe
  // bağlı" optional, while "metin" is text, "tam sayı" an integer, "metin listesi" a text list and
  // "kayıt" a record.
  struct Case {
    const char* key;
    std::function<void()> read;
    const char* declared;
    const char* asked;
  };
  // Some cases miss by presence alone, such as opt_text on the required text `id` or text on the
  // optional `label`. Others miss by kind, such as opt_text on the integer `limit`. The values
  // themselves fit their declarations, so the reader is the one thing wrong.
  const Case cases[] = {
      {"id", [&] { (void)a.opt_text("id"); }, "zorunlu metin", "isteğe bağlı metin"},
      {"id", [&] { (void)a.opt_i64("id"); }, "zorunlu metin", "isteğe bağlı tam sayı"},
      {"id", [&] { (void)a.record<std::size_t>("id", +record); }, "zorunlu metin", "zorunlu kayıt"},
      {"label", [&] { (void)a.text("label"); }, "isteğe bağlı metin", "zorunlu metin"},
      {"label", [&] { (void)a.opt_text_list("label"); }, "isteğe bağlı metin", "isteğe bağlı metin listesi"},
      {"limit", [&] { (void)a.opt_text("limit"); }, "isteğe bağlı tam sayı", "isteğe bağlı metin"},
      {"fileIds", [&] { (void)a.opt_text("fileIds"); }, "isteğe bağlı metin listesi", "isteğe bağlı metin"},
      {"input", [&] { (void)a.text("input"); }, "zorunlu kayıt", "zorunlu metin"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.key << " read as " << c.asked;
    } catch (const commands::ArgumentError& e) {
      // This handler stands before the one for support::Error so that a complaint about the value
      // is reported as such: the error must blame the reader, not the caller's arguments.
      ADD_FAILURE() << c.key << ": an argument error instead of the declaration's: " << e.what();
    } catch (const support::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("`some_command` komutu `") + c.key + "` anahtarını " + c.declared +
                                           " olarak bildirdi, " + c.asked + " olarak okumaya çalıştı");
    }
  }
}

// The listing the front end's contract test reads, from the program that prints it.
TEST(CommandTable, PrintedListingIsTheJoinedTable) {
  std::string out;
  // The listing comes from a separate program. If that fails, parsing its output would make no
  // sense, so the test stops and shows what was printed.
  ASSERT_EQ(run_command(std::string(VELLANO_BINARY_DIR) + "/tests/vellano_command_table", &out), 0) << out;
  const json printed = json::parse(out);
  ASSERT_TRUE(printed.is_object());
  // These two placeholder values travel with the command list, so the front end's copies can be
  // checked against the same output.
  EXPECT_EQ(printed["placeholder_email"], "musteri-bekleniyor@vellano.invalid");
  EXPECT_EQ(printed["placeholder_phone"], "+900000000000");
  const json& rows = printed["commands"];
  ASSERT_TRUE(rows.is_array());
  const auto& table = app::command_table();
  // Both sequences are indexed together below, so their sizes must agree first. Going by index
  // also makes the order of the rows part of the contract.
  ASSERT_EQ(rows.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = rows[i];
    const app::Command& cmd = table[i];
    EXPECT_EQ(row["name"], std::string(cmd.name));
    EXPECT_EQ(row["class"], cmd.cls() == CommandClass::Sync ? "sync" : "long");
    if (cmd.cls() == CommandClass::Long) {
      EXPECT_EQ(row["label"], std::string(cmd.label()));
    } else {
      // The empty label of a synchronous command is printed as null, not as an empty string.
      EXPECT_TRUE(row["label"].is_null()) << cmd.name;
    }
    ASSERT_EQ(row["keys"].size(), cmd.keys.size()) << cmd.name;
    for (std::size_t k = 0; k < cmd.keys.size(); ++k) {
      const auto& key = row["keys"][k];
      EXPECT_EQ(key["name"], std::string(cmd.keys[k].name)) << cmd.name;
      EXPECT_EQ(key["required"], cmd.keys[k].required()) << cmd.name;
      const std::string_view kind = commands::kind_name(cmd.keys[k].kind);
      // A key whose kind has no name is printed with a null kind, so a reader of the listing can
      // tell "not declared" from a real kind.
      if (kind.empty()) {
        EXPECT_TRUE(key["kind"].is_null()) << cmd.name;
      } else {
        EXPECT_EQ(key["kind"], std::string(kind)) << cmd.name;
      }
    }
  }
  // Rows as the front end sees them: kinds by their names, presence as a flag.
  auto row_of = [&](std::string_view name) {
    // Returns a copy of the keys of the first row with that name.
    for (const auto& row : rows) {
      if (row["name"] == name) return row["keys"];
    }
    // Null equals none of the arrays compared below, so an absent row fails its comparison instead
    // of passing unseen.
    return json();
  };
  EXPECT_EQ(row_of("add_wedding_folder"), json::parse(R"([
      {"name": "weddingId", "kind": "text", "required": true},
      {"name": "path", "kind": "text", "required": true},
      {"name": "label", "kind": "text", "required": false}])"));
  EXPECT_EQ(row_of("list_activity"), json::parse(R"([{"name": "limit", "kind": "integer", "required": false}])"));
  EXPECT_EQ(row_of("save_settings"), json::parse(R"([{"name": "settings", "kind": "record", "required": true}])"));
  // A command without keys has an empty array, not null.
  EXPECT_EQ(row_of("get_settings"), json::array());
  // The row is looked up first because the table may lack it. Index 3 pins fileIds as the fourth
  // key.
  if (app::find_command("create_delivery")) {
    EXPECT_EQ(row_of("create_delivery")[3], json::parse(R"({"name": "fileIds", "kind": "text_list", "required": false})"));
  }
}

// Gives the fixture a suite name of its own. Each test starts with a new database, secret store,
// sink and bridge from SetUp, so nothing carries over between them.
class BridgeTest : public AppFixture {};

// Lookup is exact. The names are wrong by case, by one letter too few or too many, by a hyphen, by
// a space at either end, or by a dropped ending, as "export_backup" is for "export_backup_cmd".
TEST_F(BridgeTest, NearMissNamesAreNotHandled) {
  for (const char* name : {"Get_Wedding", "GET_APP_VERSION", "get_app_versio", "get_app_versionn", "get-wedding",
                           "get_weddinG", "get_wedding ", " get_wedding", "", "list_wedding", "test_AI",
                           "export_backup"}) {
    bool called = false;
    // For an unknown name dispatch returns false and leaves the callback alone, so the caller has
    // to produce the answer itself.
    EXPECT_FALSE(app::dispatch(*bridge, name, json::object(), [&](app::CommandReply) { called = true; })) << name;
    // invoke does that: the same name comes back through call() as a failed reply with the text
    // for unknown commands.
    auto r = call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, app::unknown_command_text(name));
    EXPECT_FALSE(called) << name;
  }
}

// Every declared key is read by the reader of its kind before the command does any work:
// with the row's other keys holding fitting values and the key under test a value no
// reader takes (and, when required, nothing), the call must end in that key's argument
// error. A row with a bare name is left out (its kinds are not known), and so is a row
// with a record beside other keys (no fitting record value is made here).
TEST_F(BridgeTest, EveryDeclaredKeyIsReadByItsKindBeforeAnyWork) {
  using commands::Kind;
  // Gives the smallest value that the reader of a kind accepts. Record and Unknown end in the null
  // default, but the filter below skips the rows that would ask for one of them.
  auto fitting = [](Kind kind) -> json {
    switch (kind) {
      case Kind::Text:
        return "x";
      case Kind::Integer:
        return 1;
      case Kind::TextList:
        return json::array({"x"});
      default:
        return nullptr;
    }
  };
  std::size_t checked = 0;
  for (const app::Command& cmd : app::command_table()) {
    const auto& keys = cmd.keys;
    const bool bare = std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.kind == Kind::Unknown; });
    // A record is a problem only beside other keys, where it would need a fitting value while
    // another key is tested. A row whose single key is a record stays in, since it is only ever
    // given a bad value or none.
    const bool record_among_others =
        keys.size() > 1 && std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.kind == Kind::Record; });
    if (bare || record_among_others) continue;
    const std::string name(cmd.name);
    // One key is spoiled at a time. For `path` of add_wedding_folder, `weddingId` and `label` hold
    // "x", so an error can come from `path` alone.
    for (const commands::CommandKey& k : keys) {
      const std::string key(k.name);
      json others = json::object();
      for (const commands::CommandKey& o : keys) {
        if (o.name != k.name) others[std::string(o.name)] = fitting(o.kind);
      }
      const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";
      json args = others;
      // None of the kinds accepts a boolean, so one bad value serves them all.
      args[key] = true;
      auto r = call(name, args);
      EXPECT_FALSE(r.ok) << name << " " << key;
      // rfind from position 0 tests for a prefix. The rest of the message depends on the expected
      // kind and is left open here.
      EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << name << " " << key << ": " << r.error;
      // A required key is tried a second time by leaving it out, which must give the fixed
      // "missing" text and not a type error.
      if (k.required()) {
        r = call(name, others);
        EXPECT_EQ(r.error, prefix + "missing required key " + key) << name;
      }
      ++checked;
    }
  }
  // A floor under the number of keys tried. Otherwise a table whose rows were all filtered out
  // would pass without testing anything.
  EXPECT_GE(checked, 30u);
  // Had a command started its work before reading the bad key, a row could have been left in these
  // tables.
  EXPECT_EQ(count_rows("weddings"), 0);
  EXPECT_EQ(count_rows("settings"), 0);
}

TEST_F(BridgeTest, VersionNeedsNoArguments) {
  EXPECT_EQ(ok("get_app_version"), VELLANO_VERSION);
  // Null arguments count as no arguments, and in the next call a key the command does not know is
  // ignored.
  EXPECT_EQ(ok("get_app_version", json(nullptr)), VELLANO_VERSION);
  EXPECT_EQ(ok("get_app_version", json{{"unused", 1}}), VELLANO_VERSION);
}

// The identifier the vendor service knows this installation by: made on the first call,
// the same on every later one, and the same the AI client sends.
TEST_F(BridgeTest, InstallationIdIsMadeOnceAndKept) {
  const auto first = ok("get_installation_id");
  // get<std::string>() would throw on another type, so the test stops here first.
  ASSERT_TRUE(first.is_string());
  const std::string id = first.get<std::string>();
  // The text form of a UUID has groups of 8, 4, 4, 4 and 12 digits with four hyphens, 36
  // characters in all. The third group starts at index 8+1+4+1 = 14, and its first digit is the
  // version, here 4.
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_EQ(ok("get_installation_id"), first);
  EXPECT_EQ(id, branding::installation_id());
}

// The texts are compared whole, since they are all a caller gets to find out which argument was
// wrong.
TEST_F(BridgeTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    // Kept as JSON text and not as a value, so that large numbers go through the parser as they
    // would from a real caller.
    const char* args;
    const char* error;
  };
  // An absent key and null arguments both give "missing", while an explicit null is a type error.
  // 9223372036854775808 is one above the i64 maximum and still fits an unsigned integer, so its
  // value is refused. 18446744073709551616 is one above the unsigned maximum, so the parser makes
  // it a double and its type is refused. 2.5 is not rounded, and "5" is not read as a number.
  const Case cases[] = {
      {"get_wedding", "{}", "invalid args `id` for command `get_wedding`: missing required key id"},
      {"get_wedding", "null", "invalid args `id` for command `get_wedding`: missing required key id"},
      {"get_wedding", R"({"id": null})", "invalid args `id` for command `get_wedding`: invalid type: null, expected a string"},
      {"get_wedding", R"({"id": 5})", "invalid args `id` for command `get_wedding`: invalid type: integer `5`, expected a string"},
      {"list_activity", R"({"limit": "5"})",
       "invalid args `limit` for command `list_activity`: invalid type: string \"5\", expected i64"},
      {"list_activity", R"({"limit": 2.5})",
       "invalid args `limit` for command `list_activity`: invalid type: floating point `2.5`, expected i64"},
      {"list_audit", R"({"limit": 9223372036854775808})",
       "invalid args `limit` for command `list_audit`: invalid value: integer `9223372036854775808`, expected i64"},
      {"list_audit", R"({"limit": 18446744073709551616})",
       "invalid args `limit` for command `list_audit`: invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {"list_activity", R"({"limit": 1e19})",
       "invalid args `limit` for command `list_activity`: invalid type: floating point `1e19`, expected i64"},
      {"list_weddings", R"({"statusFilter": 3})",
       "invalid args `statusFilter` for command `list_weddings`: invalid type: integer `3`, expected a string"},
      {"add_wedding_folder", R"({"weddingId": "w"})",
       "invalid args `path` for command `add_wedding_folder`: missing required key path"},
      {"save_settings", "{}", "invalid args `settings` for command `save_settings`: missing required key settings"},
      {"save_settings", R"({"settings": null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct AppSettings"},
      {"create_wedding", R"({"input": {"venue": "Salon"}})",
       "invalid args `input` for command `create_wedding`: missing field `date`"},
      {"set_profile_image", R"({"sourcePath": ["a"]})",
       "invalid args `sourcePath` for command `set_profile_image`: invalid type: sequence, expected a string"},
      {"test_long_command", "{}", "invalid args `mode` for command `test_long_command`: missing required key mode"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, json::parse(c.args));
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.error, c.error) << c.command << " " << c.args;
  }
  // None of them changed anything.
  EXPECT_EQ(count_rows("settings"), 0);
  // This covers create_wedding as well, whose record was given but lacks `date`: it fails before a
  // row is inserted.
  EXPECT_EQ(count_rows("weddings"), 0);
  EXPECT_EQ(count_rows("wedding_folders"), 0);
}

TEST_F(BridgeTest, SaveSettingsWithAMissingFieldWritesNothing) {
  // Starts from the complete settings the program itself returns and takes out one field, so
  // nothing else can be the cause of the refusal.
  auto settings = ok("get_settings");
  settings.erase("cloudflared_url");
  // Going through text turns the ordered JSON of the reply into the plain JSON type that call()
  // takes.
  auto r = call("save_settings", json{{"settings", json::parse(settings.dump())}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid args `settings` for command `save_settings`: missing field `cloudflared_url`");
  // Zero rows also shows that reading the settings above stored no defaults.
  EXPECT_EQ(count_rows("settings"), 0);
  // The secret store is separate from the database, so it needs its own check that no part of the
  // save got through.
  EXPECT_TRUE(secrets->items().empty());
}

TEST_F(BridgeTest, LogLimitsAbsentNullAndGiven) {
  {
    // The block ends the lock before the first command. Commands run on another thread and need
    // the same database, so holding on to it would block them for good.
    auto g = db->lock();
    // Five rows more than the default limits of 100 and 200, so a reply cut by the default differs
    // from one that returns everything.
    for (int i = 0; i < 105; ++i) activity::log_activity(g.conn(), std::nullopt, std::nullopt, "test", "satır");
    for (int i = 0; i < 205; ++i) audit::log_audit(g.conn(), "test.action", std::nullopt, std::nullopt, "ayrıntı");
  }
  EXPECT_EQ(ok("list_activity").size(), 100u);
  // For an optional key null means the same as leaving it out, unlike for a required one.
  EXPECT_EQ(ok("list_activity", json{{"limit", nullptr}}).size(), 100u);
  EXPECT_EQ(ok("list_activity", json{{"limit", 3}}).size(), 3u);
  // Zero is taken as given and does not fall back to the default.
  EXPECT_EQ(ok("list_activity", json{{"limit", 0}}).size(), 0u);
  // A negative limit lifts the bound, as it does in an SQLite LIMIT clause: all 105 rows come
  // back.
  EXPECT_EQ(ok("list_activity", json{{"limit", -1}}).size(), 105u);
  EXPECT_EQ(ok("list_audit").size(), 200u);
  EXPECT_EQ(ok("list_audit", json{{"limit", nullptr}}).size(), 200u);
  auto one = ok("list_audit", json{{"limit", 1}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["action"], "test.action");
}

// Takes one wedding through its whole life by command name, so it tests the wiring from names and
// arguments to the register. The steps build on each other and cannot be reordered.
TEST_F(BridgeTest, JobCommandsReachTheRegister) {
  json input = {{"date", "2025-06-14"}, {"venue", "Çırağan"}, {"bride_name", "Ayşe"}, {"groom_name", "Mehmet"},
                {"email_primary", "ayse@example.com"}, {"phone_primary", "+905551112233"}};
  auto created = ok("create_wedding", json{{"input", input}});
  const std::string id = created["id"];
  EXPECT_EQ(created["venue"], "Çırağan");
  EXPECT_EQ(ok("get_wedding", json{{"id", id}})["id"], id);
  EXPECT_EQ(ok("list_weddings").size(), 1u);
  EXPECT_EQ(ok("list_weddings", json{{"statusFilter", nullptr}}).size(), 1u);
  // The new wedding is not "ready", so the filter must leave it out; the null filter above keeps
  // it.
  EXPECT_EQ(ok("list_weddings", json{{"statusFilter", "ready"}}).size(), 0u);

  const std::string photos = (make_temp_dir("foto") / "ayse").string();
  std::filesystem::create_directories(photos);
  auto folder = ok("add_wedding_folder", json{{"weddingId", id}, {"path", photos}});
  // No label was passed, so the command supplies its own default.
  EXPECT_EQ(folder["label"], "Ana klasör");
  // Adding a folder also hands its path to the watcher's queue. try_recv does not wait, so the
  // path must already be there when the reply arrives.
  EXPECT_EQ(services->watch_receiver.try_recv(), std::optional<std::string>(photos));
  auto folders = ok("get_wedding_folders", json{{"weddingId", id}});
  ASSERT_EQ(folders.size(), 1u);
  // The folder's id comes from the listing, and a command with nothing to return answers null.
  EXPECT_TRUE(ok("remove_wedding_folder", json{{"folderId", folders[0]["id"]}}).is_null());
  EXPECT_EQ(ok("get_wedding_folders", json{{"weddingId", id}}).size(), 0u);

  auto found = ok("search_weddings", json{{"date", "2025-06-14"}, {"venue", "Çırağan"}, {"names", nullptr}});
  ASSERT_FALSE(found.empty());

  auto w = ok("get_wedding", json{{"id", id}});
  // An update takes the whole record, so it is fetched, changed in one field and sent back
  // complete.
  w["venue"] = "Feriye";
  EXPECT_EQ(ok("update_wedding", json{{"wedding", json::parse(w.dump())}})["venue"], "Feriye");

  EXPECT_TRUE(ok("delete_wedding", json{{"id", id}}).is_null());
  auto gone = call("get_wedding", json{{"id", id}});
  EXPECT_FALSE(gone.ok);
  // A deleted wedding is reported with the database's own text for a query that found no row.
  EXPECT_EQ(gone.error, std::string(vellano::db::kNoRowsText));
}

TEST_F(BridgeTest, DispatchNeverWaitsForTheCommand) {
  // Declared outside the block because the callback fills it after the lock is gone.
  std::promise<app::CommandReply> reply;
  {
    // While this thread holds the database, a synchronous command cannot run; dispatch
    // must come back anyway.
    auto g = db->lock();
    EXPECT_TRUE(app::dispatch(*bridge, "is_onboarding_complete", json::object(),
                              [&](app::CommandReply r) { reply.set_value(std::move(r)); }));
  }
  // The wait comes after the block has released the database; inside it, this thread would wait
  // for a command that waits for this thread.
  auto r = reply.get_future().get();
  EXPECT_TRUE(r.ok);
  // False is the right answer for a new database, where nobody has completed the onboarding.
  EXPECT_EQ(r.value, false);
}

TEST_F(BridgeTest, SynchronousCommandsRunInArrivalOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<bool> values;
  for (int i = 0; i < 40; ++i) {
    // The commands repeat as complete, read, reset. The read at i = 4 follows the complete at 3
    // and must see true; if the reset at 2 or 5 slipped in between, it would see false.
    const char* name = i % 3 == 0 ? "complete_onboarding" : (i % 3 == 1 ? "is_onboarding_complete" : "reset_onboarding");
    // `i` is copied because it changes with the loop. The rest is taken by reference and must
    // outlive the callbacks, which the wait after the loop ensures.
    ASSERT_TRUE(app::dispatch(*bridge, name, json::object(), [&, i](app::CommandReply r) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      // Only the reads are kept, 13 of the 40: i = 1, 4 and so on up to 37.
      if (i % 3 == 1) values.push_back(r.value == true);
    }));
  }
  ok("get_app_version");  // arrives last, so every earlier reply is in
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
  // Each read follows a "complete" directly.
  for (bool v : values) EXPECT_TRUE(v);
}

// The `mode` argument of the test command picks how its work ends, so one command can show each
// way a long job may answer.
TEST_F(BridgeTest, LongCommandAnswers) {
  EXPECT_EQ(ok("test_long_command", json{{"mode", "ok"}}), "tamam");

  auto thrown = call("test_long_command", json{{"mode", "throw"}});
  EXPECT_FALSE(thrown.ok);
  // An error the work raises on purpose reaches the caller word for word, without the command's
  // label.
  EXPECT_EQ(thrown.error, "Deneme işi başarısız oldu");

  // A failure that is no error of the work is the job failing: the command's label with
  // the failure's own text.
  struct Failed {
    const char* mode;
    const char* error;
  };
  // The placeholder of the label "İşlem iptal: {}" takes the exception's own text. The first mode
  // has no such text to offer, so a fixed phrase stands in.
  const Failed failures[] = {
      {"unknown", "İşlem iptal: bilinmeyen hata"},
      {"bad_alloc", "İşlem iptal: std::bad_alloc"},
      {"json", "İşlem iptal: [json.exception.type_error.302] type must be string, but is number"},
  };
  for (const auto& f : failures) {
    auto r = call("test_long_command", json{{"mode", f.mode}});
    EXPECT_FALSE(r.ok) << f.mode;
    EXPECT_EQ(r.error, f.error) << f.mode;
  }

  // The pool still answers after failures.
  EXPECT_EQ(ok("test_long_command", json{{"mode", "ok"}}), "tamam");

  // From here on the pool takes no more jobs. A long command is still answered, with its label
  // around the pool's reason, so a caller is not left waiting.
  bridge->pool().stop();
  auto refused = call("test_long_command", json{{"mode", "ok"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "İşlem iptal: iş havuzu durduruldu");
  // Synchronous commands do not depend on the pool.
  EXPECT_EQ(ok("get_app_version"), VELLANO_VERSION);
}

TEST_F(BridgeTest, LongCommandArgumentErrorAnswersBeforeThePoolIsAsked) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"test_long_command", "{}", "invalid args `mode` for command `test_long_command`: missing required key mode"},
      {"test_long_command", R"({"mode": 5})",
       "invalid args `mode` for command `test_long_command`: invalid type: integer `5`, expected a string"},
      {"scan_wedding_folder", R"({"weddingId": null})",
       "invalid args `weddingId` for command `scan_wedding_folder`: invalid type: null, expected a string"},
      {"write_contact_json", "null",
       "invalid args `weddingId` for command `write_contact_json`: missing required key weddingId"},
  };
  // With the pool stopped first, any reply that names an argument proves that the arguments were
  // read before the job was offered to the pool.
  bridge->pool().stop();
  for (const auto& c : cases) {
    auto r = call(c.command, json::parse(c.args));
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.error, c.error) << c.command << " " << c.args;
  }
  // Good arguments still meet the stopped pool.
  EXPECT_EQ(call("test_long_command", json{{"mode", "ok"}}).error, "İşlem iptal: iş havuzu durduruldu");

  // With the only worker busy, the argument error is the answer before dispatch returns:
  // no job was queued behind the busy one.
  commands::testing::reset_blocked_test_commands();
  // A second bridge over the same state with a single worker, so that one blocked job is enough to
  // occupy the whole pool.
  app::Bridge one(state().clone_for_background(), sink, 1);
  std::promise<app::CommandReply> blocked;
  ASSERT_TRUE(app::dispatch(one, "test_long_command", json{{"mode", "block"}},
                            [&](app::CommandReply r) { blocked.set_value(std::move(r)); }));
  // Without this wait the next dispatch could come before the worker has picked up the blocking
  // job, and the pool would not yet be busy.
  commands::testing::wait_blocked_test_commands(1);
  std::optional<app::CommandReply> bad;
  const bool handled = app::dispatch(one, "test_long_command", json{{"mode", nullptr}},
                                     [&](app::CommandReply r) { bad = std::move(r); });
  // Noted before the release. Taken later, an answer that had waited behind the blocked job would
  // look like an immediate one.
  const bool answered_at_once = bad.has_value();
  // The release comes before the remaining checks, because an ASSERT that returned early would
  // leave the worker blocked while `one` is being destroyed.
  commands::testing::release_blocked_test_commands();
  EXPECT_EQ(blocked.get_future().get().value, "serbest");
  // The blocking state is shared by the whole test program, so it is cleared for the next test
  // that uses it.
  commands::testing::reset_blocked_test_commands();
  EXPECT_TRUE(handled);
  ASSERT_TRUE(answered_at_once);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->error, "invalid args `mode` for command `test_long_command`: invalid type: null, expected a string");
}

// Stopping treats two jobs differently: the one still in the queue is dropped with an answer,
// while the one already running is allowed to finish.
TEST_F(BridgeTest, LongCommandQueuedWhenThePoolStopsIsAnsweredWithItsLabel) {
  commands::testing::reset_blocked_test_commands();
  app::Bridge one(state().clone_for_background(), sink, 1);
  std::promise<app::CommandReply> first, second;
  ASSERT_TRUE(app::dispatch(one, "test_long_command", json{{"mode", "block"}},
                            [&](app::CommandReply r) { first.set_value(std::move(r)); }));
  commands::testing::wait_blocked_test_commands(1);
  // The only worker is held by the first job, so this one is accepted but has to stay in the
  // queue.
  ASSERT_TRUE(app::dispatch(one, "test_long_command", json{{"mode", "ok"}},
                            [&](app::CommandReply r) { second.set_value(std::move(r)); }));
  // Runs on its own thread because the release comes further down. If stop() waits for the running
  // job, calling it here would hang the test.
  std::thread stopper([&] { one.pool().stop(); });
  // The first job is still blocked at this point, so the dropped one must be answered without
  // waiting for it.
  auto dropped = second.get_future().get();
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.error, "İşlem iptal: iş havuzu durduruldu");
  commands::testing::release_blocked_test_commands();
  stopper.join();
  auto finished = first.get_future().get();
  // The job that was running ends normally with its own value, although the pool was told to stop
  // in the meantime.
  EXPECT_TRUE(finished.ok);
  EXPECT_EQ(finished.value, "serbest");
  commands::testing::reset_blocked_test_commands();
}

// The callback belongs to the caller and may throw, for instance when its window is gone. That
// must not bring down the thread that delivers the reply, so both command classes are tried.
TEST_F(BridgeTest, ReplyCallbackThatThrowsDoesNotStopTheBridge) {
  ASSERT_TRUE(app::dispatch(*bridge, "get_app_version", json::object(),
                            [](app::CommandReply) { throw std::runtime_error("pencere gitti"); }));
  ASSERT_TRUE(app::dispatch(*bridge, "test_long_command", json{{"mode", "ok"}},
                            [](app::CommandReply) { throw std::runtime_error("pencere gitti"); }));
  // Synchronous commands run in arrival order, so this reply shows that their thread outlived the
  // exception; the next line asks the same of the pool.
  EXPECT_EQ(ok("get_app_version"), VELLANO_VERSION);
  EXPECT_EQ(ok("test_long_command", json{{"mode", "ok"}}), "tamam");
}

}  // namespace
}  // namespace vellano::testing
