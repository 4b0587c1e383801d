#include "app/run.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <chrono>
#include <utility>

#include "app/commands.h"
#include "app/state.h"
#include "backup/leftovers.h"
#include "branding/paths.h"
#include "delivery/http_server.h"
#include "delivery/packaging.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "platform/data_dir.h"
#include "platform/instance_lock.h"
#include "platform/secret_store.h"
#include "platform/signals.h"
#include "support/error.h"
#include "support/fatal.h"
#include "support/http.h"
#include "support/log.h"
#include "tunnel/manager.h"

namespace vellano::app {

namespace {

std::string describe(const std::exception& e) {
  if (auto* err = dynamic_cast<const support::Error*>(&e)) return err->full();
  return e.what();
}

}  // namespace

void ExitSwitch::request(int code) {
  std::function<void(int)> listener;
  int effective;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!code_) code_ = code;
    effective = *code_;
    listener = listener_;
  }
  cv_.notify_all();
  if (listener) listener(effective);
}

std::optional<int> ExitSwitch::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return code_;
}

int ExitSwitch::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

void ExitSwitch::on_request(std::function<void(int code)> listener) {
  std::optional<int> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = listener;
    pending = code_;
  }
  if (pending && listener) listener(*pending);
}

void handle_run_event(RunEvent event, state::AppState* state, Background* background) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  if (background) background->request_stop();
  if (!state) return;
  if (state->tunnel) {
    state->tunnel->stop_flags();
    state->tunnel->kill_child();
  }
  if (state->download_server) state->download_server->shutdown();
}

void setup_step(state::AppState& state, state::WatchReceiver receiver, std::shared_ptr<EventSink> events, Background& background) {
  // The window hears when the customer server starts or fails to listen, stopped tunnel
  // or not: the tunnel's status carries the server's state.
  if (state.download_server && state.tunnel) {
    state.download_server->set_listening_observer([weak = std::weak_ptr<tunnel::TunnelManager>(state.tunnel), events] {
      if (auto manager = weak.lock()) manager->emit(events.get());
    });
  }
  background.start_watcher(state.clone_for_background(), std::move(receiver));
  background.start_startup_sync(state.clone_for_background());
  // The start-up maintenance: the purge of conversations that are not customers', the
  // tunnel's settings clean-up, the stored address, then the supervisor for the rest of
  // the run.
  background.start_tunnel(state.clone_for_background(), std::move(events));
  // Last: delivery packages left over from the previous run (stray parts, lost
  // background ZIPs, expired packages), once, off the window's thread.
  background.start_package_maintenance(state.clone_for_background());
}

bool join_for_exit(Background& background, Bridge* bridge) {
  const auto deadline = std::chrono::steady_clock::now() + Background::kExitDeadline;
  bool joined = true;
  if (!background.stop_and_join(deadline)) {
    support::log_line("Kapanış: arka plan döngüleri {} sn içinde bitmedi", Background::kExitDeadline.count());
    joined = false;
  }
  if (bridge && !bridge->stop_until(deadline)) {
    support::log_line("Kapanış: süren komutlar {} sn içinde bitmedi", Background::kExitDeadline.count());
    joined = false;
  }
  return joined;
}

int run_event_loop(LoopHooks& hooks) {
  support::log_line("Vellano {}: olay döngüsü başladı", VELLANO_VERSION);
  if (hooks.setup) hooks.setup();
  int code = hooks.exit->wait();
  if (hooks.exit_handler) {
    hooks.exit_handler(RunEvent::ExitRequested);
    hooks.exit_handler(RunEvent::Exit);
  }
  return code;
}

