// ctest-labels: crash
//
// Crash safety: each durable operation of the core, run by the crash driver in a data
// folder of its own, is ended by SIGKILL at a crash point picked by a seed; the program's
// start-up then runs, and what a user or a customer sees must be whole: the database sound,
// no half-written package, backup, contact file or settings set, no temporary left.
//
// Each case first runs its operation to the end to count its crash points, then kills it
// VELLANO_CRASH_KILLS times (default 5) at steps drawn from VELLANO_CRASH_SEED (default:
// a fresh seed, printed with every failure). VELLANO_CRASH_KILLS=all kills it once at
// every step instead. After each kill the first start is itself killed at a drawn step
// (a start that passes fewer steps finishes), and a second start follows it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "branding/paths.h"
#include "crash/crash_case.h"
#include "db/connection.h"
#include "delivery/packaging.h"
#include "platform/secret_store.h"
#include "scanner/contact.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/temp_home.h"

extern char** environ;

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
namespace crash_case = vellano::testing::crash;

struct Outcome {
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;   // when it exited
  std::string output;   // standard output and error together
};

// The XDG variables the driver's data folder follows, all pointed into `home`.
std::vector<std::pair<std::string, fs::path>> home_variables(const fs::path& home) {
  return {{"HOME", home},
          {"XDG_DATA_HOME", home / ".local/share"},
          {"XDG_CONFIG_HOME", home / ".config"},
          {"XDG_CACHE_HOME", home / ".cache"},
          {"XDG_STATE_HOME", home / ".local/state"}};
}

// Points this process at `home` too, so that the suite reads the same data folder.
void enter_home(const fs::path& home) {
  for (const auto& [name, value] : home_variables(home)) ::setenv(name.c_str(), value.c_str(), 1);
}

