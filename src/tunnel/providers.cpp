#include "tunnel/providers.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stop_token>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "branding/paths.h"
#include "delivery/links.h"
#include "delivery/server.h"
#include "public_address/address.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/http.h"
#include "support/log.h"
#include "support/stop.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "tunnel/config.h"
#include "tunnel/health.h"
#include "tunnel/programs.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

std::mutex listening_mu;
std::optional<bool> listening_answer;

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

bool number_neighbour(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

bool has_whole_number(const std::string& line, std::string_view number) {
  std::size_t pos = 0;
  while ((pos = line.find(number, pos)) != std::string::npos) {
    const bool left_ok = pos == 0 || !number_neighbour(line[pos - 1]);
    const std::size_t end = pos + number.size();
    const bool right_ok = end >= line.size() || !number_neighbour(line[end]);
    if (left_ok && right_ok) return true;
    ++pos;
  }
  return false;
}

void upsert(db::DbMutex& db, const std::string& key, const std::string& value) {
  try {
    auto g = db.lock();
    settings::store::set_setting(g.conn(), key, value);
  } catch (const std::exception& e) {
    support::log_line("Tünel: {} yazılamadı: {}", key, e.what());
  }
}

// Makes the tunnel not ready with `text`, while `program` is the slot's program (checked
// under the status lock, so that a program dropped meanwhile cannot take the status of
// the next one). Returns whether it did.
bool mark_not_ready(TunnelManager& m, support::EventSink* events, const char* text, std::uint64_t program) {
  bool marked = false;
  m.update_status([&](TunnelStatus& s) {
    if (!m.is_current_program(program)) return;
    s.message = text;
    s.ready = false;
    s.url.reset();
    s.error.reset();
    marked = true;
  });
  if (marked) m.emit(events);
  return marked;
}

// A state copy for threads that outlive a call: without the tunnel handle, so that the
// threads do not keep the manager alive (they hold it weakly).
state::AppState helper_state(const state::AppState& state) {
  state::AppState s = state.clone_for_background();
  s.tunnel.reset();
  return s;
}

// Reads the pipe `fd` to its end and hands each line (without its "\n") to `deliver`;
// returns early when `stop` is stopped. Closes nothing.
void read_lines(int fd, const std::stop_token& stop, const std::function<void(std::string)>& deliver) {
  // The stop wakes the wait through an event descriptor; without one the wait looks at
  // the stop now and then.
  const support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [&wake] {
    if (!wake.valid()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  std::string pending;
  char buf[8192];
  for (;;) {
    if (stop.stop_requested()) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(p, wake.valid() ? 2 : 1, wake.valid() ? -1 : 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0 || (p[0].revents == 0)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string raw = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      deliver(std::move(raw));
    }
  }
  if (!pending.empty()) deliver(std::move(pending));
}

void start_reader(TunnelManager& manager, state::AppState state, std::shared_ptr<support::EventSink> events,
                  TunnelProvider provider, std::uint64_t program, int fd, std::vector<std::string> secrets) {
  std::weak_ptr<TunnelManager> weak = manager.weak_from_this();
  manager.reader_started();
  auto body = [weak, state = std::move(state), events, provider, program, fd, secrets = std::move(secrets)](
                  std::stop_token stop) {
    read_lines(fd, stop, [&](std::string raw) {
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      const std::string line = support::valid_utf8(raw);
      auto m = weak.lock();
      if (!m) return;
      try {
        handle_line(*m, state, events.get(), provider, program, line, secrets);
      } catch (const std::exception& e) {
        support::log_line("Tünel çıktısı işlenemedi: {}", e.what());
      }
    });
    ::close(fd);
    if (auto m = weak.lock()) m->reader_ended();
  };
  try {
    manager.start_helper(std::move(body));
  } catch (...) {
    ::close(fd);
    manager.reader_ended();
    throw;
  }
}

void start_ngrok_poller(TunnelManager& manager, state::AppState state, std::shared_ptr<support::EventSink> events,
                       std::uint64_t program) {
  manager.start_helper([weak = manager.weak_from_this(), state = std::move(state), events,
                        program](std::stop_token stop) {
    const Config c = config();
    for (int attempt = 0; attempt < c.ngrok_attempts; ++attempt) {
      {
        auto m = weak.lock();
        if (!m || m->active() || !m->keep_running() || !m->is_current_program(program)) return;
      }
      std::optional<std::string> url;
      try {
        support::http::Request req;
        req.url = c.ngrok_api_url;
        req.timeout = c.ngrok_api_timeout;
        req.connect_timeout = c.ngrok_api_timeout;
        req.resolve = c.resolve;
        url = ngrok_public_url(support::http::request(req).body, c.port);
      } catch (const std::exception&) {
      }
      if (url) {
        if (auto m = weak.lock()) publish_url(*m, state, events.get(), *url, "ngrok", program);
        return;
      }
      if (!support::stop::sleep_for(stop, c.ngrok_attempt_pause)) return;
    }
  });
}

// The named tunnel's address is fixed: it is tested again until it answers, the program
// is gone or the publish wait is over.
void start_named_retest(TunnelManager& manager, state::AppState state, std::shared_ptr<support::EventSink> events,
                        std::string address, std::uint64_t program) {
  manager.start_helper(
      [weak = manager.weak_from_this(), state = std::move(state), events, address, program](std::stop_token stop) {
        const Config c = config();
        const auto deadline = std::chrono::steady_clock::now() + c.publish_wait;
        while (std::chrono::steady_clock::now() < deadline) {
          if (!support::stop::sleep_for(stop, c.named_retest_step)) return;
          auto m = weak.lock();
          if (!m || m->active() || !m->keep_running() || !m->is_current_program(program)) return;
          if (m->poll_child() != TunnelManager::ChildState::Running) return;
          if (verify_tunnel_health(address)) {
            publish_url(*m, state, events.get(), address, "cloudflared", program);
            return;
          }
        }
      });
}

// ---- the steps of a provider's start ----

// What a provider's start made: its program, the secrets its output must never show and,
// for a named Cloudflare tunnel, the tunnel's fixed address.
struct Launched {
  Spawned spawned;
  std::vector<std::string> secrets;
  std::optional<std::string> named_address;
};
// The started program, or the reason it could not be started.
using Launch = std::variant<Launched, std::string>;

Launch spawn_program(TunnelManager& manager, const SpawnSpec& spec, const char* name) {
  try {
    return Launched{manager.spawn(spec), {}, std::nullopt};
  } catch (const std::exception& e) {
    return fmt::format("{} başlatılamadı: {}", name, e.what());
  }
}

Launch launch_quick_tunnel(TunnelManager& manager, const std::string& port) {
  auto program = find_cloudflared();
  if (!program) return std::string(kCloudflaredMissingText);
  SpawnSpec spec;
  spec.program = *program;
  spec.args = {"tunnel", "--loglevel", "info", "--no-prechecks", "--url", "http://127.0.0.1:" + port};
  return spawn_program(manager, spec, "cloudflared");
}

// The named tunnel when a usable token and address are stored, else (or when it cannot
// start) the quick tunnel.
Launch launch_cloudflared(TunnelManager& manager, const state::AppState& state, const std::string& port) {
  const std::optional<std::string> token = read_setting(*state.db, "cloudflared_token");
  const std::string url = read_setting(*state.db, "cloudflared_url").value_or("");
  // An unreadable token counts as absent: the quick tunnel runs.
  const auto named = token ? cloudflare_named_config(*token, url) : std::nullopt;
  if (!named) {
    if (token && !trim(*token).empty() && is_placeholder_cloudflare_url(url)) {
      support::log_line("Cloudflare: örnek adres girilmiş — hızlı tünel açılıyor (token şimdilik kullanılmıyor)");
    }
    return launch_quick_tunnel(manager, port);
  }
  Launch launched = std::string(kCloudflaredMissingText);
  if (auto program = find_cloudflared()) {
    SpawnSpec spec;
    spec.program = *program;
    spec.args = {"tunnel", "--no-autoupdate", "run"};
    spec.env = {{"TUNNEL_TOKEN", named->first}};
    launched = spawn_program(manager, spec, "cloudflared");
  }
  if (auto* reason = std::get_if<std::string>(&launched)) {
    support::log_line("Cloudflare named tunnel başarısız ({}) — hızlı tünel deneniyor", *reason);
    return launch_quick_tunnel(manager, port);
  }
  Launched& run = std::get<Launched>(launched);
  run.secrets.push_back(named->first);
  run.named_address = named->second;
  return launched;
}

// Writes ngrok's traffic policy into the data folder and sets `path` to it; returns the
// reason when it cannot.
std::optional<std::string> write_ngrok_policy(std::string& path) {
  const std::filesystem::path dir = branding::resolve_app_data_dir();
  const std::filesystem::path policy = dir / "ngrok-skip-warning.yml";
  try {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(policy, std::ios::binary | std::ios::trunc);
    out << ngrok_policy_text();
    out.close();
    if (!out) throw support::Error(ec ? ec.message() : std::string("yazma hatası"));
  } catch (const std::exception& e) {
    return fmt::format("ngrok policy yazılamadı: {}", e.what());
  }
  path = policy.string();
  if (!support::is_valid_utf8(path)) return std::string("ngrok policy yolu geçersiz");
  return std::nullopt;
}

Launch launch_ngrok(TunnelManager& manager, const state::AppState& state, const std::string& port) {
  const std::string token = resolve_ngrok_authtoken(read_setting(*state.db, "ngrok_authtoken").value_or(""));
  if (token.empty()) return std::string("ngrok token yok");
  auto program = find_ngrok();
  if (!program) return std::string("ngrok bulunamadı");
  std::string policy;
  if (auto reason = write_ngrok_policy(policy)) return *reason;
  SpawnSpec spec;
  spec.program = *program;
  spec.args = {"http", port, "--log=stdout", "--traffic-policy-file", policy};
  spec.env = {{"NGROK_AUTHTOKEN", token}};
  Launch launched = spawn_program(manager, spec, "ngrok");
  if (auto* run = std::get_if<Launched>(&launched)) run->secrets.push_back(token);
  return launched;
}

// bore, downloaded first when missing, against the relay's address as the DNS-over-HTTPS
// answer gives it (the relay's name when none).
Launch launch_bore(TunnelManager& manager, const std::string& port) {
  const Config c = config();
  auto program = find_bore();
  if (!program) {
    try {
      download_bore();
    } catch (const std::exception& e) {
      support::log_line("bore indirilemedi: {}", e.what());
    }
    program = find_bore();
    // What the studio can act on is the missing program, whatever the download said.
    if (!program) return std::string(kBoreMissingText);
  }
  const std::string relay = resolve_bore_pub_ip_via_doh().value_or(c.relay_host);
  manager.set_bore_publish_host(relay);
  manager.set_bore_isp_blocked(false);
  if (relay != c.relay_host) support::log_line("bore: {} ISS atlatılıyor — uzak sunucu {}", c.relay_host, relay);
  SpawnSpec spec;
  spec.program = *program;
  spec.args = {"local", port, "--to", relay};
  return spawn_program(manager, spec, "bore");
}

// The started program's helpers: its output readers and, for ngrok, the poller of its
// local API. They get a copy of the state without the manager, which they hold weakly.
void start_program_helpers(TunnelManager& manager, TunnelProvider provider, const state::AppState& bg,
                           const std::shared_ptr<support::EventSink>& events, const Launched& run,
                           std::uint64_t program) {
  if (provider == TunnelProvider::Ngrok) start_ngrok_poller(manager, bg, events, program);
  if (run.spawned.out_fd >= 0) start_reader(manager, bg, events, provider, program, run.spawned.out_fd, run.secrets);
  if (run.spawned.err_fd >= 0) start_reader(manager, bg, events, provider, program, run.spawned.err_fd, run.secrets);
}

// A named tunnel's address is published once it answers; until then it is tested again
// and the status says the tunnel is still starting.
void publish_named_address(TunnelManager& manager, const state::AppState& state, const state::AppState& bg,
                           const std::shared_ptr<support::EventSink>& events, const std::string& address,
                           std::uint64_t program) {
  const std::string base = public_address::normalize_public_download_base(address);
  bool published = false;
  if (!base.empty() && !is_placeholder_cloudflare_url(base)) {
    if (verify_tunnel_health(base)) {
      publish_url(manager, state, events.get(), base, "cloudflared", program);
      published = true;
    } else {
      support::log_line("Cloudflare adresi henüz yanıt vermiyor: {}", base);
      start_named_retest(manager, bg, events, base, program);
    }
  }
  if (!published && !manager.active()) {
    manager.update_status([&](TunnelStatus& s) {
      if (!manager.is_current_program(program)) return;
      s.message = kNamedNotReadyText;
      s.ready = false;
      s.error.reset();
    });
  }
}

}  // namespace

std::string ngrok_policy_text() {
  return "on_http_request:\n"
         "  - actions:\n"
         "      - type: add-headers\n"
         "        config:\n"
         "          headers:\n"
         "            ngrok-skip-browser-warning: \"true\"\n";
}

LineTrigger line_trigger(TunnelProvider provider, const std::string& line) {
  const std::string lower = support::ascii_lower(line);
  switch (provider) {
    case TunnelProvider::Ngrok:
      if (contains(lower, "err_ngrok_3200") || contains(lower, "bandwidth limit") ||
          contains(lower, "reached its free plan bandwidth")) {
        return LineTrigger::NgrokQuota;
      }
      return LineTrigger::None;
    case TunnelProvider::Cloudflared:
      if (has_whole_number(lower, "429") || has_whole_number(lower, "1015") || contains(lower, "quicktunnel") ||
          contains(lower, "too many requests")) {
        return LineTrigger::CloudflareLimit;
      }
      return LineTrigger::None;
    case TunnelProvider::Bore:
      return LineTrigger::None;
  }
  return LineTrigger::None;
}

std::optional<std::string> find_quick_tunnel_address(const std::string& line) {
  const std::string suffix = "." + config().quick_tunnel_domain;
  std::size_t pos = 0;
  while ((pos = line.find("https://", pos)) != std::string::npos) {
    std::size_t i = pos + 8;
    const std::size_t start = i;
    while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= '0' && line[i] <= '9') ||
                               line[i] == '-')) {
      ++i;
    }
    if (i > start && line.compare(i, suffix.size(), suffix) == 0) return line.substr(pos, i + suffix.size() - pos);
    pos += 8;
  }
  return std::nullopt;
}

