#include "tunnel/supervisor.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "public_address/address.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "support/log.h"
#include "support/stop.h"
#include "tunnel/config.h"
#include "tunnel/health.h"
#include "tunnel/programs.h"
#include "tunnel/providers.h"
#include "tunnel/public_base.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

// How a watch wait ended: after its whole time, early (a stop or a restart request), or
// because the program that gave the watched address is gone.
enum class Wait { Full, Early, ProgramGone };
using Request = TunnelManager::Request;

class Supervisor {
 public:
  Supervisor(std::shared_ptr<TunnelManager> m, state::AppState s, std::shared_ptr<support::EventSink> e,
             std::stop_token stop)
      : m_(std::move(m)), state_(std::move(s)), events_(std::move(e)), stop_(std::move(stop)), c_(config()) {}

  void run();

 private:
  bool stopping() const { return stop_.stop_requested(); }
  bool go_on() const { return m_->keep_running() && !stopping(); }
  void sleep_steps(int steps, std::chrono::milliseconds step) {
    for (int i = 0; i < steps; ++i) {
      if (!support::stop::sleep_for(stop_, step)) return;
    }
  }
  // The program that gave the watched address is looked at every slice: one that exited
  // (or left the slot) ends the wait, whatever its address still answers (behind a dead
  // program it may be another one's, or the local server's). An address adopted at
  // start-up has no program of ours.
  Wait watch_wait() {
    for (int slice = 0; slice < c_.watch_slices; ++slice) {
      if (!m_->keep_running() || stopping() || m_->take_restart_request() != Request::None) return Wait::Early;
      if (watched_program_ != 0) {
        (void)m_->poll_child();
        if (m_->current_program() != watched_program_) return Wait::ProgramGone;
      }
      sleep_steps(5, c_.watch_step);
    }
    return Wait::Full;
  }
  // The watched program is gone: its address is no longer stored for new links (the
  // reconnect that follows takes it off the status).
  void drop_gone_program_address() {
    const TunnelStatus st = m_->status();
    support::log_line("Tünel programı kapandı, yeniden bağlanılıyor: {}", st.url.value_or(""));
    if (st.url) clear_stored_if(*st.url);
  }
  // Ends early on the studio's request for a fresh cycle (taken: the next cycle serves
  // it) and, after a cycle that found the customer server not listening, as soon as it
  // listens. Any other request is left from a program already dropped.
  void backoff(bool until_server) {
    for (int i = 0; i < c_.backoff_steps; ++i) {
      if (!go_on() || m_->take_restart_request() == Request::FreshCycle) return;
      if (until_server && server_listening(state_)) return;
      support::stop::sleep_for(stop_, c_.backoff_step);
    }
  }
  void reset_probe() {
    last_probe_ = Clock::now();
    failures_ = 0;
  }
  // After a full watch wait: whether the live address must be replaced.
  bool periodic_needs_reconnect();
  void clear_stored_if(const std::string& address);
  void set_status(const std::function<void(TunnelStatus&)>& change) {
    m_->update_status(change);
    m_->emit(events_.get());
  }
  // One connection cycle. Restart: the studio asked for the tunnel anew while providers
  // were tried; a fresh cycle, with the order the settings give now, serves it at once.
  // A provider that gives itself up only moves the cycle on to the next provider.
  enum class Cycle { Published, Failed, Shown, Restart };
  Cycle connect_cycle();
  // What the studio is told for a started program that did not publish: its last output
  // line, or a sentence of ours when it printed none.
  std::string exit_reason(const std::string& name, bool exited);

  std::shared_ptr<TunnelManager> m_;
  state::AppState state_;
  std::shared_ptr<support::EventSink> events_;
  std::stop_token stop_;
  Config c_;
  Clock::time_point last_probe_ = Clock::now();
  int failures_ = 0;
  // The reason the last provider of the current cycle did not come up.
  std::string last_reason_;
  // The number of the program whose address is watched (TunnelManager::current_program),
  // 0 while none of ours is.
  std::uint64_t watched_program_ = 0;
};

bool Supervisor::periodic_needs_reconnect() {
  const TunnelStatus st = m_->status();
  if (!st.url) return true;
  const std::string url = *st.url;
  if ((st.provider && *st.provider == "bore") || is_relay_address(url)) {
    // A bore address lives only as long as its program.
    return !m_->child_running();
  }
  const bool due = failures_ > 0 || Clock::now() - last_probe_ >= c_.periodic_probe_interval;
  if (!due) return false;
  last_probe_ = Clock::now();
  if (verify_tunnel_health(url)) {
    failures_ = 0;
    return false;
  }
  // A check cut off by the program's stop says nothing about the address.
  if (stopping()) return false;
  ++failures_;
  support::log_line("Tünel adresi yanıt vermedi ({}/{}): {}", failures_, c_.probe_failures_to_reconnect, url);
  if (failures_ < c_.probe_failures_to_reconnect) return false;
  clear_stored_if(url);
  return true;
}

