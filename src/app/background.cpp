/*
 * Runs the program's background work on threads that share one stop. Each start method hands its
 * thread a token of stop_, so a single request_stop reaches them together, and the thread bodies
 * own what they capture instead of borrowing from the caller. The server and the tunnel manager
 * run threads of their own; pointers to them are kept only so that the exit can wait for those
 * too. There are two ways to finish: stop_and_join gives up at a deadline, while the destructor
 * waits as long as its own threads need.
 */
#include "app/background.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "support/fatal.h"
#include "dashboard/figures.h"
#include "db/database.h"
#include "delivery/count_journal.h"
#include "delivery/packaging.h"
#include "delivery/server.h"
#include "mail/filter.h"
#include "mail/poller.h"
#include "scanner/contact_writes.h"
#include "support/log.h"
#include "tunnel/manager.h"
#include "tunnel/startup.h"
#include "watcher/startup_sync.h"
#include "watcher/watcher.h"

namespace vellano::app {

namespace {

// Start-up cannot go on without its loops.
void start_or_die(support::LoopThread& thread, support::LoopThread::Body body, std::stop_token stop) {
  try {
    thread.start(std::move(body), std::move(stop));
  } catch (const std::system_error& e) {
    // Only std::system_error ends the program here; another exception from start passes on to the
    // caller.
    support::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

void run_startup_maintenance(state::AppState state, std::shared_ptr<support::EventSink> events, std::stop_token stop) {
  // E-mail conversations that are not customer conversations (newsletters, bank mail
  // kept by an older filter) go first; the dashboard must not keep showing them.
  try {
    // The guard lives to the end of the try block: the dashboard cache is dropped while the
    // database is still held, and the lock is gone before the tunnel's pass begins.
    auto g = state.db->lock();
    const std::int64_t purged = mail::filter::purge_non_customer_email_sessions(g.conn());
    dashboard::invalidate_dashboard_cache();
    if (purged > 0) support::log_line("Müşteri olmayan {} e-posta oturumu temizlendi", purged);
  } catch (const std::exception& e) {
    // A failed purge is logged and nothing more, so the tunnel's maintenance still runs.
    support::log_line("E-posta oturumları temizlenemedi: {}", e.what());
  }
  // Copied out first because the call below moves `state`: argument order is unspecified, so
  // reading state.tunnel in the same call could find it already moved from.
  auto tunnel = state.tunnel;
  tunnel::run_startup_maintenance(std::move(tunnel), std::move(state), std::move(events), std::move(stop));
}

// tasks_ is never null after this, which is why the other methods use it without a check.
Background::Background(std::shared_ptr<support::ThreadGroup> tasks)
    : tasks_(tasks ? std::move(tasks) : std::make_shared<support::ThreadGroup>()) {}

Background::~Background() {
  request_stop();
  for (support::LoopThread* t :
       {&poller_, &watcher_, &startup_sync_, &tunnel_maintenance_, &package_maintenance_, &count_journal_}) {
    t->join();
  }
  tasks_->join();
}

void Background::request_stop() {
  stop_.request_stop();
  tasks_->request_stop();
}

void Background::start_server(const state::AppState& state) {
  // Kept for stop_and_join and any_joinable. A null server starts nothing, and both of them then
  // skip it.
  server_ = state.download_server;
  if (!server_) return;
  // The tunnel's status tells whether customers can reach the server at all.
  if (state.tunnel) {
    // The probe holds the server weakly, so the tunnel manager does not keep it alive; once the
    // server is gone the probe answers false.
    state.tunnel->set_server_probe([weak = std::weak_ptr<delivery::DownloadServer>(server_)] {
      auto server = weak.lock();
      return server && server->listening();
    });
  }
  server_->start(token());
}

void Background::start_poller(state::AppState state) {
  start_or_die(
      poller_,
      [state = std::move(state)](std::stop_token stop) mutable {
        mail::poller::start_mail_poller(mail::services_of(state), std::move(stop));
      },
      token());
}

void Background::start_watcher(state::AppState state, state::WatchReceiver receiver) {
  // The receiver sits behind a shared_ptr so that copying the body copies a pointer, and the one
  // receiver is never duplicated.
  start_or_die(
      watcher_,
      [state = std::move(state), receiver = std::make_shared<state::WatchReceiver>(std::move(receiver))](
          std::stop_token stop) mutable { watcher::run_watcher(state.db, *receiver, std::move(stop)); },
      token());
}

void Background::start_startup_sync(state::AppState state) {
  // Neither call in the body is given the stop token, so a pass that has begun runs to its end and
  // may outlast the exit's deadline.
  start_or_die(
      startup_sync_,
      [state = std::move(state)](std::stop_token) {
        // Contact files a kill left one save behind, before the pass reads the folders.
        scanner::contact_writes::finish_interrupted(*state.db);
        watcher::run_startup_sync(*state.db);
      },
      token());
}

void Background::start_tunnel(state::AppState state, std::shared_ptr<support::EventSink> events) {
  tunnel_ = state.tunnel;
  start_or_die(
      tunnel_maintenance_,
      [state = std::move(state), events = std::move(events)](std::stop_token stop) {
        run_startup_maintenance(state, events, std::move(stop));
      },
      token());
}

void Background::start_package_maintenance(state::AppState state) {
  // Catches only a failure to start the thread. What the check itself throws is raised on the
  // other thread and does not arrive here.
  try {
    package_maintenance_.start(
        [state = std::move(state)](std::stop_token) { delivery::startup_package_maintenance(state); }, token());
  } catch (const std::exception& e) {
    support::log_line("Teslimat paketleri denetlenemedi: {}", e.what());
  }
}

void Background::start_count_journal(state::AppState state) {
  try {
    count_journal_.start(
        [db = state.db](std::stop_token stop) { delivery::count_journal::run(*db, std::move(stop)); }, token());
  } catch (const std::exception& e) {
    support::log_line("İndirme sayım günlüğü başlatılamadı: {}", e.what());
  }
}

void Background::start_task(support::LoopThread::Body body) { tasks_->start(std::move(body), token()); }

bool Background::stop_and_join(std::chrono::steady_clock::time_point deadline) {
  request_stop();
  bool all = true;
  // The maintenance pass starts the supervisor: it is joined before the supervisor is.
  for (support::LoopThread* t :
       {&tunnel_maintenance_, &poller_, &watcher_, &startup_sync_, &package_maintenance_, &count_journal_}) {
    // join_until stands left of && so that it runs even after an earlier thread failed to end. The
    // deadline is one point in time shared by the whole list: with two seconds in hand, a first
    // thread that takes 1.5 leaves 0.5 for the rest together.
    all = t->join_until(deadline) && all;
  }
  all = tasks_->join_until(deadline) && all;
  if (server_) all = server_->join_until(deadline) && all;
  if (tunnel_) all = tunnel_->join_threads_until(deadline) && all;
  return all;
}

bool Background::any_joinable() const {
  for (const support::LoopThread* t :
       {&poller_, &watcher_, &startup_sync_, &tunnel_maintenance_, &package_maintenance_, &count_journal_}) {
    if (t->joinable()) return true;
  }
  if (tasks_->any_joinable()) return true;
  if (server_ && server_->thread_joinable()) return true;
  if (tunnel_ && tunnel_->threads_joinable()) return true;
  return false;
}

void route_tunnel_restarts(const std::shared_ptr<Background>& background, tunnel::TunnelManager& manager) {
  // A supervisor a restart starts ends with the program.
  manager.set_program_stop(background->token());
  // Weak, because Background can hold this manager through tunnel_; a strong pointer in the stored
  // starter could close a cycle that frees neither.
  manager.set_task_starter([weak = std::weak_ptr<Background>(background)](support::LoopThread::Body body) {
    auto bg = weak.lock();
    if (!bg || bg->stop_requested()) return false;
    bg->start_task(std::move(body));
    return true;
  });
}

}  // namespace vellano::app