Outcome run_driver(const fs::path& home, const std::string& op, std::uint64_t step) {
  std::vector<std::string> env;
  std::set<std::string> replaced;
  for (const auto& [name, value] : home_variables(home)) {
    env.push_back(name + "=" + value.string());
    replaced.insert(name);
  }
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!replaced.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string driver = VELLANO_CRASH_DRIVER;
  const std::string step_text = std::to_string(step);
  std::vector<char*> argv{const_cast<char*>(driver.c_str()), const_cast<char*>(op.c_str()),
                          const_cast<char*>(step_text.c_str()), nullptr};
  const fs::path log = home / ("driver-" + op + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  if (rc != 0) {
    out.output = "posix_spawn failed";
    return out;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  std::error_code ec;
  if (fs::exists(log, ec)) out.output = read_file(log);
  fs::remove(log, ec);
  return out;
}

std::uint64_t steps_of(const Outcome& o) {
  const auto at = o.output.rfind("steps ");
  return at == std::string::npos ? 0 : std::strtoull(o.output.c_str() + at + 6, nullptr, 10);
}

fs::path data_dir() { return branding::resolve_app_data_dir(); }

db::Connection open_db() { return db::Connection(branding::resolve_db_path().string(), SQLITE_OPEN_READWRITE); }

void expect_sound_database() {
  auto conn = open_db();
  EXPECT_EQ(conn.query_row("PRAGMA integrity_check", [](db::Statement& st) { return st.text(0); }), "ok");
}

// The program's temporaries, wherever they lie under the home.
std::vector<std::string> temporaries(const fs::path& home) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    const bool temp = (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos) ||
                      name.starts_with(".vellano-export-") || name.starts_with(".vellano-pre-restore-") ||
                      name == "restore_tmp" || name == "pending-temporaries" || name.ends_with(".part") ||
                      name.ends_with("-journal");
    if (temp) found.push_back(fs::relative(it->path(), home).string());
  }
  return found;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// True when unzip reads every entry back with its checksum; the names listed in *names.
bool whole_zip(const fs::path& zip, std::string* listing = nullptr) {
  std::string out;
  if (run_command("unzip -tq " + quoted(zip) + " 2>&1", &out) != 0) return false;
  if (listing) run_command("unzip -Z1 " + quoted(zip) + " 2>&1", listing);
  return true;
}

std::int64_t count(const std::string& sql) {
  auto conn = open_db();
  return conn.query_row(sql, [](db::Statement& st) { return st.int64(0); });
}

// A database file on its own (a safety copy, a backup's entry): sound, with its jobs.
void expect_whole_database_file(const fs::path& file, std::int64_t jobs) {
  SCOPED_TRACE(file.string());
  db::Connection conn(file.string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(conn.query_row("PRAGMA integrity_check", [](db::Statement& st) { return st.text(0); }), "ok");
  EXPECT_EQ(conn.query_row("SELECT COUNT(*) FROM weddings", [](db::Statement& st) { return st.int64(0); }), jobs);
}

// The settings as the program reads them, and the store's items of other generations.
struct LoadedSettings {
  settings::AppSettings settings;
  std::vector<std::string> stale_items;
};

LoadedSettings load_settings_now() {
  platform::secret_store::set_data_folder(data_dir());
  LoadedSettings out;
  {
    db::Connection conn(branding::resolve_db_path().string(), SQLITE_OPEN_READWRITE);
    out.settings = settings::load_settings(conn);
    const auto gen = settings::store::secrets_generation(conn);
    for (const auto& item : platform::secret_store::instance()->keys()) {
      const auto parsed = settings::store::parse_secret_item_key(item);
      if (!parsed || parsed->second != gen) out.stale_items.push_back(item);
    }
  }
  platform::secret_store::set_data_folder(temp_home() / "unused-data");
  return out;
}

std::vector<std::string> plain_fields(const settings::AppSettings& x) {
  return {x.smtp_host, x.smtp_user, x.imap_host, x.imap_user, x.photographer_name, x.photographer_email};
}

std::vector<std::string> secret_fields(const settings::AppSettings& x) {
  return {x.smtp_password, x.imap_password, x.gemini_api_key, x.relay_api_key};
}

// The plain fields, and which set the secrets come from (the secrets themselves are not
// printed).
std::string describe(const settings::AppSettings& s) {
  std::string secrets = "a set of none";
  for (int n = 0; n < 3; ++n) {
    if (secret_fields(s) == secret_fields(crash_case::settings_set(n))) secrets = "set " + std::to_string(n);
  }
  return s.smtp_user + " / " + s.smtp_host + " / " + s.photographer_name + "; secrets of " + secrets;
}

// --- What each operation leaves -------------------------------------------------------
//
// Each check runs twice: right after the kill (`restarted` false: only what the user or a
// customer could see then, since the program's server is up again before its start-up
// maintenance ends) and after the restart (true: everything).

void check_package(const fs::path&, bool restarted) {
  // A package under its final name is whole at every moment.
  std::error_code ec;
  for (fs::directory_iterator it(delivery::deliveries_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".zip") continue;
    EXPECT_TRUE(whole_zip(it->path())) << "a broken package under its final name: " << it->path().filename();
  }
  if (!restarted) return;
  auto conn = open_db();
  auto st = conn.prepare("SELECT id, status, packaging FROM deliveries");
  while (st.step()) {
    const std::string id = st.text(0);
    const std::string status = st.text(1);
    const fs::path zip = delivery::zip_path_for(id);
    SCOPED_TRACE("teslimat " + id + " (" + status + ", " + st.text(2) + ")");
    EXPECT_NE(status, "processing") << "a delivery a kill left unfinished was not taken up at start-up";
    std::error_code ec;
    if (fs::exists(zip, ec)) {
      std::string names;
      EXPECT_TRUE(whole_zip(zip, &names)) << "a broken package lies where the customer downloads it";
      EXPECT_EQ(names, "kare_1.jpg\nkare_2.jpg\nkare_3.jpg\n");
    } else {
      EXPECT_NE(status, "sent") << "a sent delivery has no package";
    }
  }
}

void check_export(const fs::path&, bool) {
  const auto p = crash_case::paths();
  ASSERT_TRUE(fs::exists(p.backup_dest)) << "the older backup is gone";
  if (read_file(p.backup_dest) == read_file(p.backup_kept)) return;
  std::string names;
  ASSERT_TRUE(whole_zip(p.backup_dest, &names)) << "a broken backup replaced the older one";
  EXPECT_EQ(names, "vellano.db\nmanifest.json\n");
  const fs::path entry = make_temp_dir("yedek-ici") / "vellano.db";
  ASSERT_EQ(run_command("unzip -p " + quoted(p.backup_dest) + " vellano.db > " + quoted(entry)), 0);
  expect_whole_database_file(entry, 2);
}

void check_report(const fs::path&, bool) {
  const auto p = crash_case::paths();
  ASSERT_TRUE(fs::exists(p.report_dest)) << "the older report is gone";
  if (read_file(p.report_dest) == read_file(p.report_kept)) return;
  EXPECT_TRUE(whole_zip(p.report_dest)) << "a broken workbook replaced the older one";
}

void check_restore(const fs::path&, bool restarted) {
  if (!restarted) return;
  // Either the state before (both jobs) or the restored one (the first job alone).
  const auto jobs = count("SELECT COUNT(*) FROM weddings");
  EXPECT_TRUE(jobs == 1 || jobs == 2) << jobs << " jobs";
  // A finished safety copy is the way back from a wrong restore: it holds the state before.
  std::error_code ec;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".pre-restore-") != std::string::npos && name.ends_with(".bak")) {
      expect_whole_database_file(it->path(), 2);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), 3);
  // Secrets are not in a backup: those in use stay in use, with the backup's settings
  // rows or the earlier ones.
  const auto loaded = load_settings_now();
  const auto& s = loaded.settings;
  EXPECT_EQ(secret_fields(s), secret_fields(crash_case::settings_set(1))) << describe(s);
  const auto plain = plain_fields(s);
  const auto backup_plain = plain_fields(crash_case::settings_set(0));
  const auto live_plain = plain_fields(crash_case::settings_set(1));
  EXPECT_EQ(plain, jobs == 1 ? backup_plain : live_plain) << describe(s);
  EXPECT_TRUE(loaded.stale_items.empty()) << ::testing::PrintToString(loaded.stale_items);
}

