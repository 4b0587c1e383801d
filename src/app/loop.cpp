/*
 * Joins the core to the window by filling a Host with closures, running the given window function
 * on it and ending the program when that function throws. Each closure captures its own copy of a
 * shared pointer or function from the hooks, not the hooks themselves, so what it calls lives at
 * least as long as the Host. Requests come in through these closures; the policy and the photo
 * folders are then read under the database mutex, and the folders are kept between calls by
 * generation.
 */
#include "app/loop.h"

#include <exception>
#include <memory>

#include "ai/open_export.h"
#include "app/bridge.h"
#include "branding/paths.h"
#include "db/folder_scope.h"
#include "platform/assets.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/error.h"
#include "support/fatal.h"

namespace vellano::app {

std::string content_security_policy(db::DbMutex& db) {
  std::optional<std::string> service_url;
  {
    // The guard's scope ends before the policy is built, so other threads wait for the database
    // only during this one read.
    auto guard = db.lock();
    service_url = settings::store::get_setting(guard.conn(), "service_url");
  }
  return platform::assets::content_security_policy(service_url.value_or(""), settings::kDefaultServiceUrl);
}

std::vector<std::string> read_photo_folders(db::Connection& conn) {
  std::vector<std::string> folders;
  for (const char* sql : {"SELECT path FROM watched_roots", "SELECT path FROM wedding_folders"}) {
    db::Statement st(conn, sql);
    while (st.step()) {
      // A row whose path is NULL is skipped. A folder stored in both tables is listed twice,
      // watched roots first.
      if (auto p = st.opt_text(0)) folders.push_back(*p);
    }
  }
  return folders;
}

// Two threads that both miss the cache each read the rows, and the last to finish is kept. If a
// result of generation 4 overwrites one of 5, the next call compares 4 with 5 and reads again.
platform::shell::PhotoScope PhotoScopeReader::read() {
  // The generation is taken before the rows: a writer that commits after this read moves
  // it past the value kept, so the next call reads again.
  const std::uint64_t generation = db::folder_scope_generation();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ && cached_->generation == generation) return *cached_;
  }
  platform::shell::PhotoScope scope;
  scope.generation = generation;
  {
    auto guard = db_->lock();
    scope.folders = read_photo_folders(guard.conn());
  }
  std::lock_guard<std::mutex> lock(mu_);
  cached_ = scope;
  return scope;
}

platform::shell::Host make_shell_host(LoopHooks& hooks, std::filesystem::path data_dir) {
  platform::shell::Host host;
  auto bridge = hooks.bridge;
  db::SharedDb db = bridge->state().db;
  auto photos = std::make_shared<PhotoScopeReader>(db);
  host.dispatch = [bridge](const std::string& name, nlohmann::json args, ReplyFn reply) {
    return dispatch(*bridge, name, std::move(args), std::move(reply));
  };
  host.content_security_policy = [db] { return content_security_policy(*db); };
  host.photo_scope = [photos] { return photos->read(); };
  host.data_dir = std::move(data_dir);
  host.setup = hooks.setup;
  // The two closures below call this without testing it, so the hooks must carry an exit handler.
  auto exit_handler = hooks.exit_handler;
  host.exit_requested = [exit_handler] { exit_handler(RunEvent::ExitRequested); };
  host.loop_ended = [exit_handler] { exit_handler(RunEvent::Exit); };
  auto exit = hooks.exit;
  host.request_exit = [exit](int code) { exit->request(code); };
  host.on_exit_request = [exit](std::function<void(int)> listener) { exit->on_request(std::move(listener)); };
  auto events = hooks.events;
  host.attach_events = [events](std::shared_ptr<EventSink> sink) { events->attach(std::move(sink)); };
  host.detach_events = [events] { events->detach(); };
  host.emit = [events](const std::string& name, const nlohmann::ordered_json& payload) {
    events->emit(name, payload);
  };
  // The assistant decides which report files may be opened; the window only opens them.
  host.install_file_opener = [](platform::shell::FileOpener o) {
    ai::open_export::set_export_opener(
        ai::open_export::ExportOpener{std::move(o.open_with), std::move(o.open_default), std::move(o.reveal)});
  };
  return host;
}

int run_window_loop(LoopHooks& hooks, const std::function<int(platform::shell::Host&)>& window) {
  platform::shell::Host host = make_shell_host(hooks, branding::resolve_app_data_dir());
  try {
    return window(host);
  } catch (const support::Error& e) {
    // Error is also a std::exception, so it has to be caught first for its full text to be
    // reported.
    support::fatal(e.full());
  } catch (const std::exception& e) {
    support::fatal(e.what());
  }
}

}  // namespace vellano::app
