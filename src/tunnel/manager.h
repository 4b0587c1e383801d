// The tunnel manager: owner of the tunnel program's child process, its status and the
// flags its supervisor runs by.
//
// Locks: the process slot `inner` under a mutex of its own (it may stay held across a
// whole provider start, a bore download included), the status under a reader-writer lock
// held only while fields change (never while an event is emitted, while sleeping or
// while another lock is taken), the flags as atomics written without a lock, the bore
// relay host under a small mutex of its own, the count of supervisors under a mutex held
// while a restart decides whether to start one (and starts it) and while a supervisor
// decides whether to end; the server probe under a small mutex of its own, called outside
// it. Lock order where two are held: `inner`, then the database mutex; the supervisors'
// mutex, then the program's stop.
//
// Threads: the manager keeps every thread of the tunnel area — the supervisor, the check
// of the stored address, the spawner, and the running program's helpers (its output
// readers, ngrok's address poller, the named tunnel's re-test, a reaper of a child slow to
// die); the exit joins them (join_threads_until).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "support/bridge_types.h"
#include "support/stop.h"
#include "tunnel/process.h"

namespace vellano::tunnel {

struct TunnelStatus {
  bool running = false;
  bool ready = false;
  std::optional<std::string> url;
  // Why the customer connection is down, for the studio to act on: set only when every
  // provider of a cycle failed to start (the last one's reason: a missing program and
  // where to install it, or the last line of a program that exited); null while another
  // provider is tried, whenever ready, and after a stop or a restart.
  std::optional<std::string> error;
  std::string message;
  std::optional<std::string> provider;
  // Whether the program's customer server listens on its port: none while the manager
  // knows no server (set_server_probe). While it is false nothing of the tunnel reaches
  // the program: `ready` is false and `message` says why and what to do.
  std::optional<bool> server_listening;
};

// {running, ready, url, error, message, provider, server_listening}: the object of the
// "tunnel-status" event and of the status commands.
nlohmann::ordered_json to_json(const TunnelStatus& status);

// Sends the status to the window as the event "tunnel-status"; nothing without a sink.
void emit_status(support::EventSink* events, const TunnelStatus& status);

enum class TunnelProvider { Cloudflared, Ngrok, Bore };

// "cloudflared", "ngrok", "bore".
const char* display_name(TunnelProvider p);

inline constexpr const char* kReadyText = "Hazır — müşteri linkleri çalışır";
inline constexpr const char* kRestartText = "Yeni sağlayıcıyla bağlanıyor...";
inline constexpr const char* kConnectingText = "İnternet bağlantısı kuruluyor...";

// How long after the program's start the customer connection counts as still coming up
// when it has neither been ready nor given up yet.
inline constexpr std::chrono::minutes kStartupWindow{3};

// A running tunnel program: its process id and the read ends of its output pipes still
// owned by the slot (normally handed to the output readers).
struct TunnelChild {
  pid_t pid = -1;
  std::vector<int> pipe_fds;
};

class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  // No child, message "Bağlantı başlatılıyor...", keep-running set, every other flag
  // cleared. Starts no thread and no process.
  TunnelManager();
  // Stops and waits for the supervisor thread, kills and reaps a child still held, stops
  // and waits for the program's helpers and ends the spawner thread.
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // A copy of the current status (reader lock) with the customer server's state read
  // from the probe: while the server does not listen, not ready and the server's text
  // (server_down_status_text) as the message. Never fails.
  TunnelStatus status() const;
  // How the manager learns whether the program's customer server listens (set once the
  // server is started; any thread). Without one, server_listening stays none.
  using ServerProbe = std::function<bool()>;
  void set_server_probe(ServerProbe probe);
  // Changes the status under the write lock; `change` must not block or take a lock.
  void update_status(const std::function<void(TunnelStatus&)>& change);
  // Copies the status (read lock) and emits it to `events`, when given.
  void emit(support::EventSink* events) const;

  // The three flag writes of a stop, in this order: keep-running cleared, restart
  // request raised, connected cleared. No lock; any thread; harmless when repeated.
  void stop_flags();