// What the contact case saw of a killed save before the restart: whether the save had
// begun (its mark or the new file was on disk), and the text of the file when the suite
// then edited it by hand, as a studio might before the program starts again.
struct ContactSeen {
  bool began = true;
  std::optional<std::string> hand_text;
  int behind_seen = 0;
};
ContactSeen g_contact_seen;

void check_contact(const fs::path& home, bool restarted) {
  const auto p = crash_case::paths();
  const fs::path file = p.job_folder / "contact.json";
  const auto text = read_file(file);
  const auto contact = scanner::auto_import::parse_contact_file(text);
  ASSERT_TRUE(contact.has_value()) << "the contact file does not parse:\n" << text;
  ASSERT_TRUE(contact->venue.has_value());
  const std::int64_t marks = open_db().query_row("SELECT COUNT(*) FROM contact_writes",
                                                 [](db::Statement& st) { return st.int64(0); });
  if (!restarted) {
    EXPECT_TRUE(*contact->venue == crash_case::kJobVenue || *contact->venue == crash_case::kNewVenue)
        << *contact->venue;
    g_contact_seen.began = marks > 0 || *contact->venue == crash_case::kNewVenue;
    g_contact_seen.hand_text.reset();
    // Every second save found cut short with the file still behind is edited by hand
    // before the start: the start must leave that file alone.
    if (marks > 0 && *contact->venue == crash_case::kJobVenue && ++g_contact_seen.behind_seen % 2 == 0) {
      std::string edited = text;
      const std::string from = std::string("\"venue\": \"") + crash_case::kJobVenue + "\"";
      const auto at = edited.find(from);
      ASSERT_NE(at, std::string::npos) << text;
      edited.replace(at, from.size(), "\"venue\": \"Elle yazılan salon\"");
      write_file(file, edited);
      g_contact_seen.hand_text = edited;
    }
    return;
  }
  const ContactSeen seen = g_contact_seen;
  g_contact_seen.began = true;
  g_contact_seen.hand_text.reset();
  EXPECT_EQ(marks, 0) << "a contact file write is still marked unfinished after the start";
  if (seen.hand_text) {
    EXPECT_EQ(text, *seen.hand_text) << "the start rewrote a contact file edited by hand";
  } else if (seen.began) {
    // The new venue was in the database before the save began: once the save has left
    // its mark, the start brings the file to what the database says.
    EXPECT_EQ(*contact->venue, crash_case::kNewVenue) << "the contact file is a save behind the database";
  } else {
    EXPECT_EQ(*contact->venue, crash_case::kJobVenue) << "a save that never began changed the file";
  }
  // A temporary of a cut write goes when the folder is next written.
  const auto again = run_driver(home, "contact", 0);
  ASSERT_EQ(again.exit_code, 0) << again.output;
}

