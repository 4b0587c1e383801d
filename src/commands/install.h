// The install banner's two commands and the delayed exit that follows an install or an
// update: `get_install_context` and `install_to_applications`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "installer/bundle.h"
#include "state/app_state.h"
#include "support/stop.h"

namespace vellano::commands {

// The rows of get_install_context and install_to_applications.
CommandList install_rows();

}  // namespace vellano::commands

namespace vellano::commands::install {

using ExitCallback = std::function<void(int code)>;

inline constexpr const char* kNoBundleText =
    "Uygulama paketi bulunamadı. Vellano'yu indirdiğiniz paket klasöründen başlatın.";
inline constexpr const char* kCopyFailedText = "Uygulamalar klasörüne kopyalanamadı: {}";
inline constexpr const char* kStartFailedText = "Güncelleme başlatılamadı: {}";
inline constexpr std::chrono::milliseconds kExitDelay{800};

// The exit thread: a task of `tasks` that sleeps `delay`, then calls exit(0) once; a
// stop of the group during the sleep (the program ends anyway) ends it without the call.
// Throws support::Error when the thread cannot be started.
void start_exit_thread(support::ThreadGroup& tasks, ExitCallback exit, std::chrono::milliseconds delay = kExitDelay);

// The task group of `state` (state::AppState::tasks); throws support::Error("failed to
// spawn thread") for a state made without one.
support::ThreadGroup& tasks_of(const state::AppState& state);

// {needs_install, source, bundle_path}.
nlohmann::ordered_json to_json(const installer::InstallContext& ctx);

// Command `get_install_context`: where the running bundle lies. Never fails.
installer::InstallContext get_install_context();

// Where an install takes its paths from; built by current_install_config from the running
// program and the desktop's folders, by tests from their own.
struct InstallConfig {
  std::optional<std::filesystem::path> bundle;  // the running bundle; none: the build tree
  std::filesystem::path destination;           // "{home}/.local/opt/Vellano"
  std::filesystem::path data_home;             // holds applications/vellano.desktop
  std::filesystem::path lock_file;             // the single-instance lock of the data folder
};

// The running bundle, the default destination, the XDG data home and the lock file of
// the database's folder. Throws support::Error(kNoBundleText) without a home folder.
InstallConfig current_install_config(const state::AppState& state);

// Command `install_to_applications`. Run from the destination: nothing is done. Else,
// with the install slot held: leftovers beside the destination removed, the bundle copied
// into a staging folder beside it, swapped in (an older copy goes only after), the
// desktop entry written (a failure is logged), the waiter started for the new copy's
// program and the exit thread started. Throws kNoBundleText, kInstallBusyText,
// kCopyFailedText or kStartFailedText with the reason; on failure the installed copy is
// as it was and the program keeps running. Takes no lock; not under the database mutex.
void install_to_applications(const InstallConfig& config, const ExitCallback& exit, support::ThreadGroup& tasks);

}  // namespace vellano::commands::install
