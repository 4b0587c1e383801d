/*
 * Owns the tunnel program's process and the status shown for it. Programs are started through
 * spawn(), placed in the single child slot under inner_mu_ and ended with kill_child or
 * kill_program; status changes go through update_status and are sent out as events. Stopping and
 * restarting work by flags meant for a supervisor thread, and supervise_mu_ settles whether a
 * running supervisor takes a request or a new one is started. The slot, the status, the spawn
 * queue and the supervisor count have separate locks.
 */
#include "tunnel/manager.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "public_address/address.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/fatal.h"
#include "support/log.h"
#include "tunnel/config.h"
#include "tunnel/health.h"
#include "tunnel/providers.h"
#include "tunnel/public_base.h"

namespace vellano::tunnel {

namespace {

constexpr const char* kStatusEvent = "tunnel-status";

}  // namespace

// Kills first and closes the pipes afterwards. It hands helpers_ to kill_and_reap, so the
// destructor releases the child before it stops the helpers.
void TunnelManager::release(TunnelChild& child) {
  const Config c = config();
  kill_and_reap(child.pid, c.kill_checks, c.kill_check_step, helpers_);
  for (int fd : child.pipe_fds) {
    if (fd >= 0) ::close(fd);
  }
  child.pipe_fds.clear();
  child.pid = -1;
}

nlohmann::ordered_json to_json(const TunnelStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["ready"] = s.ready;
  j["url"] = s.url ? nlohmann::ordered_json(*s.url) : nlohmann::ordered_json(nullptr);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["message"] = s.message;
  j["provider"] = s.provider ? nlohmann::ordered_json(*s.provider) : nlohmann::ordered_json(nullptr);
  j["server_listening"] =
      s.server_listening ? nlohmann::ordered_json(*s.server_listening) : nlohmann::ordered_json(nullptr);
  return j;
}

void emit_status(support::EventSink* events, const TunnelStatus& status) {
  if (!events) return;
  try {
    events->emit(kStatusEvent, to_json(status));
  } catch (const std::exception&) {
    // A window that cannot take the event misses one status; the next one follows.
  }
}

const char* display_name(TunnelProvider p) {
  switch (p) {
    case TunnelProvider::Cloudflared:
      return "cloudflared";
    case TunnelProvider::Ngrok:
      return "ngrok";
    case TunnelProvider::Bore:
      return "bore";
  }
  return "bore";
}

TunnelManager::TunnelManager() : made_at_(support::clock::steady_now()) {
  status_.message = "Bağlantı başlatılıyor...";
}

TunnelManager::~TunnelManager() {
  // Both threads are asked to stop before either is joined, so they wind down at the same time.
  // The spawner goes last, because a thread still being joined may need it in spawn().
  supervisor_.request_stop();
  address_check_.request_stop();
  supervisor_.join();
  address_check_.join();
  {
    std::lock_guard<std::mutex> lock(inner_mu_);
    if (child_) release(*child_);
    child_.reset();
  }
  helpers_.request_stop();
  helpers_.join();
  {
    std::lock_guard<std::mutex> lock(spawn_mu_);
    spawner_stop_ = true;
  }
  spawn_cv_.notify_all();
  spawner_.join();
}

std::string server_down_status_text(std::uint16_t port) {
  return fmt::format(fmt::runtime(kServerDownText), port) + " " + kServerDownAdviceText;
}

// Both values are copied under their locks and the probe runs with neither held, so a slow probe
// blocks no writer. The correction touches the copy alone: with a stored `ready` of true and a
// server that does not listen, callers get false while status_ keeps true.
TunnelStatus TunnelManager::status() const {
  TunnelStatus s;
  {
    std::shared_lock<std::shared_mutex> lock(status_mu_);
    s = status_;
  }
  ServerProbe probe;
  {
    std::lock_guard<std::mutex> lock(probe_mu_);
    probe = probe_;
  }
  if (probe) {
    s.server_listening = probe();
    // A tunnel in front of a server that does not listen reaches nothing.
    if (!*s.server_listening) {
      s.ready = false;
      s.message = server_down_status_text(config().port);
    }
  }
  return s;
}

void TunnelManager::set_server_probe(ServerProbe probe) {
  std::lock_guard<std::mutex> lock(probe_mu_);
  probe_ = std::move(probe);
}

// `change` runs with status_mu_ held exclusively, so it must not call status() or update_status,
// which would lock the same mutex again.
void TunnelManager::update_status(const std::function<void(TunnelStatus&)>& change) {
  std::unique_lock<std::shared_mutex> lock(status_mu_);
  change(status_);
  if (status_.ready) end_startup();
}

// True while a first link may still come: startup has not ended, nothing is ready and less than
// kStartupWindow has passed since construction. The flag is tested first, which spares the server
// probe inside status().
bool TunnelManager::link_pending() const {
  if (startup_over_.load(std::memory_order_acquire)) return false;
  if (status().ready) return false;
  return support::clock::steady_now() - made_at_ < kStartupWindow;
}

void TunnelManager::note_output_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mu_);
  last_output_line_ = line;
}