void Supervisor::clear_stored_if(const std::string& address) {
  try {
    auto g = state_.db->lock();
    const std::string stored = public_address::normalize_public_download_base(
        trim(settings::store::get_setting(g.conn(), "public_download_url").value_or("")));
    if (stored == address) settings::store::set_setting(g.conn(), "public_download_url", "");
  } catch (const std::exception&) {
  }
}

Supervisor::Cycle Supervisor::connect_cycle() {
  const auto order = provider_order(state_);
  if (order.empty()) {
    const std::string choice = support::ascii_lower(trim(read_setting(*state_.db, "tunnel_provider").value_or("")));
    std::string hint = kInstallCloudflaredHint;
    if (choice == "cloudflared") {
      hint = kCloudflaredMissingText;
    } else if (choice == "ngrok") {
      const bool token =
          !resolve_ngrok_authtoken(read_setting(*state_.db, "ngrok_authtoken").value_or("")).empty();
      hint = token ? kNgrokMissingHint : kNgrokTokenHint;
    }
    set_status([&](TunnelStatus& s) {
      s.running = false;
      s.ready = false;
      s.message = hint;
    });
    return Cycle::Shown;
  }
  last_reason_.clear();
  for (TunnelProvider p : order) {
    if (!go_on()) break;
    // A request other than the studio's is left from the provider before, now dropped.
    if (m_->take_restart_request() == Request::FreshCycle) return Cycle::Restart;
    const std::string name = display_name(p);
    support::log_line("Tünel: {} deneniyor", name);
    // No reason is shown while a provider is still being tried.
    set_status([&](TunnelStatus& s) {
      s.message = fmt::format("Bağlanıyor ({})...", name);
      s.provider = name;
      s.error.reset();
    });
    if (auto failed = m_->start_provider(p, state_, events_)) {
      last_reason_ = *failed;
      continue;
    }
    const std::uint64_t program = m_->current_program();
    const auto deadline = Clock::now() + c_.publish_wait;
    for (;;) {
      if (Clock::now() > deadline || !go_on()) {
        m_->kill_child();
        last_reason_ = exit_reason(name, false);
        break;
      }
      if (m_->active()) {
        watched_program_ = program;
        m_->set_just_published();
        return Cycle::Published;
      }
      if (m_->take_restart_request() == Request::FreshCycle) {
        support::log_line("Tünel: yeni ayarlarla baştan bağlanılıyor");
        m_->kill_child();
        return Cycle::Restart;
      }
      if (m_->take_given_up(program)) {
        // Its own reason (a rate limit, an intercepted relay): the next provider is
        // tried, and after the last one the back-off comes as for any failed cycle.
        support::log_line("Tünel: sağlayıcı değiştiriliyor…");
        m_->kill_child();
        last_reason_ = exit_reason(name, false);
        break;
      }
      const auto child = m_->poll_child();
      if (child == TunnelManager::ChildState::None || child == TunnelManager::ChildState::Exited) {
        m_->kill_child();
        last_reason_ = exit_reason(name, true);
        break;
      }
      sleep_steps(5, c_.publish_poll_step);
    }
  }
  return Cycle::Failed;
}