void check_settings(const fs::path&, bool restarted) {
  if (!restarted) return;
  const auto loaded = load_settings_now();
  const auto& s = loaded.settings;
  const auto before = crash_case::settings_set(1);
  const auto after = crash_case::settings_set(2);
  const bool whole_before = plain_fields(s) == plain_fields(before) && secret_fields(s) == secret_fields(before);
  const bool whole_after = plain_fields(s) == plain_fields(after) && secret_fields(s) == secret_fields(after);
  EXPECT_TRUE(whole_before || whole_after) << "a mix of two saves: " << describe(s);
  EXPECT_TRUE(loaded.stale_items.empty()) << "secrets of another save are left: "
                                          << ::testing::PrintToString(loaded.stale_items);
}

struct Case {
  const char* op;
  void (*check)(const fs::path& home, bool restarted);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.op; }

const Case kCases[] = {
    {"package", check_package}, {"background-package", check_package}, {"export", check_export},     {"restore", check_restore},
    {"report", check_report},   {"contact", check_contact},   {"settings", check_settings},
};

std::uint64_t seed_from_environment() {
  if (const char* s = std::getenv("VELLANO_CRASH_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

class CrashSafety : public ::testing::TestWithParam<Case> {};

TEST_P(CrashSafety, KilledAtAStepLeavesAWholeStateAfterTheRestart) {
  const Case& c = GetParam();
  const fs::path base = make_temp_dir(std::string("crash-") + c.op);
  const fs::path home = base / "home";
  const fs::path prepared = base / "prepared";

  // The prepared studio, kept aside and copied back before every run.
  fs::create_directories(home);
  const auto prep = run_driver(home, "prepare", 0);
  ASSERT_EQ(prep.exit_code, 0) << prep.output;
  fs::copy(home, prepared, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto fresh_home = [&] {
    fs::remove_all(home);
    fs::copy(prepared, home, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    enter_home(home);
  };

  auto restart_and_check = [&](const std::string& what, std::uint64_t kill_start_at) {
    SCOPED_TRACE(what);
    if (kill_start_at > 0) {
      const auto first = run_driver(home, "start", kill_start_at);
      ASSERT_TRUE(first.killed || first.exit_code == 0) << "the start failed:\n" << first.output;
    }
    const auto start = run_driver(home, "start", 0);
    ASSERT_EQ(start.exit_code, 0) << "the start after the kill failed:\n" << start.output;
    expect_sound_database();
    c.check(home, true);
    const auto left = temporaries(home);
    EXPECT_TRUE(left.empty()) << "left after the restart: " << ::testing::PrintToString(left);
  };

  // The whole run: it succeeds and tells how many crash points it passes.
  fresh_home();
  const auto whole = run_driver(home, c.op, 0);
  ASSERT_EQ(whole.exit_code, 0) << whole.output;
  const std::uint64_t steps = steps_of(whole);
  ASSERT_GT(steps, 0u) << "the operation passed no crash point:\n" << whole.output;
  restart_and_check("uninterrupted run", 0);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> picks;
  const char* kills = std::getenv("VELLANO_CRASH_KILLS");
  const std::uint64_t seed = seed_from_environment();
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> start_step(1, 32);
  if (kills && std::string(kills) == "all") {
    for (std::uint64_t n = 1; n <= steps; ++n) picks.emplace_back(n, start_step(rng));
  } else {
    const long n = kills && *kills ? std::strtol(kills, nullptr, 10) : 5;
    std::uniform_int_distribution<std::uint64_t> pick(1, steps);
    for (long i = 0; i < n; ++i) {
      const std::uint64_t at = pick(rng);
      picks.emplace_back(at, start_step(rng));
    }
  }

  for (const auto& [n, m] : picks) {
    const std::string what = std::string(c.op) + ": killed at step " + std::to_string(n) + " of " +
                             std::to_string(steps) + ", the first start at its step " + std::to_string(m) +
                             " (VELLANO_CRASH_SEED=" + std::to_string(seed) + ")";
    fresh_home();
    const auto run = run_driver(home, c.op, n);
    // A step that a run does not reach (a background step left out) lets it finish.
    ASSERT_TRUE(run.killed || run.exit_code == 0) << what << "\n" << run.output;
    {
      SCOPED_TRACE(what + ", before the restart\n" + run.output);
      c.check(home, false);
    }
    restart_and_check(what + (run.killed ? "" : ", finished") + "\n" + run.output, m);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSafety, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.op;
                           for (auto& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

}  // namespace
}  // namespace vellano::testing