std::string TunnelManager::last_output_line() const {
  std::lock_guard<std::mutex> lock(output_mu_);
  return last_output_line_;
}

void TunnelManager::emit(support::EventSink* events) const {
  if (!events) return;
  emit_status(events, status());
}

void TunnelManager::stop_flags() {
  // Cleared before the request goes out, so that a supervisor acting on the request already finds
  // it false.
  keep_running_.store(false, std::memory_order_release);
  request_restart();
  connected_.store(false, std::memory_order_release);
}

std::string TunnelManager::bore_publish_host() const {
  std::lock_guard<std::mutex> lock(bore_host_mu_);
  return bore_publish_host_;
}

void TunnelManager::set_bore_publish_host(std::string host) {
  std::lock_guard<std::mutex> lock(bore_host_mu_);
  bore_publish_host_ = std::move(host);
}

// The old child is swapped out under inner_mu_ but released after it, so ending it does not hold
// up others who need the slot. The number is the old count plus one, which leaves 0 to mean no
// program.
std::uint64_t TunnelManager::set_child(TunnelChild child) {
  std::optional<TunnelChild> old;
  std::uint64_t program = 0;
  {
    std::lock_guard<std::mutex> lock(inner_mu_);
    old = std::exchange(child_, std::move(child));
    program = programs_started_.fetch_add(1, std::memory_order_acq_rel) + 1;
    current_program_.store(program, std::memory_order_release);
  }
  if (old) release(*old);
  return program;
}

// Takes no lock: the caller holds inner_mu_, so here the old child is released with it held.
std::uint64_t TunnelManager::store_child_locked(TunnelChild child) {
  std::optional<TunnelChild> old = std::exchange(child_, std::move(child));
  const std::uint64_t program = programs_started_.fetch_add(1, std::memory_order_acq_rel) + 1;
  current_program_.store(program, std::memory_order_release);
  if (old) release(*old);
  return program;
}

bool TunnelManager::has_child() {
  std::lock_guard<std::mutex> lock(inner_mu_);
  return child_.has_value();
}

// Does not wait for the slot: when another thread holds it, a restart request is left instead and
// the child is not touched here.
void TunnelManager::kill_child() {
  std::optional<TunnelChild> taken;
  {
    std::unique_lock<std::mutex> lock(inner_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      request_restart();
      return;
    }
    taken = std::exchange(child_, std::nullopt);
    current_program_.store(0, std::memory_order_release);
    if (taken) release(*taken);
  }
}

// Ends the child just when it is still the numbered one. If a caller noted 3 and a supervisor has
// since started 4, nothing is killed.
void TunnelManager::kill_program(std::uint64_t program) {
  std::unique_lock<std::mutex> lock(inner_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    request_restart();
    return;
  }
  if (program == 0 || !child_ || current_program_.load(std::memory_order_acquire) != program) return;
  TunnelChild taken = std::move(*child_);
  child_.reset();
  current_program_.store(0, std::memory_order_release);
  release(taken);
}

// Reaping frees the pid for reuse by the system, so the slot is emptied under the same lock; a
// later kill could otherwise hit a stranger. ECHILD means there is no such child left to wait for
// and counts as exited. Another error leaves the slot alone and gives Unknown, which child_running
// reports as not running.
TunnelManager::ChildState TunnelManager::poll_child() {
  std::lock_guard<std::mutex> lock(inner_mu_);
  if (!child_) return ChildState::None;
  int st = 0;
  pid_t r = ::waitpid(child_->pid, &st, WNOHANG);
  if (r == 0) return ChildState::Running;
  if (r == child_->pid || (r < 0 && errno == ECHILD)) {
    for (int fd : child_->pipe_fds) {
      if (fd >= 0) ::close(fd);
    }
    child_.reset();
    current_program_.store(0, std::memory_order_release);
    return ChildState::Exited;
  }
  return ChildState::Unknown;
}