std::string Supervisor::exit_reason(const std::string& name, bool exited) {
  if (exited) {
    // The readers may still hold the program's last words for a moment after its exit.
    for (int i = 0; i < 25 && m_->readers_running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string line = m_->last_output_line();
  if (!line.empty()) return line;
  if (exited) return fmt::format("{} çalıştı ama hemen kapandı; programı terminalde deneyin.", name);
  return fmt::format("{} bir internet adresi vermedi; internet bağlantınızı kontrol edin.", name);
}

void Supervisor::run() {
  sleep_steps(1, c_.first_delay);
  if (!m_->keep_running()) return;
  for (;;) {
    if (!go_on()) return;
    bool reconnect = false;
    if (m_->take_just_published()) {
      m_->set_connected(true);
      reset_probe();
      const Wait wait = watch_wait();
      if (wait == Wait::Full) {
        if (!periodic_needs_reconnect()) continue;
        reconnect = true;
      } else if (wait == Wait::ProgramGone) {
        drop_gone_program_address();
        reconnect = true;
      }
    }
    if (!reconnect) {
      if (!m_->keep_running()) return;
      TunnelStatus st = m_->status();
      bool check = true;
      if (!st.url) {
        reconnect = true;
        check = false;
      } else if (st.ready) {
        m_->set_connected(true);
        const Wait wait = watch_wait();
        if (wait == Wait::Full) {
          if (!periodic_needs_reconnect()) continue;
          reconnect = true;
          check = false;
        } else if (wait == Wait::ProgramGone) {
          drop_gone_program_address();
          reconnect = true;
          check = false;
        } else {
          // Woken early (a restart request): the address may be gone meanwhile.
          st = m_->status();
          if (!st.url) {
            reconnect = true;
            check = false;
          }
        }
      }
      if (check && !reconnect) {
        const std::string url = *st.url;
        if (tunnel_is_healthy(url, st.provider, *m_)) {
          // A restart during the check took the address away: it is not made ready again.
          set_status([&](TunnelStatus& s) {
            if (s.ready || s.url != url) return;
            s.running = true;
            s.ready = true;
            s.message = kReadyText;
          });
          m_->set_connected(true);
          const Wait wait = watch_wait();
          if (wait == Wait::Full) continue;
          if (wait == Wait::ProgramGone) drop_gone_program_address();
          reconnect = true;
        } else {
          if (stopping()) return;
          if (is_customer_tunnel(url)) {
            support::log_line("Tünel adresi yanıt vermiyor, yeniden bağlanılıyor: {}", url);
            clear_stored_if(url);
          }
          reconnect = true;
        }
      }
    }
    // Reconnect.
    if (!m_->keep_running()) return;
    m_->kill_child();
    m_->set_connected(false);
    watched_program_ = 0;
    if (!m_->keep_running()) return;
    // A request made before this point is served by the cycle that begins now, and an
    // address published before it (a cycle a restart cut short) is gone.
    (void)m_->take_restart_request();
    (void)m_->take_just_published();
    Cycle cycle = Cycle::Failed;
    const bool serving = server_listening(state_);
    if (!serving) {
      // No program is started for a server that customers cannot reach.
      const std::string text = server_down_status_text(c_.port);
      set_status([&](TunnelStatus& s) {
        s.running = false;
        s.ready = false;
        s.url.reset();
        s.error.reset();
        s.message = text;
      });
      cycle = Cycle::Shown;
    } else {
      set_status([](TunnelStatus& s) {
        s.ready = false;
        s.running = true;
        s.url.reset();
        s.error.reset();
        s.message = kConnectingText;
      });
      try {
        cycle = connect_cycle();
      } catch (const std::exception& e) {
        support::log_line("Tünel döngüsü başarısız: {}", e.what());
      }
    }
    if (cycle == Cycle::Published) {
      reset_probe();
      continue;
    }
    if (cycle == Cycle::Restart) {
      // An address the abandoned program published meanwhile is not watched.
      (void)m_->take_just_published();
      continue;
    }
    if (!go_on()) return;
    // The first give-up ends the start-up time: messages waiting for a link are answered.
    m_->end_startup();
    if (cycle == Cycle::Failed) {
      const std::optional<std::string> reason =
          last_reason_.empty() ? std::nullopt : std::optional<std::string>(last_reason_);
      set_status([&](TunnelStatus& s) {
        s.running = false;
        s.error = reason;
        s.message = fmt::format("Bağlantı kurulamadı, {} sn sonra tekrar...", c_.backoff_steps);
      });
    }
    backoff(!serving);
  }
}

// Runs supervisors one after another while a restart sets keep-running again before the
// last one has ended; the caller has counted this supervisor (supervision_begins).
void supervise(const std::shared_ptr<TunnelManager>& manager, const state::AppState& state,
               const std::shared_ptr<support::EventSink>& events, const std::stop_token& stop) {
  // The health checks' HTTP calls give up when the stop comes.
  support::stop::ThreadToken installed(stop);
  try {
    do {
      Supervisor(manager, state, events, stop).run();
    } while (!manager->supervision_may_end(stop));
  } catch (...) {
    manager->supervision_ends();
    throw;
  }
}

}  // namespace

void run_supervisor(std::shared_ptr<TunnelManager> manager, state::AppState state,
                    std::shared_ptr<support::EventSink> events, std::stop_token stop) {
  manager->supervision_begins();
  supervise(manager, state, events, stop);
}

void TunnelManager::start_supervisor(state::AppState state, std::shared_ptr<support::EventSink> events,
                                     std::stop_token stop) {
  set_program_stop(stop);
  supervision_begins();
  start_supervisor_thread(std::move(state), std::move(events), std::move(stop));
}

void TunnelManager::start_supervisor_thread(state::AppState state, std::shared_ptr<support::EventSink> events,
                                            std::stop_token stop) {
  {
    std::lock_guard<std::mutex> lock(program_stop_mu_);
    program_stop_ = stop;
  }
  // The thread keeps the manager alive while it runs; the manager's destructor, should it
  // run on this thread, lets the thread end on its own.
  auto self = shared_from_this();
  try {
    supervisor_.start(
        [self, state = std::move(state), events = std::move(events)](std::stop_token token) {
          try {
            supervise(self, state, events, token);
          } catch (const std::exception& e) {
            support::log_line("Tünel denetçisi durdu: {}", e.what());
          }
        },
        std::move(stop));
  } catch (const std::system_error& e) {
    support::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace vellano::tunnel
