#include "app/commands.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "commands/backup.h"
#include "commands/install.h"
#include "commands/logs.h"
#include "commands/media.h"
#include "commands/settings.h"
#include "commands/updates.h"
#include "commands/wedding.h"
#include "db/models.h"
#include "mail/settings.h"
#include "support/json.h"

namespace vellano::app {

namespace sj = support::json;
using nlohmann::ordered_json;
using db::models::to_json;
using db::models::to_json_list;

Args::Args(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

const nlohmann::json* Args::find(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Args::fail(const char* key, const std::string& reader_text) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_text));
}

const nlohmann::json& Args::required(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) fail(key, fmt::format("missing required key {}", key));
  return *v;
}

template <typename Fn>
auto Args::read(const char* key, const nlohmann::json& v, Fn&& fn) const -> decltype(fn(v)) {
  try {
    return fn(v);
  } catch (const std::exception& e) {
    fail(key, e.what());
  }
}

std::string Args::text(const char* key) const { return read(key, required(key), sj::read_string); }

std::optional<std::string> Args::opt_text(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_string);
}

std::optional<std::int64_t> Args::opt_i64(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_i64);
}

std::optional<std::vector<std::string>> Args::opt_text_list(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_string_list);
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

namespace {

constexpr std::string_view kNoLabel = "";

ordered_json nothing() { return ordered_json(nullptr); }

#ifdef VELLANO_TEST_BUILD
struct TestGate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
};

TestGate& test_gate() {
  static TestGate gate;
  return gate;
}

ordered_json run_test_long_command(const std::string& mode) {
  if (mode == "ok") return ordered_json("tamam");
  if (mode == "throw") {
    throw support::Error::wrap("Deneme işi başarısız oldu", support::Error("iç neden"));
  }
  if (mode == "unknown") throw 42;
  if (mode == "block") {
    TestGate& g = test_gate();
    std::unique_lock<std::mutex> lock(g.mu);
    ++g.started;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.open; });
    return ordered_json("serbest");
  }
  throw support::Error("bilinmeyen deneme kipi: " + mode);
}
#endif