bool TunnelManager::child_running() { return poll_child() == ChildState::Running; }

// Runs the jobs one by one in the order they were queued, unlocked. After the stop flag it still
// empties the queue before returning, so a spawn() call that got its job in receives a result.
void TunnelManager::spawner_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(spawn_mu_);
      spawn_cv_.wait(lock, [&] { return spawner_stop_ || !spawn_jobs_.empty(); });
      if (spawn_jobs_.empty()) return;
      job = std::move(spawn_jobs_.front());
      spawn_jobs_.pop_front();
    }
    job();
  }
}

// Blocks until the spawner thread has run the job, so it must not be called from that thread. An
// exception from spawn_process passes through the future and is rethrown by get(). The task sits
// in a shared_ptr because std::function needs a copyable callable and packaged_task is not.
Spawned TunnelManager::spawn(const SpawnSpec& spec) {
  auto task = std::make_shared<std::packaged_task<Spawned()>>([spec] { return spawn_process(spec); });
  std::future<Spawned> result = task->get_future();
  {
    std::lock_guard<std::mutex> lock(spawn_mu_);
    if (spawner_stop_) throw support::Error("Süreç başlatıcı kapandı");
    if (!spawner_.joinable()) spawner_.start([this](std::stop_token) { spawner_loop(); });
    spawn_jobs_.emplace_back([task] { (*task)(); });
  }
  spawn_cv_.notify_all();
  return result.get();
}

TunnelStatus TunnelManager::stop(support::EventSink* events) {
  // Flags before the kill: a supervisor that sees the child gone then finds keep_running_ already
  // false.
  stop_flags();
  end_startup();
  kill_child();
  update_status([](TunnelStatus& s) {
    s.running = false;
    s.ready = false;
    s.url.reset();
    s.error.reset();
    s.message = "Durduruldu";
  });
  TunnelStatus now = status();
  emit_status(events, now);
  return now;
}

bool TunnelManager::restart_with_new_provider(const state::AppState& state,
                                             std::shared_ptr<support::EventSink> events) {
  return begin_fresh_cycle(state, events, kRestartText);
}

bool TunnelManager::begin_fresh_cycle(const state::AppState& state, const std::shared_ptr<support::EventSink>& events,
                                      const std::string& text) {
  const std::stop_token stop = program_stop();
  if (stop.stop_requested()) return false;
  // The status comes first: whatever a supervisor writes after taking the request is
  // newer and must not be overwritten by it.
  const bool serving = server_listening(state);
  const std::string message = serving ? text : server_down_status_text(config().port);
  update_status([&](TunnelStatus& s) {
    s.running = serving;
    s.ready = false;
    s.url.reset();
    s.error.reset();
    s.message = message;
  });
  // Only the program that runs before the request is killed afterwards: one that a
  // supervisor starts on the request is not. Killed after the request, so that a watch
  // that sees it gone finds the request too.
  const std::uint64_t before = current_program();
  {
    // supervision_may_end takes the same lock. Either the ending supervisor has already lowered
    // the count and a new one is started here, or it then sees keep_running_ true and goes on, so
    // a request is not lost between the two.
    std::lock_guard<std::mutex> lock(supervise_mu_);
    keep_running_.store(true, std::memory_order_release);
    set_connected(false);
    // Only the studio's request starts a cycle from the first provider at once.
    restart_requested_.fetch_or(kWakeBit | kFreshBit, std::memory_order_acq_rel);
    if (supervisors_ == 0) {
      // Stopped by the studio, or never started: nothing would read the request.
      ++supervisors_;
      start_supervisor_thread(state.clone_for_background(), events, stop);
    }
  }
  emit_status(events.get(), status());
  kill_program(before);
  return true;
}

void TunnelManager::set_task_starter(TaskStarter starter) {
  std::lock_guard lock(starter_mu_);
  starter_ = std::move(starter);
}

void TunnelManager::set_program_stop(std::stop_token stop) {
  std::lock_guard<std::mutex> lock(program_stop_mu_);
  program_stop_ = std::move(stop);
}

std::stop_token TunnelManager::program_stop() const {
  std::lock_guard<std::mutex> lock(program_stop_mu_);
  return program_stop_;
}