std::optional<std::string> find_bore_address(const std::string& line) {
  const std::string lower = support::ascii_lower(line);
  const std::size_t pos = lower.find("listening at ");
  if (pos == std::string::npos) return std::nullopt;
  std::string rest = trim(line.substr(pos + 13));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> ngrok_public_url(const std::string& api_body, std::uint16_t port) {
  try {
    const auto j = nlohmann::json::parse(api_body);
    if (!j.is_object() || !j.contains("tunnels") || !j.at("tunnels").is_array()) return std::nullopt;
    const std::string our_port = std::to_string(port);
    for (const auto& t : j.at("tunnels")) {
      if (!t.is_object() || !t.contains("public_url") || !t.at("public_url").is_string()) continue;
      const std::string url = t.at("public_url").get<std::string>();
      if (url.rfind("https://", 0) != 0) continue;
      // Another ngrok session of the same account may forward another port.
      if (!t.contains("config") || !t.at("config").is_object() || !t.at("config").contains("addr") ||
          !t.at("config").at("addr").is_string()) {
        continue;
      }
      std::string addr = t.at("config").at("addr").get<std::string>();
      while (!addr.empty() && addr.back() == '/') addr.pop_back();
      const std::size_t colon = addr.rfind(':');
      const std::string addr_port = colon == std::string::npos ? addr : addr.substr(colon + 1);
      if (addr_port != our_port) continue;
      return url;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void handle_line(TunnelManager& manager, const state::AppState& state, support::EventSink* events,
                 TunnelProvider provider, std::uint64_t program, const std::string& line,
                 const std::vector<std::string>& secrets) {
  bool secret = false;
  for (const auto& s : secrets) {
    if (!s.empty() && line.find(s) != std::string::npos) secret = true;
  }
  if (!secret) {
    support::log_line("[{}] {}", display_name(provider), line);
    // A line with a secret is never kept: the kept line may reach the window.
    if (!trim(line).empty()) manager.note_output_line(trim(line));
  }

  // The lines of a program that was dropped (killed, or found exited) change nothing:
  // neither the status nor the provider the supervisor now waits for.
  if (!manager.is_current_program(program)) return;
  const LineTrigger trigger = line_trigger(provider, line);
  if (trigger == LineTrigger::NgrokQuota) {
    if (mark_not_ready(manager, events, kQuotaText, program)) {
      upsert(*state.db, "public_download_url", "");
      upsert(*state.db, "tunnel_provider", "auto");
      manager.give_up_program(program);
    }
  }
  switch (provider) {
    case TunnelProvider::Cloudflared:
      if (trigger == LineTrigger::CloudflareLimit) {
        if (mark_not_ready(manager, events, kRateLimitText, program)) manager.give_up_program(program);
      } else if (auto addr = find_quick_tunnel_address(line)) {
        publish_url(manager, state, events, *addr, "cloudflared", program);
      }
      break;
    case TunnelProvider::Bore:
      if (auto addr = find_bore_address(line)) {
        const std::string rebased = prepare_bore_customer_url(*addr, &manager);
        if (is_isp_intercepted_bore_url(rebased)) {
          manager.set_bore_isp_blocked(true);
          if (mark_not_ready(manager, events, kBoreBlockedStatusText, program)) manager.give_up_program(program);
        } else {
          publish_url(manager, state, events, rebased, "bore", program);
        }
      }
      break;
    case TunnelProvider::Ngrok:
      break;
  }
}

void publish_url(TunnelManager& manager, const state::AppState& state, support::EventSink* events,
                 const std::string& address, const std::string& provider, std::uint64_t program) {
  if (!manager.is_current_program(program)) return;
  std::string base = public_address::normalize_public_download_base(address);
  if (base.empty()) return;
  if (!is_customer_tunnel(base)) {
    support::log_line("Müşteriye uygun olmayan tünel atlandı ({}): {}", provider, base);
    return;
  }
  const Config c = config();
  if (is_relay_address(base)) {
    base = prepare_bore_customer_url(base, &manager);
    if (is_relay_address(base)) {
      if (is_isp_intercepted_bore_url(base)) {
        manager.set_bore_isp_blocked(true);
        support::log_line("{} ISS tarafından engelleniyor — IP atlatması başarısız", c.relay_host);
        mark_not_ready(manager, events, kBoreBlockedStatusText, program);
        return;
      }
    } else {
      manager.set_bore_isp_blocked(false);
      support::log_line("bore: ISS atlatıldı — müşteri linki {}", base);
    }
  }
  // Checked again under the status lock: a program dropped meanwhile gives no address.
  bool published = false;
  manager.update_status([&](TunnelStatus& s) {
    if (!manager.is_current_program(program)) return;
    s.url = base;
    s.running = true;
    s.ready = true;
    s.error.reset();
    s.provider = provider;
    s.message = kReadyText;
    published = true;
  });
  if (!published) return;
  upsert(*state.db, "public_download_url", base);
  manager.set_connected(true);
  manager.set_just_published();
  try {
    const auto moved = delivery::refresh_all_stale_delivery_links(state, base);
    if (moved > 0) support::log_line("{} eski teslimat linki yeni tünel adresiyle güncellendi", moved);
  } catch (const std::exception& e) {
    support::log_line("Teslimat linkleri yenilenemedi: {}", e.what());
  }
  support::log_line("Tünel hazır ({}): {}", provider, base);
  manager.emit(events);
}

bool server_listening(const state::AppState& state) {
  {
    std::lock_guard<std::mutex> lock(listening_mu);
    if (listening_answer) return *listening_answer;
  }
  return state.download_server && state.download_server->listening();
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_server_listening(std::optional<bool> answer) {
  std::lock_guard<std::mutex> lock(listening_mu);
  listening_answer = answer;
}
}  // namespace testing
#endif

// ---- starting a provider ----

std::optional<std::string> TunnelManager::start_provider(TunnelProvider provider, const state::AppState& state,
                                                         std::shared_ptr<support::EventSink> events) {
  kill_child();
  const std::string port = std::to_string(config().port);
  // ngrok and bore keep the slot across their whole start (a bore download included);
  // cloudflared takes it once its program runs.
  std::unique_lock<std::mutex> inner(inner_mu_, std::defer_lock);
  if (provider != TunnelProvider::Cloudflared) inner.lock();
  Launch launched = provider == TunnelProvider::Cloudflared ? launch_cloudflared(*this, state, port)
                    : provider == TunnelProvider::Ngrok     ? launch_ngrok(*this, state, port)
                                                            : launch_bore(*this, port);
  if (auto* reason = std::get_if<std::string>(&launched)) return *reason;
  const Launched& run = std::get<Launched>(launched);
  if (!inner.owns_lock()) inner.lock();

  note_output_line("");
  const std::uint64_t program = store_child_locked(TunnelChild{run.spawned.pid, {}});
  const state::AppState bg = helper_state(state);
  start_program_helpers(*this, provider, bg, events, run, program);
  inner.unlock();

  if (run.named_address) publish_named_address(*this, state, bg, events, *run.named_address, program);
  emit(events.get());
  return std::nullopt;
}

TunnelStatus TunnelManager::start(const state::AppState& state, std::shared_ptr<support::EventSink> events) {
  // A program started here without a supervisor would be watched by nobody: ngrok's
  // address poller would end at once after a stop, and a program that died would keep
  // its address in customers' links. The supervisor starts it, as for a settings save.
  if (provider_order(state).empty() || !begin_fresh_cycle(state, events, kConnectingText)) {
    end_startup();
    throw support::Error("Tünel başlatılamadı");
  }
  return status();
}

}  // namespace vellano::tunnel