  bool keep_running() const { return keep_running_.load(std::memory_order_acquire); }
  // The restart request (the wake-up of the supervisor's waits).
  bool wake_requested() const { return restart_requested_.load(std::memory_order_acquire) != 0; }
  // Whether a published or adopted address is live.
  bool active() const { return connected_.load(std::memory_order_acquire); }
  // Wakes the supervisor's waits (a stop, a kill that found a start under way). A
  // supervisor waiting for a provider to publish is not moved on by it.
  void request_restart() { restart_requested_.fetch_or(kWakeBit, std::memory_order_acq_rel); }
  // What a taken request asks for: FreshCycle when the studio asked for the tunnel anew
  // (a save, "Başlat": a new cycle from the first provider at once), Wake for any other.
  enum class Request { None, Wake, FreshCycle };
  // Reads and clears in one step.
  Request take_restart_request() {
    const unsigned bits = restart_requested_.exchange(0, std::memory_order_acq_rel);
    if (bits & kFreshBit) return Request::FreshCycle;
    return bits != 0 ? Request::Wake : Request::None;
  }

  // Each program the slot takes gets a number of its own (from 1); 0 is no program.
  // current_program is the number of the one the slot holds now: 0 once it was killed or
  // found exited. A program's helpers act on its output only while it is current, so a
  // program that was dropped can neither publish nor make the tunnel not ready.
  std::uint64_t current_program() const { return current_program_.load(std::memory_order_acquire); }
  bool is_current_program(std::uint64_t program) const { return program != 0 && current_program() == program; }
  // A program that cannot serve (Cloudflare's rate limit, an intercepted bore relay, a
  // spent ngrok quota) asks to be dropped: the supervisor waiting for it goes on with the
  // next provider of its cycle. Wakes the supervisor's waits. Ignored by a supervisor
  // waiting for another program.
  void give_up_program(std::uint64_t program) {
    given_up_.store(program, std::memory_order_release);
    request_restart();
  }
  // Whether `program` asked to be dropped; reads and clears in one step.
  bool take_given_up(std::uint64_t program) {
    std::uint64_t expected = program;
    return program != 0 && given_up_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  void set_connected(bool v) { connected_.store(v, std::memory_order_release); }
  void set_just_published() { just_published_.store(true, std::memory_order_release); }
  bool take_just_published() { return just_published_.exchange(false, std::memory_order_acq_rel); }

  // Whether the customer connection is still coming up: it has not been ready once, no
  // connection cycle has given up, the tunnel was not stopped, and the manager was made
  // less than kStartupWindow ago (support/clock.h). Messages whose answer needs a link
  // wait while this holds rather than being told that no link can be had.
  bool link_pending() const;
  // Ends the start-up time for good (a cycle that gave up, a stop, a failed start).
  void end_startup() { startup_over_.store(true, std::memory_order_release); }

  // The last output line of the running program that held no secret; cleared at each
  // start. The reason shown when the program exits before publishing.
  void note_output_line(const std::string& line);
  std::string last_output_line() const;
  // The output readers of programs started by this manager that are still reading.
  int readers_running() const { return readers_.load(std::memory_order_acquire); }
  void reader_started() { readers_.fetch_add(1, std::memory_order_acq_rel); }
  void reader_ended() { readers_.fetch_sub(1, std::memory_order_acq_rel); }

  // Whether the public bore relay is known to be intercepted on this network.
  bool bore_isp_blocked() const { return bore_isp_blocked_.load(std::memory_order_acquire); }
  void set_bore_isp_blocked(bool v) { bore_isp_blocked_.store(v, std::memory_order_release); }
  // The relay address bore was last started against (empty before the first start).
  std::string bore_publish_host() const;
  void set_bore_publish_host(std::string host);

  // Hands a started program to the slot (waits for `inner`); a program held before is
  // killed. Returns the program's number.
  std::uint64_t set_child(TunnelChild child);
  bool has_child();

  // Kills and reaps the program, if any, only when `inner` is free at that moment; when
  // it is busy it raises the restart request and returns. SIGKILL, up to five checks
  // 20 ms apart (a child still there goes to a reaper among the helpers), pipes closed.
  // Never fails.
  void kill_child();

  // kill_child for the program numbered `program` only: nothing when the slot holds
  // another one or none.
  void kill_program(std::uint64_t program);

  // What a poll of the slot found (takes `inner` and waits for it).
  enum class ChildState { None, Running, Exited, Unknown };
  // Polls the child without blocking on it; an exited child is reaped, its pipes closed
  // and the slot emptied.
  ChildState poll_child();
  // Whether a child is held and still running (for the bore liveness check).
  bool child_running();

  // The slot under its lock, for a provider start that keeps it across the whole start.
  std::unique_lock<std::mutex> lock_inner() { return std::unique_lock<std::mutex>(inner_mu_); }
  // Stores a child while the caller holds lock_inner(); a child held before has its
  // pipes closed and is killed. Returns the program's number.
  std::uint64_t store_child_locked(TunnelChild child);

  // Starts a program on the manager's spawner thread, which lives as long as the
  // manager, so that PR_SET_PDEATHSIG fires only when the manager is gone. Throws
  // support::Error with the system's text.
  Spawned spawn(const SpawnSpec& spec);

  // Stops the tunnel: the stop flags, kill_child, then the status "Durduruldu" (not
  // running, not ready, no address, no error; provider kept), published to `events`
  // when given. Returns the status afterwards. Never fails.
  TunnelStatus stop(support::EventSink* events);

  // Asks for a start with the stored settings, whatever ended the last one (the studio's
  // stop, a program that died or did not start, another program running): the status
  // first (not ready, no address, no error; running with kRestartText, or not running
  // with the server's text while the customer server does not listen), then keep-running
  // set again, a fresh cycle requested (Request::FreshCycle) and connected cleared; a
  // supervisor that is no longer running (stopped, or never started) is started anew on
  // a copy of `state` under the program's stop (set_program_stop), so that something
  // always works on the request. The status is published to `events` when given; last,
  // the program that ran before the request is killed (kill_program), never one started
  // on it. Returns false, changing nothing, once the program's stop has come. Never
  // fails.
  bool restart_with_new_provider(const state::AppState& state, std::shared_ptr<support::EventSink> events);

  // Where restart_later runs its restart: starts a piece of work on a thread the program
  // owns (app::Background::start_task) and returns whether it did. Set once at start-up;
  // any thread.
  using TaskStarter = std::function<bool(support::LoopThread::Body body)>;
  void set_task_starter(TaskStarter starter);
  // The program's stop, under which a supervisor that a restart starts runs (also set by
  // start_supervisor). Any thread.
  void set_program_stop(std::stop_token stop);
  // A restart a settings save asks for. Once the program's stop has come it returns
  // false and changes nothing. Otherwise the stored public_download_url is emptied (before
  // any new address can be published; a failure is ignored) and restart_with_new_provider
  // runs on a thread of the task starter, so that the caller does not wait for the
  // program's end, or on the caller's thread when no starter is set or it starts nothing;
  // returns true. The manager must be held by a shared_ptr. Takes the database mutex
  // briefly: the caller must not hold it.
  bool restart_later(const state::AppState& state, std::shared_ptr<support::EventSink> events);

  // Whether a tunnel program of this manager runs now: a child that has not exited, or a
  // provider's start holding the slot. Does not reap and never waits for a start.
  bool program_running();

  // The count of supervisors at work, by which a restart knows whether one will take its
  // request. A supervisor begins once (run_supervisor, start_supervisor) and asks
  // supervision_may_end each time its loop returns: false (it goes on) when keep-running
  // was set again meanwhile and `stop` has not come; true, and it is no longer counted,
  // otherwise. supervision_ends takes it off the count without asking (a supervisor that
  // failed).
  void supervision_begins();
  bool supervision_may_end(const std::stop_token& stop);
  void supervision_ends();

  // Adopts a stored public address: normalised, refused when empty or not for
  // customers; taken (ready, "Hazır — müşteri linkleri çalışır", connected, no event)
  // only when the customer health check passes, else one log line. Blocks for the
  // check; no lock may be held by the caller.
  void set_cached_url(const std::string& address);

  // Starts one provider (see tunnel/providers.h). Ok is an empty optional; an error is
  // the reason text. Takes `inner` (for ngrok and bore across the whole start) and the
  // database mutex briefly: the caller holds neither.
  std::optional<std::string> start_provider(TunnelProvider provider, const state::AppState& state,
                                            std::shared_ptr<support::EventSink> events);

  // The studio's "Başlat": the tunnel under its supervisor, as restart_with_new_provider
  // makes it (also after a stop), with kConnectingText as the first status; returns the
  // status at once, while the supervisor tries the providers in turn. Throws
  // support::Error "Tünel başlatılamadı" when provider_order is empty (nothing is
  // started then) or once the program's stop has come.
  TunnelStatus start(const state::AppState& state, std::shared_ptr<support::EventSink> events);

  // Starts the supervisor thread (tunnel/supervisor.h), which the manager keeps; it ends
  // when the tunnel is stopped, when `stop` (the program's) is stopped or when the manager
  // goes. `stop` also becomes the stop of the helpers started from now on. A supervisor
  // started before is stopped and waited for first. The manager must be held by a
  // shared_ptr. A thread that cannot be made ends the program with "failed to spawn
  // thread".
  void start_supervisor(state::AppState state, std::shared_ptr<support::EventSink> events, std::stop_token stop = {});
  // Runs the one-time check of the stored address on a thread the manager keeps, under
  // `stop`. A thread that cannot be made ends the program with "failed to spawn thread".
  void start_cached_address_check(std::function<void()> check, std::stop_token stop = {});
  // Waits until `deadline` for the supervisor thread and the address check to end after
  // a stop, then joins them. Returns whether neither is left (also when none was started).
  bool join_supervisor_until(std::chrono::steady_clock::time_point deadline) {
    const bool check = address_check_.join_until(deadline);
    return supervisor_.join_until(deadline) && check;
  }
  // Whether the supervisor thread or the address check has been started and not joined yet.
  bool supervisor_joinable() const { return supervisor_.joinable() || address_check_.joinable(); }

  // Runs one helper of the running program on a thread the manager keeps: its token
  // stops with the program's stop (the one start_supervisor was given) and when the
  // manager goes. A helper holds the manager only weakly. Any thread. Throws
  // std::system_error when no thread can be made.
  void start_helper(support::LoopThread::Body body);
  // The exit's wait for the tunnel area: join_supervisor_until, then the helpers, within
  // `deadline`. Returns whether every thread was joined.
  bool join_threads_until(std::chrono::steady_clock::time_point deadline);
  // Whether any thread of the manager but the spawner has been started and not joined.
  bool threads_joinable() const { return supervisor_joinable() || helpers_.any_joinable(); }

#ifdef VELLANO_TEST_BUILD
  // Replaces the status as a tunnel program would (tests).
  void set_status_for_tests(TunnelStatus status);
#endif

 private:
  static constexpr unsigned kWakeBit = 1;
  static constexpr unsigned kFreshBit = 2;
  // restart_with_new_provider and start: the status with `message` (or the server's text),
  // the child killed, keep-running set, a fresh cycle requested, a supervisor started when
  // none works. False once the program's stop has come.
  bool begin_fresh_cycle(const state::AppState& state, const std::shared_ptr<support::EventSink>& events,
                         const std::string& message);
  void spawner_loop();
  // Kills and reaps the child, closes the pipes it still holds.
  void release(TunnelChild& child);

  std::atomic<bool> connected_{false};
  std::atomic<bool> keep_running_{true};
  std::atomic<unsigned> restart_requested_{0};
  std::atomic<bool> just_published_{false};
  std::atomic<std::uint64_t> programs_started_{0};
  std::atomic<std::uint64_t> current_program_{0};
  std::atomic<std::uint64_t> given_up_{0};
  std::atomic<bool> bore_isp_blocked_{false};
  std::atomic<bool> startup_over_{false};
  std::atomic<int> readers_{0};
  std::chrono::steady_clock::time_point made_at_;

  mutable std::mutex output_mu_;
  std::string last_output_line_;

  mutable std::mutex bore_host_mu_;
  std::string bore_publish_host_;

  std::mutex inner_mu_;
  std::optional<TunnelChild> child_;

  mutable std::shared_mutex status_mu_;
  TunnelStatus status_;

  // The spawner thread, started at the first spawn.
  std::mutex spawn_mu_;
  std::condition_variable spawn_cv_;
  std::deque<std::function<void()>> spawn_jobs_;
  bool spawner_stop_ = false;
  support::LoopThread spawner_;

  support::LoopThread supervisor_;
  support::LoopThread address_check_;

  // The program's helpers and the stop they are started under.
  support::ThreadGroup helpers_;
  mutable std::mutex program_stop_mu_;
  std::stop_token program_stop_;

  std::mutex starter_mu_;
  TaskStarter starter_;

  mutable std::mutex probe_mu_;
  ServerProbe probe_;

  // Guards the count of supervisors and the decision to end or start one.
  std::mutex supervise_mu_;
  int supervisors_ = 0;
  std::stop_token program_stop() const;
  // Starts the supervisor thread of a supervisor already counted.
  void start_supervisor_thread(state::AppState state, std::shared_ptr<support::EventSink> events,
                               std::stop_token stop);
};

// The status line while the customer server cannot listen on `port`: which port, and
// what the studio can do.
std::string server_down_status_text(std::uint16_t port);

}  // namespace vellano::tunnel