// Hands the restart to a background task, or makes it here when there is no starter, it refuses or
// it throws. shared_from_this keeps the manager alive for the task; a manager not held by a
// shared_ptr makes it throw, which also ends in the fallback.
bool TunnelManager::restart_later(const state::AppState& state, std::shared_ptr<support::EventSink> events) {
  if (program_stop().stop_requested()) return false;
  // Emptied before the restart: the address the new program publishes must stay.
  try {
    auto g = state.db->lock();
    settings::store::set_setting(g.conn(), "public_download_url", "");
  } catch (const std::exception&) {
    // The restart learns a new address anyway.
  }
  TaskStarter starter;
  {
    std::lock_guard lock(starter_mu_);
    starter = starter_;
  }
  if (starter) {
    try {
      auto self = shared_from_this();
      if (starter([self, bg = state.clone_for_background(), events](std::stop_token) {
            self->restart_with_new_provider(bg, events);
          }))
        return true;
    } catch (const std::exception& e) {
      support::log_line("Tünel yeniden başlatma iş parçacığı açılamadı: {}", e.what());
    }
  }
  // The restart request itself is quick: made here when no thread is to be had.
  return restart_with_new_provider(state, std::move(events));
}

bool TunnelManager::program_running() {
  std::unique_lock<std::mutex> lock(inner_mu_, std::defer_lock);
  // The supervisor's polls hold the slot only for a moment; a start holds it throughout.
  for (int i = 0; i < 5 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // After five tries with 2 ms pauses, about 10 ms in all, a slot still held is taken as a start
  // in progress.
  if (!lock.owns_lock()) return true;
  if (!child_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped, so poll_child can still collect it. With WNOHANG,
  // si_pid stays 0 while the process runs.
  if (::waitid(P_PID, static_cast<id_t>(child_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void TunnelManager::supervision_begins() {
  std::lock_guard<std::mutex> lock(supervise_mu_);
  ++supervisors_;
}

// Check and countdown happen under one lock. False means that the supervisor must go on and
// remains counted.
bool TunnelManager::supervision_may_end(const std::stop_token& stop) {
  std::lock_guard<std::mutex> lock(supervise_mu_);
  if (!stop.stop_requested() && keep_running()) return false;
  --supervisors_;
  return true;
}

void TunnelManager::supervision_ends() {
  std::lock_guard<std::mutex> lock(supervise_mu_);
  --supervisors_;
}

// The check sends requests and may block, so the status is locked after it has passed; an address
// that fails leaves the status as it was. The address shown is the normalized one, not the
// re-based one that was tested.
void TunnelManager::set_cached_url(const std::string& address) {
  if (address.empty()) return;
  const std::string base = public_address::normalize_public_download_base(address);
  if (base.empty() || !is_customer_tunnel(base)) return;
  if (!verify_customer_tunnel_health(base, this)) {
    support::log_line("Önbellekteki tünel adresi çevrimdışı, yok sayılıyor: {}", base);
    return;
  }
  update_status([&](TunnelStatus& s) {
    s.url = base;
    s.running = true;
    s.ready = true;
    s.error.reset();
    s.message = kReadyText;
  });
  set_connected(true);
}

#ifdef VELLANO_TEST_BUILD
void TunnelManager::set_status_for_tests(TunnelStatus status) {
  std::unique_lock<std::shared_mutex> lock(status_mu_);
  status_ = std::move(status);
  if (status_.ready) end_startup();
}
#endif

void TunnelManager::start_helper(support::LoopThread::Body body) {
  std::stop_token stop;
  {
    std::lock_guard<std::mutex> lock(program_stop_mu_);
    stop = program_stop_;
  }
  helpers_.start(std::move(body), std::move(stop));
}

bool TunnelManager::join_threads_until(std::chrono::steady_clock::time_point deadline) {
  const bool supervisor = join_supervisor_until(deadline);
  // join_until stands on the left so that the helpers are waited for even when the supervisor did
  // not end in time.
  return helpers_.join_until(deadline) && supervisor;
}

void TunnelManager::start_cached_address_check(std::function<void()> check, std::stop_token stop) {
  try {
    address_check_.start([check = std::move(check)](std::stop_token) { check(); }, std::move(stop));
  } catch (const std::system_error& e) {
    support::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace vellano::tunnel
