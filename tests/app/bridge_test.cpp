// ctest-labels: bridge
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "activity/activity.h"
#include "app/bridge.h"
#include "app/commands.h"
#include "app/bridge_fixture.h"
#include "audit/audit.h"

namespace vellano::testing {
namespace {

using app::CommandClass;
using nlohmann::json;

struct Expected {
  const char* name;
  CommandClass cls;
};

const std::vector<Expected> kTable = {
    {"get_wedding", CommandClass::Sync},
    {"list_weddings", CommandClass::Sync},
    {"create_wedding", CommandClass::Sync},
    {"update_wedding", CommandClass::Sync},
    {"delete_wedding", CommandClass::Sync},
    {"search_weddings", CommandClass::Sync},
    {"add_wedding_folder", CommandClass::Sync},
    {"get_wedding_folders", CommandClass::Sync},
    {"remove_wedding_folder", CommandClass::Sync},
    {"get_file_index", CommandClass::Sync},
    {"delete_file_index_entry", CommandClass::Sync},
    {"restore_file_index_entry", CommandClass::Sync},
    {"list_weddings_missing_contact", CommandClass::Sync},
    {"scan_wedding_folder", CommandClass::Long},
    {"write_contact_json", CommandClass::Long},
    {"get_settings", CommandClass::Sync},
    {"save_settings", CommandClass::Sync},
    {"reset_onboarding", CommandClass::Sync},
    {"complete_onboarding", CommandClass::Sync},
    {"is_onboarding_complete", CommandClass::Sync},
    {"set_profile_image", CommandClass::Sync},
    {"clear_profile_image", CommandClass::Sync},
    {"test_smtp", CommandClass::Long},
    {"list_activity", CommandClass::Sync},
    {"list_audit", CommandClass::Sync},
    {"export_backup_cmd", CommandClass::Sync},
    {"restore_backup_cmd", CommandClass::Sync},
    {"get_app_version", CommandClass::Sync},
    {"get_install_context", CommandClass::Sync},
    {"install_to_applications", CommandClass::Sync},
    {"check_app_update_cmd", CommandClass::Long},
    {"install_app_update_cmd", CommandClass::Long},
    {"test_long_command", CommandClass::Long},
};

TEST(CommandTable, HoldsExactlyTheseCommandsWithTheirClass) {
  std::set<std::string> expected;
  for (const auto& e : kTable) {
    expected.insert(e.name);
    const app::Command* cmd = app::find_command(e.name);
    ASSERT_NE(cmd, nullptr) << e.name;
    EXPECT_EQ(cmd->cls, e.cls) << e.name;
    // A long command reads its arguments in `prepare`, a synchronous one in `run`.
    EXPECT_EQ(static_cast<bool>(cmd->prepare), e.cls == CommandClass::Long) << e.name;
    EXPECT_EQ(static_cast<bool>(cmd->run), e.cls == CommandClass::Sync) << e.name;
    EXPECT_GE(std::string(e.name).size(), 7u);
    EXPECT_LE(std::string(e.name).size(), 34u);
    if (cmd->cls == CommandClass::Long) {
      EXPECT_NE(cmd->failure_label.find("{}"), std::string_view::npos);
    }
  }
  std::set<std::string> actual;
  for (const auto& c : app::command_table()) EXPECT_TRUE(actual.insert(std::string(c.name)).second) << c.name;
  EXPECT_EQ(actual, expected);
}

class BridgeTest : public AppFixture {};

TEST_F(BridgeTest, NearMissNamesAreNotHandled) {
  for (const char* name : {"Get_Wedding", "GET_APP_VERSION", "get_app_versio", "get_app_versionn", "get-wedding",
                           "get_weddinG", "get_wedding ", " get_wedding", "", "list_wedding", "test_ai",
                           "export_backup"}) {
    bool called = false;
    EXPECT_FALSE(app::dispatch(*bridge, name, json::object(), [&](app::CommandReply) { called = true; })) << name;
    auto r = call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, app::unknown_command_text(name));
    EXPECT_FALSE(called) << name;
  }
}

TEST_F(BridgeTest, VersionNeedsNoArguments) {
  EXPECT_EQ(ok("get_app_version"), VELLANO_VERSION);
  EXPECT_EQ(ok("get_app_version", json(nullptr)), VELLANO_VERSION);
  EXPECT_EQ(ok("get_app_version", json{{"unused", 1}}), VELLANO_VERSION);
}

TEST_F(BridgeTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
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
  EXPECT_EQ(count_rows("weddings"), 0);
  EXPECT_EQ(count_rows("wedding_folders"), 0);
}

TEST_F(BridgeTest, SaveSettingsWithAMissingFieldWritesNothing) {
  auto settings = ok("get_settings");
  settings.erase("cloudflared_url");
  auto r = call("save_settings", json{{"settings", json::parse(settings.dump())}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid args `settings` for command `save_settings`: missing field `cloudflared_url`");
  EXPECT_EQ(count_rows("settings"), 0);
  EXPECT_TRUE(secrets->items().empty());
}

TEST_F(BridgeTest, LogLimitsAbsentNullAndGiven) {
  {
    auto g = db->lock();
    for (int i = 0; i < 105; ++i) activity::log_activity(g.conn(), std::nullopt, std::nullopt, "test", "satır");
    for (int i = 0; i < 205; ++i) audit::log_audit(g.conn(), "test.action", std::nullopt, std::nullopt, "ayrıntı");
  }
  EXPECT_EQ(ok("list_activity").size(), 100u);
  EXPECT_EQ(ok("list_activity", json{{"limit", nullptr}}).size(), 100u);
  EXPECT_EQ(ok("list_activity", json{{"limit", 3}}).size(), 3u);
  EXPECT_EQ(ok("list_activity", json{{"limit", 0}}).size(), 0u);
  EXPECT_EQ(ok("list_activity", json{{"limit", -1}}).size(), 105u);
  EXPECT_EQ(ok("list_audit").size(), 200u);
  EXPECT_EQ(ok("list_audit", json{{"limit", nullptr}}).size(), 200u);
  auto one = ok("list_audit", json{{"limit", 1}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["action"], "test.action");
}

TEST_F(BridgeTest, JobCommandsReachTheRegister) {
  json input = {{"date", "2025-06-14"}, {"venue", "Çırağan"}, {"bride_name", "Ayşe"}, {"groom_name", "Mehmet"},
                {"email_primary", "ayse@example.com"}, {"phone_primary", "+905551112233"}};
  auto created = ok("create_wedding", json{{"input", input}});
  const std::string id = created["id"];
  EXPECT_EQ(created["venue"], "Çırağan");
  EXPECT_EQ(ok("get_wedding", json{{"id", id}})["id"], id);
  EXPECT_EQ(ok("list_weddings").size(), 1u);
  EXPECT_EQ(ok("list_weddings", json{{"statusFilter", nullptr}}).size(), 1u);
  EXPECT_EQ(ok("list_weddings", json{{"statusFilter", "ready"}}).size(), 0u);

  auto folder = ok("add_wedding_folder", json{{"weddingId", id}, {"path", "/srv/foto/ayse"}});
  EXPECT_EQ(folder["label"], "Ana klasör");
  EXPECT_EQ(services->watch_receiver.try_recv(), std::optional<std::string>("/srv/foto/ayse"));
  auto folders = ok("get_wedding_folders", json{{"weddingId", id}});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(ok("remove_wedding_folder", json{{"folderId", folders[0]["id"]}}).is_null());
  EXPECT_EQ(ok("get_wedding_folders", json{{"weddingId", id}}).size(), 0u);

  auto found = ok("search_weddings", json{{"date", "2025-06-14"}, {"venue", "Çırağan"}, {"names", nullptr}});
  ASSERT_FALSE(found.empty());

  auto w = ok("get_wedding", json{{"id", id}});
  w["venue"] = "Feriye";
  EXPECT_EQ(ok("update_wedding", json{{"wedding", json::parse(w.dump())}})["venue"], "Feriye");

  EXPECT_TRUE(ok("delete_wedding", json{{"id", id}}).is_null());
  auto gone = call("get_wedding", json{{"id", id}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "Query returned no rows");
}

TEST_F(BridgeTest, DispatchNeverWaitsForTheCommand) {
  std::promise<app::CommandReply> reply;
  {
    // While this thread holds the database, a synchronous command cannot run; dispatch
    // must come back anyway.
    auto g = db->lock();
    EXPECT_TRUE(app::dispatch(*bridge, "is_onboarding_complete", json::object(),
                              [&](app::CommandReply r) { reply.set_value(std::move(r)); }));
  }
  auto r = reply.get_future().get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
}

TEST_F(BridgeTest, SynchronousCommandsRunInArrivalOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<bool> values;
  for (int i = 0; i < 40; ++i) {
    const char* name = i % 3 == 0 ? "complete_onboarding" : (i % 3 == 1 ? "is_onboarding_complete" : "reset_onboarding");
    ASSERT_TRUE(app::dispatch(*bridge, name, json::object(), [&, i](app::CommandReply r) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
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

TEST_F(BridgeTest, LongCommandAnswers) {
  EXPECT_EQ(ok("test_long_command", json{{"mode", "ok"}}), "tamam");

  auto thrown = call("test_long_command", json{{"mode", "throw"}});
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error, "Deneme işi başarısız oldu");

  auto unknown = call("test_long_command", json{{"mode", "unknown"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "İşlem iptal: bilinmeyen hata");

  // The pool still answers after failures.
  EXPECT_EQ(ok("test_long_command", json{{"mode", "ok"}}), "tamam");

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
  app::testing::reset_blocked_test_commands();
  app::Bridge one(state().clone_for_background(), sink, 1);
  std::promise<app::CommandReply> blocked;
  ASSERT_TRUE(app::dispatch(one, "test_long_command", json{{"mode", "block"}},
                            [&](app::CommandReply r) { blocked.set_value(std::move(r)); }));
  app::testing::wait_blocked_test_commands(1);
  std::optional<app::CommandReply> bad;
  const bool handled = app::dispatch(one, "test_long_command", json{{"mode", nullptr}},
                                     [&](app::CommandReply r) { bad = std::move(r); });
  const bool answered_at_once = bad.has_value();
  app::testing::release_blocked_test_commands();
  EXPECT_EQ(blocked.get_future().get().value, "serbest");
  app::testing::reset_blocked_test_commands();
  EXPECT_TRUE(handled);
  ASSERT_TRUE(answered_at_once);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->error, "invalid args `mode` for command `test_long_command`: invalid type: null, expected a string");
}

TEST_F(BridgeTest, LongCommandQueuedWhenThePoolStopsIsAnsweredWithItsLabel) {
  app::testing::reset_blocked_test_commands();
  app::Bridge one(state().clone_for_background(), sink, 1);
  std::promise<app::CommandReply> first, second;
  ASSERT_TRUE(app::dispatch(one, "test_long_command", json{{"mode", "block"}},
                            [&](app::CommandReply r) { first.set_value(std::move(r)); }));
  app::testing::wait_blocked_test_commands(1);
  ASSERT_TRUE(app::dispatch(one, "test_long_command", json{{"mode", "ok"}},
                            [&](app::CommandReply r) { second.set_value(std::move(r)); }));
  std::thread stopper([&] { one.pool().stop(); });
  auto dropped = second.get_future().get();
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.error, "İşlem iptal: iş havuzu durduruldu");
  app::testing::release_blocked_test_commands();
  stopper.join();
  auto finished = first.get_future().get();
  EXPECT_TRUE(finished.ok);
  EXPECT_EQ(finished.value, "serbest");
  app::testing::reset_blocked_test_commands();
}

TEST_F(BridgeTest, ReplyCallbackThatThrowsDoesNotStopTheBridge) {
  ASSERT_TRUE(app::dispatch(*bridge, "get_app_version", json::object(),
                            [](app::CommandReply) { throw std::runtime_error("pencere gitti"); }));
  ASSERT_TRUE(app::dispatch(*bridge, "test_long_command", json{{"mode", "ok"}},
                            [](app::CommandReply) { throw std::runtime_error("pencere gitti"); }));
  EXPECT_EQ(ok("get_app_version"), VELLANO_VERSION);
  EXPECT_EQ(ok("test_long_command", json{{"mode", "ok"}}), "tamam");
}

}  // namespace
}  // namespace vellano::testing