std::vector<Command> build_table() {
  namespace wedding = vellano::commands::wedding;
  namespace settings = vellano::commands::settings;
  namespace scanner = vellano::commands::scanner;
  namespace contact = vellano::commands::contact;
  using CC = CommandContext;
  using A = Args;
  std::vector<Command> t = {
      // Jobs and their folders.
      {"get_wedding", CommandClass::Sync,
       [](CC& c, const A& a) { return to_json(wedding::get_wedding(*c.state.db, a.text("id"))); }, kNoLabel},
      {"list_weddings", CommandClass::Sync,
       [](CC& c, const A& a) {
         return to_json_list(wedding::list_weddings(*c.state.db, a.opt_text("statusFilter")));
       },
       kNoLabel},
      {"create_wedding", CommandClass::Sync,
       [](CC& c, const A& a) {
         auto input = a.record("input", db::models::create_wedding_input_from_json);
         return to_json(wedding::create_wedding(*c.state.db, input));
       },
       kNoLabel},
      {"update_wedding", CommandClass::Sync,
       [](CC& c, const A& a) {
         auto w = a.record("wedding", db::models::wedding_from_json);
         return to_json(wedding::update_wedding(*c.state.db, w));
       },
       kNoLabel},
      {"delete_wedding", CommandClass::Sync,
       [](CC& c, const A& a) {
         wedding::delete_wedding(*c.state.db, a.text("id"));
         return nothing();
       },
       kNoLabel},
      {"search_weddings", CommandClass::Sync,
       [](CC& c, const A& a) {
         auto date = a.opt_text("date");
         auto venue = a.opt_text("venue");
         auto names = a.opt_text("names");
         return to_json_list(wedding::search_weddings(*c.state.db, date, venue, names));
       },
       kNoLabel},
      {"add_wedding_folder", CommandClass::Sync,
       [](CC& c, const A& a) {
         auto wedding_id = a.text("weddingId");
         auto path = a.text("path");
         auto label = a.opt_text("label");
         return to_json(wedding::add_wedding_folder(*c.state.db, c.state.watch_sender, wedding_id, path, label));
       },
       kNoLabel},
      {"get_wedding_folders", CommandClass::Sync,
       [](CC& c, const A& a) {
         return to_json_list(wedding::get_wedding_folders(*c.state.db, a.text("weddingId")));
       },
       kNoLabel},
      {"remove_wedding_folder", CommandClass::Sync,
       [](CC& c, const A& a) {
         wedding::remove_wedding_folder(*c.state.db, a.text("folderId"));
         return nothing();
       },
       kNoLabel},

      // The media library: the file index, scans and the contact file.
      {"get_file_index", CommandClass::Sync,
       [](CC& c, const A& a) { return to_json_list(scanner::get_file_index(*c.state.db, a.text("weddingId"))); },
       kNoLabel},
      {"delete_file_index_entry", CommandClass::Sync,
       [](CC& c, const A& a) {
         scanner::delete_file_index_entry(*c.state.db, a.text("fileId"));
         return nothing();
       },
       kNoLabel},
      {"restore_file_index_entry", CommandClass::Sync,
       [](CC& c, const A& a) {
         auto file = a.record("file", db::models::file_index_entry_from_json);
         scanner::restore_file_index_entry(*c.state.db, file);
         return nothing();
       },
       kNoLabel},
      {"list_weddings_missing_contact", CommandClass::Sync,
       [](CC& c, const A&) { return to_json_list(contact::list_weddings_missing_contact(*c.state.db)); },
       kNoLabel},
      {"scan_wedding_folder", CommandClass::Long, nullptr, "Tarama iptal: {}",
       [](const A& a) -> LongWork {
         return [id = a.text("weddingId")](CC& c) { return to_json(scanner::scan_wedding_folder(*c.state.db, id)); };
       }},
      {"write_contact_json", CommandClass::Long, nullptr, "İşlem iptal: {}",
       [](const A& a) -> LongWork {
         return [id = a.text("weddingId")](CC& c) {
           return contact::to_json(contact::write_contact_json_inner(*c.state.db, id));
         };
       }},

      // Settings, onboarding and the profile picture.
      {"get_settings", CommandClass::Sync,
       [](CC& c, const A&) { return mail::smtp::to_json(settings::get_settings(c.state)); }, kNoLabel},
      {"save_settings", CommandClass::Sync,
       [](CC& c, const A& a) {
         auto s = a.record("settings", mail::smtp::app_settings_from_json);
         return settings::to_json(settings::save_settings(c.events, c.state, s));
       },
       kNoLabel},
      {"reset_onboarding", CommandClass::Sync,
       [](CC& c, const A&) {
         settings::reset_onboarding(c.state);
         return nothing();
       },
       kNoLabel},
      {"complete_onboarding", CommandClass::Sync,
       [](CC& c, const A&) {
         settings::complete_onboarding(c.state);
         return nothing();
       },
       kNoLabel},
      {"is_onboarding_complete", CommandClass::Sync,
       [](CC& c, const A&) { return ordered_json(settings::is_onboarding_complete(c.state)); }, kNoLabel},
      {"set_profile_image", CommandClass::Sync,
       [](CC& c, const A& a) { return ordered_json(settings::set_profile_image(c.state, a.text("sourcePath"))); },
       kNoLabel},
      {"clear_profile_image", CommandClass::Sync,
       [](CC& c, const A&) {
         settings::clear_profile_image(c.state);
         return nothing();
       },
       kNoLabel},
      {"test_smtp", CommandClass::Long, nullptr, "İşlem iptal: {}",
       [](const A&) -> LongWork { return [](CC& c) { return ordered_json(settings::test_smtp(c.state)); }; }},

      // Logs.
      {"list_activity", CommandClass::Sync,
       [](CC& c, const A& a) {
         return to_json_list(vellano::commands::activity::list_activity(*c.state.db, a.opt_i64("limit")));
       },
       kNoLabel},
      {"list_audit", CommandClass::Sync,
       [](CC& c, const A& a) {
         return to_json_list(vellano::commands::audit::list_audit(*c.state.db, a.opt_i64("limit")));
       },
       kNoLabel},
      {"export_backup_cmd", CommandClass::Sync,
       [](CC& c, const A& a) { return vellano::commands::backup::export_backup_cmd(c.state, a.text("destPath")); },
       kNoLabel},
      {"restore_backup_cmd", CommandClass::Sync,
       [](CC& c, const A& a) { return vellano::commands::backup::restore_backup_cmd(c.state, a.text("srcPath")); },
       kNoLabel},

      // The shell.
      {"get_app_version", CommandClass::Sync, [](CC&, const A&) { return ordered_json(VELLANO_VERSION); },
       kNoLabel},
      {"get_install_context", CommandClass::Sync,
       [](CC&, const A&) {
         namespace install = vellano::commands::install;
         return install::to_json(install::get_install_context());
       },
       kNoLabel},
      {"install_to_applications", CommandClass::Sync,
       [](CC& c, const A&) {
         namespace install = vellano::commands::install;
         install::install_to_applications(install::current_install_config(c.state), c.exit);
         return nothing();
       },
       kNoLabel},
      {"check_app_update_cmd", CommandClass::Long, nullptr, "Güncelleme kontrolü hatası: {}",
       [](const A&) -> LongWork { return [](CC& c) { return vellano::commands::updates::check_app_update_cmd(c.state); }; }},
      {"install_app_update_cmd", CommandClass::Long, nullptr, "Güncelleme hatası: {}",
       [](const A& a) -> LongWork {
         return [url = a.opt_text("downloadUrl")](CC& c) {
           return vellano::commands::updates::install_app_update_cmd(c.state, url, c.exit);
         };
       }},
  };
#ifdef VELLANO_TEST_BUILD
  t.push_back({"test_long_command", CommandClass::Long, nullptr, "İşlem iptal: {}", [](const A& a) -> LongWork {
                 return [mode = a.text("mode")](CC&) { return run_test_long_command(mode); };
               }});
#endif
  return t;
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const Command*> index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const Command& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {

void wait_blocked_test_commands(int count) {
  TestGate& g = test_gate();
  std::unique_lock<std::mutex> lock(g.mu);
  g.cv.wait(lock, [&] { return g.started >= count; });
}

void release_blocked_test_commands() {
  TestGate& g = test_gate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
}

void reset_blocked_test_commands() {
  TestGate& g = test_gate();
  std::lock_guard<std::mutex> lock(g.mu);
  g.open = false;
  g.started = 0;
}

}  // namespace testing
#endif

}  // namespace vellano::app
