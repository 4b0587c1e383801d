#include "tunnel/supervisor.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "dashboard/figures.h"
#include "delivery/public_url.h"
#include "mail/filter.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "support/log.h"
#include "support/stop.h"
#include "tunnel/config.h"
#include "tunnel/health.h"
#include "tunnel/programs.h"
#include "tunnel/providers.h"
#include "turkish/text.h"
#include "wedding/settings_store.h"

namespace vellano::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

enum class Wait { Full, Early };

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
  Wait watch_wait() {
    for (int slice = 0; slice < c_.watch_slices; ++slice) {
      if (!m_->keep_running() || stopping() || m_->take_restart_request()) return Wait::Early;
      sleep_steps(5, c_.watch_step);
    }
    return Wait::Full;
  }
  void backoff() {
    for (int i = 0; i < c_.backoff_steps; ++i) {
      if (!go_on()) return;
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
  // One connection cycle.
  enum class Cycle { Published, Failed, Shown };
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
    const std::string stored = delivery::normalize_public_download_base(
        trim(wedding::repository::get_setting(g.conn(), "public_download_url").value_or("")));
    if (stored == address) wedding::repository::set_setting(g.conn(), "public_download_url", "");
  } catch (const std::exception&) {
  }
}

Supervisor::Cycle Supervisor::connect_cycle() {
  if (!server_listening(state_)) {
    const std::string text = fmt::format(fmt::runtime(kServerDownText), c_.port);
    set_status([&](TunnelStatus& s) {
      s.running = false;
      s.ready = false;
      s.message = text;
    });
    return Cycle::Shown;
  }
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
    const auto deadline = Clock::now() + c_.publish_wait;
    for (;;) {
      if (Clock::now() > deadline || !go_on()) {
        m_->kill_child();
        last_reason_ = exit_reason(name, false);
        break;
      }
      if (m_->active()) {
        m_->set_just_published();
        return Cycle::Published;
      }
      if (m_->take_restart_request()) {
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
      if (watch_wait() == Wait::Full) {
        if (!periodic_needs_reconnect()) continue;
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
        if (watch_wait() == Wait::Full) {
          if (!periodic_needs_reconnect()) continue;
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
          if (!m_->status().ready) {
            set_status([](TunnelStatus& s) {
              s.running = true;
              s.ready = true;
              s.message = kReadyText;
            });
          }
          m_->set_connected(true);
          if (watch_wait() == Wait::Full) continue;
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
    if (!m_->keep_running()) return;
    set_status([](TunnelStatus& s) {
      s.ready = false;
      s.running = true;
      s.url.reset();
      s.error.reset();
      s.message = kConnectingText;
    });
    Cycle cycle = Cycle::Failed;
    try {
      cycle = connect_cycle();
    } catch (const std::exception& e) {
      support::log_line("Tünel döngüsü başarısız: {}", e.what());
    }
    if (cycle == Cycle::Published) {
      reset_probe();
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
    backoff();
  }
}

}  // namespace

void run_supervisor(std::shared_ptr<TunnelManager> manager, state::AppState state,
                    std::shared_ptr<support::EventSink> events, std::stop_token stop) {
  // The health checks' HTTP calls give up when the stop comes.
  support::stop::ThreadToken installed(stop);
  Supervisor(std::move(manager), std::move(state), std::move(events), std::move(stop)).run();
}

void TunnelManager::start_supervisor(state::AppState state, std::shared_ptr<support::EventSink> events,
                                     std::stop_token stop) {
  // The thread keeps the manager alive while it runs; the manager's destructor, should it
  // run on this thread, lets the thread end on its own.
  auto self = shared_from_this();
  try {
    supervisor_.start(
        [self, state = std::move(state), events = std::move(events)](std::stop_token token) {
          try {
            run_supervisor(self, state, events, std::move(token));
          } catch (const std::exception& e) {
            support::log_line("Tünel denetçisi durdu: {}", e.what());
          }
        },
        std::move(stop));
  } catch (const std::system_error& e) {
    support::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void TunnelManager::start_cached_address_check(std::function<void()> check, std::stop_token stop) {
  try {
    address_check_.start([check = std::move(check)](std::stop_token) { check(); }, std::move(stop));
  } catch (const std::system_error& e) {
    support::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

bool migrate_tunnel_settings_for_cloudflare(db::Connection& conn) {
  auto get = [&](const char* key) -> std::optional<std::string> {
    try {
      return wedding::repository::get_setting(conn, key).value_or("");
    } catch (const std::exception& e) {
      support::log_line("Tünel ayarı okunamadı ({}): {}", key, e.what());
      return std::nullopt;
    }
  };
  auto put = [&](const char* key, const std::string& value) {
    try {
      wedding::repository::set_setting(conn, key, value);
    } catch (const std::exception&) {
    }
  };
  const auto provider_raw = get("tunnel_provider");
  const auto url_raw = get("public_download_url");
  const auto cf_url_raw = get("cloudflared_url");
  const std::string p = support::ascii_lower(trim(provider_raw.value_or("")));
  bool to_auto = false;
  if (provider_raw) {
    if (p.empty()) {
      to_auto = true;
    } else if (p == "ngrok") {
      // Only an installation that has no token anywhere moves away from ngrok.
      const auto token = get("ngrok_authtoken");
      to_auto = token && resolve_ngrok_authtoken(*token).empty();
    } else if (p == "cloudflared") {
      const auto token = get("cloudflared_token");
      to_auto = token && cf_url_raw && !cloudflare_named_config(*token, *cf_url_raw);
    }
  }
  const std::string cf = cf_url_raw ? trim(*cf_url_raw) : std::string();
  const bool drop_example = !cf.empty() && is_placeholder_cloudflare_url(cf);
  const bool drop_invalid = !cf.empty() && !drop_example && !is_valid_named_tunnel_url(cf);
  const bool drop_ngrok = url_raw && support::ascii_lower(*url_raw).find("ngrok") != std::string::npos;
  if (!to_auto && !drop_example && !drop_invalid && !drop_ngrok) return false;
  if (to_auto) {
    put("tunnel_provider", "auto");
    support::log_line(
        "Tünel: sağlayıcı otomatik (bore) olarak ayarlandı — Cloudflare için domain hazır olunca token girin");
  }
  if (drop_example) {
    put("cloudflared_url", "");
    support::log_line("Tünel: örnek Cloudflare adresi temizlendi");
  }
  if (drop_invalid) {
    put("cloudflared_url", "");
    support::log_line("Tünel: geçersiz Cloudflare adresi temizlendi (alt alan gerekli, örn. indir.studyoadi.com.tr)");
  }
  if (drop_ngrok) {
    put("public_download_url", "");
    support::log_line("Tünel: eski ngrok adresi temizlendi");
  }
  return true;
}

bool should_clear_ngrok_cache_for_auto_cloudflare(const std::string& tunnel_provider, const std::string& address,
                                                  bool cloudflared_found) {
  if (!cloudflared_found) return false;
  const std::string p = support::ascii_lower(trim(tunnel_provider));
  if (p != "" && p != "auto" && p != "ngrok" && p != "cloudflared") return false;
  return support::ascii_lower(address).find("ngrok") != std::string::npos;
}

void run_startup_maintenance(std::shared_ptr<TunnelManager> manager, state::AppState state,
                             std::shared_ptr<support::EventSink> events, std::stop_token stop) {
  // The probe runs a program: never under the database mutex.
  const bool cloudflared_found = find_cloudflared().has_value();
  const Config c = config();
  std::string address;
  try {
    auto g = state.db->lock();
    // E-mail conversations that are not customer conversations (newsletters, bank mail
    // kept by an older filter) go first; the dashboard must not keep showing them.
    try {
      const std::int64_t purged = mail::filter::purge_non_customer_email_sessions(g.conn());
      dashboard::invalidate_dashboard_cache();
      if (purged > 0) support::log_line("Müşteri olmayan {} e-posta oturumu temizlendi", purged);
    } catch (const std::exception& e) {
      support::log_line("E-posta oturumları temizlenemedi: {}", e.what());
    }
    const bool changed = migrate_tunnel_settings_for_cloudflare(g.conn());
    std::string provider;
    bool read_ok = true;
    try {
      address = wedding::repository::get_setting(g.conn(), "public_download_url").value_or("");
      provider = wedding::repository::get_setting(g.conn(), "tunnel_provider").value_or("auto");
    } catch (const std::exception& e) {
      support::log_line("Tünel ayarları okunamadı: {}", e.what());
      read_ok = false;
      address.clear();
    }
    if (read_ok) {
      if (changed || should_clear_ngrok_cache_for_auto_cloudflare(provider, address, cloudflared_found)) {
        try {
          wedding::repository::set_setting(g.conn(), "public_download_url", "");
        } catch (const std::exception&) {
        }
        support::log_line("Otomatik mod: eski ngrok adresi temizlendi — bore tüneli tercih edilecek");
        address.clear();
      } else {
        const std::string lower = turkish::unicode_lowercase(address);
        if (lower.find(c.localtunnel_short_host) != std::string::npos ||
            lower.find(c.localtunnel_long_host) != std::string::npos) {
          try {
            wedding::repository::set_setting(g.conn(), "public_download_url", "");
          } catch (const std::exception&) {
          }
          support::log_line("Eski localtunnel adresi temizlendi — ngrok/bore ile yenilenecek");
          address.clear();
        }
      }
    }
  } catch (const std::exception& e) {
    support::log_line("Tünel bakımı atlandı: {}", e.what());
    address.clear();
  }
  address = trim(address);
  if (!address.empty()) {
    manager->set_cached_url(address);
    if (support::ascii_lower(address).find(support::ascii_lower(c.relay_host)) == std::string::npos) {
      const std::string base = delivery::normalize_public_download_base(address);
      manager->start_cached_address_check([base, db = state.db] { check_cached_public_url(base, db); }, stop);
    }
  }
  if (stop.stop_requested()) return;
  manager->start_supervisor(std::move(state), std::move(events), std::move(stop));
}

}  // namespace vellano::tunnel