namespace {

// What must be in place before the first thread starts: SIGPIPE ignored, the command
// table checked, libcurl set up and the exit signals watched. Returns the exit switch
// the signals pull. Fatal on failure.
std::shared_ptr<ExitSwitch> prepare_process() {
  // sendfile(2) cannot take MSG_NOSIGNAL: a customer who goes away mid-download must not
  // end the process. Before any thread exists; children restore the default.
  delivery::http::ignore_sigpipe();
  // A command table that cannot be joined (a name twice, a bad failure label) is a
  // build fault: stop before anything starts.
  try {
    check_command_table();
  } catch (const std::exception& e) {
    support::fatal(describe(e));
  }
  // libcurl's set-up is not thread-safe: before the first thread starts.
  try {
    support::http::global_init();
  } catch (const std::exception& e) {
    support::fatal(describe(e));
  }
  auto exit_switch = std::make_shared<ExitSwitch>();
  try {
    platform::signals::watch_exit_signals([exit_switch](int) { exit_switch->request(0); });
  } catch (const std::exception& e) {
    support::fatal(describe(e));
  }
  return exit_switch;
}

// The data folder made (private) and taken for this process alone, the secret store
// pointed at it and the temporaries a kill left there removed. Returns the instance lock,
// held until the process ends. Fatal when a second copy runs on the same folder.
platform::InstanceLock take_data_folder(const std::filesystem::path& data_dir) {
  if (!data_dir.empty()) {
    try {
      platform::data_dir::create_private_dir(data_dir);
    } catch (const std::exception&) {
      // A folder that cannot be made shows up as the database failing to open.
    }
  }
  const std::filesystem::path folder = data_dir.empty() ? std::filesystem::path(".") : data_dir;
  platform::secret_store::set_data_folder(folder);
  std::optional<platform::InstanceLock> instance;
  try {
    instance.emplace(platform::instance_lock_path(folder));
  } catch (const std::exception& e) {
    support::fatal(e.what());
  }
  // Alone on the data folder now: whatever temporaries are there were left by a kill.
  backup::remove_leftovers(folder);
  return std::move(*instance);
}

// The database opened, the secret store's items of settings saves a kill cut off
// dropped and the link-signing key read or made; then the database goes behind its mutex
// for every thread and the services are built around it. Fatal when the database cannot
// be opened.
Services open_services(const std::filesystem::path& db_path) {
  std::optional<db::Database> database;
  try {
    database.emplace(db_path.string());
  } catch (const std::exception& e) {
    support::fatal("Failed to initialize database: " + describe(e));
  }
  backup::remove_stale_secrets(database->conn());
  std::optional<std::string> key = delivery::load_or_create_signing_key(database->conn());
  auto shared_db = std::make_shared<db::DbMutex>(std::move(*database));
  database.reset();
  return build_services(std::move(shared_db), std::move(key));
}

// The loops that run from the start, before the window: the customer server, the
// download-count journal and the messaging poller; a settings save's tunnel restart is
// routed to the program's tasks.
std::shared_ptr<Background> start_core_loops(Services& services) {
  auto background = std::make_shared<Background>(services.state.tasks);
  try {
    background->start_server(services.state);
  } catch (const std::exception& e) {
    support::log_line("Download server error: {}", e.what());
  }
  // Counts a busy database or the previous run left, and every later one it cannot take
  // at once.
  background->start_count_journal(services.state.clone_for_background());
  // A settings save restarts the tunnel on a thread of the program's.
  if (services.state.tunnel) route_tunnel_restarts(background, *services.state.tunnel);
  background->start_poller(services.state.clone_for_background());
  return background;
}

// The hooks the event loop runs by: the bridge for page calls, the setup step once the
// loop is ready, and the exit handler on `exit_state`.
LoopHooks make_hooks(Services& services, const std::shared_ptr<Background>& background,
                     std::shared_ptr<ExitSwitch> exit_switch, std::shared_ptr<state::AppState> exit_state) {
  auto events = std::make_shared<EventHub>();
  LoopHooks hooks;
  hooks.bridge = std::make_shared<Bridge>(services.state.clone_for_background(), events, Bridge::kDefaultPoolThreads,
                                          [exit_switch](int code) { exit_switch->request(code); },
                                          background->token());
  auto receiver = std::make_shared<std::optional<state::WatchReceiver>>(std::move(services.watch_receiver));
  auto setup_state = std::make_shared<state::AppState>(services.state.clone_for_background());
  hooks.setup = [setup_state, receiver, events, background] {
    if (!receiver->has_value()) return;
    state::WatchReceiver rx = std::move(**receiver);
    receiver->reset();
    setup_step(*setup_state, std::move(rx), events, *background);
  };
  hooks.exit_handler = [exit_state = std::move(exit_state), background](RunEvent event) {
    handle_run_event(event, exit_state.get(), background.get());
  };
  hooks.events = std::move(events);
  hooks.exit = std::move(exit_switch);
  return hooks;
}

}  // namespace

int run(EventLoop loop) {
  std::shared_ptr<ExitSwitch> exit_switch = prepare_process();
  const std::filesystem::path db_path = branding::resolve_db_path();
  const platform::InstanceLock instance = take_data_folder(db_path.parent_path());
  Services services = open_services(db_path);
  // Made after the services: its threads are joined before the state they share goes.
  std::shared_ptr<Background> background = start_core_loops(services);
  auto exit_state = std::make_shared<state::AppState>(services.state.clone_for_background());
  LoopHooks hooks = make_hooks(services, background, exit_switch, exit_state);
  std::shared_ptr<Bridge> bridge = hooks.bridge;

  int code = loop(hooks);
  // The loop ran the exit handler; a loop that ended otherwise still stops everything.
  handle_run_event(RunEvent::Exit, exit_state.get(), background.get());
  std::fflush(nullptr);
  if (!join_for_exit(*background, bridge.get())) {
    // A thread still inside its last step would run under the static destructors: end
    // without them.
    std::fflush(nullptr);
    ::_exit(code);
  }
  // Every thread is joined: what the program made goes in order, the database is closed.
  hooks = LoopHooks{};
  bridge.reset();
  exit_state.reset();
  release_services(services);
  background.reset();
  return code;
}

}  // namespace vellano::app
