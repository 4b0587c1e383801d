/*
 * Copies the running bundle into the install destination and hands over to the new copy. One row
 * reports where the bundle lies; the other builds an InstallConfig from the program's state and
 * passes it to install_to_applications with the exit callback and the task group. A failed copy or
 * swap removes the staging folder and ends the command, while a failed desktop entry is only
 * logged. The exit is scheduled last, after the waiter has started, so a failure on the way leaves
 * this program running.
 */
#include "commands/install.h"

#include <fmt/format.h>

#include <system_error>

#include "installer/install.h"
#include "platform/data_dir.h"
#include "platform/instance_lock.h"
#include "support/error.h"
#include "support/log.h"

namespace vellano::commands::install {

namespace {

namespace fs = std::filesystem;

// The disk is asked first, so two paths that reach one folder through a link count as the same.
// fs::equivalent gives false when a path does not exist, as before a first install; the cleaned-up
// texts then decide, so "/a/./b" equals "/a/b".
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

}  // namespace

void start_exit_thread(support::ThreadGroup& tasks, ExitCallback exit, std::chrono::milliseconds delay) {
  try {
    tasks.start([exit = std::move(exit), delay](std::stop_token stop) {
      // An empty callback is tested for because calling an empty std::function throws, and here
      // that would happen on the task's own thread.
      if (support::stop::sleep_for(stop, delay) && exit) exit(0);
    });
  } catch (const std::system_error& e) {
    throw support::Error::wrap("failed to spawn thread", e);
  }
}

support::ThreadGroup& tasks_of(const state::AppState& state) {
  if (!state.tasks) throw support::Error("failed to spawn thread");
  return *state.tasks;
}

nlohmann::ordered_json to_json(const installer::InstallContext& ctx) {
  nlohmann::ordered_json j;
  j["needs_install"] = ctx.needs_install;
  j["source"] = ctx.source;
  j["bundle_path"] = ctx.bundle_path;
  return j;
}

installer::InstallContext get_install_context() {
  return installer::classify_bundle(installer::resolve_app_bundle(), installer::current_user_folders());
}

InstallConfig current_install_config(const state::AppState& state) {
  InstallConfig c;
  // This may be empty: install_to_applications refuses that case, while a missing destination is
  // refused here with the same text.
  c.bundle = installer::resolve_app_bundle();
  auto destination = installer::default_install_destination();
  if (!destination) throw support::Error(kNoBundleText);
  c.destination = *destination;
  c.data_home = platform::data_dir::user_data_base();
  fs::path data_dir = fs::path(state.db->path()).parent_path();
  // A database path without a folder, such as "x.db", has an empty parent; "." keeps the lock
  // beside it in the working directory.
  if (data_dir.empty()) data_dir = ".";
  c.lock_file = platform::instance_lock_path(data_dir);
  return c;
}

void install_to_applications(const InstallConfig& config, const ExitCallback& exit, support::ThreadGroup& tasks) {
  if (!config.bundle) throw support::Error(kNoBundleText);
  // Returning before the slot is taken also skips the waiter and the exit.
  if (same_folder(*config.bundle, config.destination)) return;
  installer::InstallSlot slot;

  installer::remove_leftovers(config.destination);
  fs::path staging;
  try {
    staging = installer::make_staging_dir(config.destination);
    installer::copy_tree(*config.bundle, staging);
    installer::swap_into_place(staging, config.destination);
  } catch (const std::exception& e) {
    // The path is still empty when make_staging_dir itself threw. The error_code form keeps a
    // failed removal from replacing the copy error that is reported below.
    if (!staging.empty()) {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }
    throw support::Error::wrap(fmt::format(kCopyFailedText, e.what()), e);
  }

  const fs::path program = config.destination / installer::kBundleProgram;
  try {
    installer::write_desktop_entry(config.data_home, program);
  } catch (const std::exception& e) {
    support::log_line("Masaüstü kaydı yazılamadı: {}", e.what());
  }
  try {
    // Started before the exit is scheduled: if this throws, no exit thread exists and the program
    // stays open.
    installer::start_waiter(config.lock_file, program);
  } catch (const std::exception& e) {
    throw support::Error::wrap(fmt::format(kStartFailedText, e.what()), e);
  }
  start_exit_thread(tasks, exit);
}

}  // namespace vellano::commands::install

namespace vellano::commands {

CommandList install_rows() {
  using C = CommandContext;
  return {
      sync("get_install_context", {}, [](C&, const Args&) { return install::to_json(install::get_install_context()); }),
      sync("install_to_applications", {},
           [](C& c, const Args&) {
             // tasks_of is evaluated before the install begins, so a state without a task group is
             // refused before any folder is touched.
             install::install_to_applications(install::current_install_config(c.state), c.exit,
                                              install::tasks_of(c.state));
             return nothing();
           }),
  };
}

}  // namespace vellano::commands
