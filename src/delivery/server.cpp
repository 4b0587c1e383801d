/*
 * Signs and checks the tokens in customer links, and runs the HTTP server that answers them on one
 * background thread. Issuing and checking share one payload layout, so the create functions and
 * judge() must change together. The serving half starts in start(), which hands serve_loop() to
 * the thread; that loop retries the bind, publishes port and listening state, tells the observer
 * and then blocks in run(). shutdown() reaches the loop through a flag, two stop requests and a
 * stored stop action. State shared between threads is atomic or sits behind a small mutex of its
 * own.
 */
#include "delivery/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "branding/paths.h"
#include "db/database.h"
#include "delivery/http_server.h"
#include "delivery/router.h"
#include "delivery/signing_key.h"
#include "delivery/tokens.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/url.h"

namespace vellano::delivery {

namespace {

// Both lifetimes are in seconds: 1800 is 30 minutes and 604800 is 7 days.
constexpr std::int64_t kVerifyLifetime = 1800;
constexpr std::int64_t kGalleryLifetime = 604800;

// One key signs all three kinds, so the payload's shape is what keeps a token of one kind from
// passing as another.
enum class Kind { download, verify, gallery };

// Gives at least one part, even for empty input, so parts.back() is valid in judge(). "a:b:" gives
// three parts, the last one empty. The parts are views and must not outlive the text behind s.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = s.find(':', start);
    parts.push_back(s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

// An empty verdict means refused, the default state, so each early return {} rejects the token.
// Ids must hold no colon: a delivery id "a:b" signs as "a:b:1700000000", whose three parts fail
// the download count of two.
TokenVerdict judge(const std::optional<std::string>& key, const std::string& token, Kind kind) {
  if (!key) return {TokenState::unavailable, {}};
  const auto payload = tokens::verified_payload(*key, token);
  if (!payload) return {};
  // The kind is looked at only after the signature holds.
  const auto parts = split(*payload);
  std::string_view id;
  switch (kind) {
    case Kind::download:
      if (parts.size() != 2) return {};
      id = parts[0];
      break;
    case Kind::verify:
      if (parts.size() != 3 || parts[0] != "verify") return {};
      id = parts[1];
      break;
    case Kind::gallery:
      if (parts.size() != 3 || parts[0] != "gallery") return {};
      id = parts[1];
      break;
  }
  const std::string_view exp = parts.back();
  std::int64_t expiry = 0;
  const auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), expiry);
  // The number must fill the whole field: "17x" stops at the x, and a value beyond 64 bits sets
  // ec, so both are refused.
  if (ec != std::errc() || end != exp.data() + exp.size() || exp.empty()) return {};
  // With expiry 1000 the token still passes at second 1000 and is expired at 1001. The expired
  // verdict carries no id.
  if (expiry < support::clock::unix_now()) return {TokenState::expired, {}};
  return {TokenState::valid, std::string(id), expiry};
}

// Folds expired, refused and unavailable into none; callers that must tell them apart use
// judge()'s verdict instead.
std::optional<std::string> check(const std::optional<std::string>& key, const std::string& token, Kind kind) {
  auto v = judge(key, token, kind);
  if (v.state != TokenState::valid) return std::nullopt;
  return std::move(v.id);
}

std::string link(const char* path, const std::string& base, const std::string& token) {
  return fmt::format("{}/{}?t={}&ngrok-skip-browser-warning=1", tokens::trim_base(base), path,
                     support::url::percent_encode(token));
}

}  // namespace

DownloadServer::DownloadServer(std::shared_ptr<SigningKey> key, state::AppStateSlot slot, WebVerifier verifier,
                               std::uint16_t port, std::string lookup_db_path)
    : key_(std::move(key)),
      slot_(std::move(slot)),
      verifier_(std::move(verifier)),
      lookup_path_(std::move(lookup_db_path)),
      port_(port) {}

db::SharedDb DownloadServer::shared_db() const {
  auto state = state::state_from_slot(slot_);
  return state ? state->db : nullptr;
}

std::string DownloadServer::lookup_db_path() const {
  {
    // Guards only the stored path; the fallback below is resolved after the lock is released.
    std::lock_guard<std::mutex> lock(lookup_mu_);
    if (!lookup_path_.empty()) return lookup_path_;
  }
  return branding::resolve_db_path().string();
}

#ifdef VELLANO_TEST_BUILD
void DownloadServer::set_lookup_db_path_for_tests(std::string path) {
  std::lock_guard<std::mutex> lock(lookup_mu_);
  lookup_path_ = std::move(path);
}
#endif

std::string DownloadServer::key_or_throw() const {
  if (!key_) throw support::Error(kSigningKeyUnavailableText);
  std::string k = key_->get();
  // An empty key would sign with nothing; it is treated as no key at all.
  if (k.empty()) throw support::Error(kSigningKeyUnavailableText);
  return k;
}

// Asks for the key already known first. Loading it may take the database mutex, so a thread that
// holds that mutex skips the load and gets none, which judge() reports as unavailable.
std::optional<std::string> DownloadServer::key_for_checks() const {
  if (!key_) return std::nullopt;
  std::optional<std::string> k = key_->known();
  if (!k && !db::current_thread_holds_db()) {
    try {
      k = key_->get();
    } catch (const std::exception&) {
      // A failed load becomes "no key", so a check answers with a verdict where issuing would
      // throw.
      return std::nullopt;
    }
  }
  if (!k || k->empty()) return std::nullopt;
  return k;
}

std::string DownloadServer::create_token(const std::string& delivery_id, std::int64_t expiry) const {
  return tokens::sign(key_or_throw(), fmt::format("{}:{}", delivery_id, expiry));
}

// The leading word gives this payload three parts, so the download check refuses it and the
// gallery check fails on the word.
std::string DownloadServer::create_verify_token(const std::string& session_id, std::int64_t expiry) const {
  return tokens::sign(key_or_throw(), fmt::format("verify:{}:{}", session_id, expiry));
}

std::string DownloadServer::create_gallery_token(const std::string& wedding_id, std::int64_t expiry) const {
  return tokens::sign(key_or_throw(), fmt::format("gallery:{}:{}", wedding_id, expiry));
}

std::optional<std::string> DownloadServer::verify_token(const std::string& token) const {
  return check(key_for_checks(), token, Kind::download);
}

TokenVerdict DownloadServer::check_download_token(const std::string& token) const {
  return judge(key_for_checks(), token, Kind::download);
}

std::optional<std::string> DownloadServer::verify_session_token(const std::string& token) const {
  return check(key_for_checks(), token, Kind::verify);
}

std::optional<std::string> DownloadServer::verify_gallery_token(const std::string& token) const {
  return check(key_for_checks(), token, Kind::gallery);
}

TokenVerdict DownloadServer::check_gallery_token(const std::string& token) const {
  return judge(key_for_checks(), token, Kind::gallery);
}

std::string DownloadServer::build_link_expiring_at(const std::string& key, const std::string& delivery_id,
                                                   const std::string& base, std::int64_t expiry) const {
  // A key passed in by the caller has not gone through key_or_throw(), so the empty test is
  // repeated here.
  if (key.empty()) throw support::Error(kSigningKeyUnavailableText);
  return link("indir", base, tokens::sign(key, fmt::format("{}:{}", delivery_id, expiry)));
}

std::string DownloadServer::build_link_expiring_at(const std::string& delivery_id, const std::string& base,
                                                   std::int64_t expiry) const {
  return build_link_expiring_at(key_or_throw(), delivery_id, base, expiry);
}

std::string DownloadServer::build_link(const std::string& key, const std::string& delivery_id,
                                       const std::string& base, std::int64_t days) const {
  // One day is 86400 s, so 7 days add 604800. Zero days gives a link that lasts through the
  // current second, and a negative count one that is already expired.
  return build_link_expiring_at(key, delivery_id, base, support::clock::unix_now() + days * 86400);
}

std::string DownloadServer::build_link(const std::string& delivery_id, const std::string& base,
                                       std::int64_t days) const {
  return build_link(key_or_throw(), delivery_id, base, days);
}

std::string DownloadServer::build_verify_link(const std::string& session_id, const std::string& base) const {
  return link("dogrula", base, create_verify_token(session_id, support::clock::unix_now() + kVerifyLifetime));
}

std::string DownloadServer::build_gallery_link(const std::string& wedding_id, const std::string& base) const {
  return link("galeri", base, create_gallery_token(wedding_id, support::clock::unix_now() + kGalleryLifetime));
}

void DownloadServer::bind_app_state(state::AppStateSlot& slot, state::AppState state) {
  std::optional<state::AppState> old;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    old = std::move(slot->state);
    slot->state = std::move(state);
  }
  // The old copy is dropped outside the slot lock.
}

void DownloadServer::set_running_server(std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(running_mu_);
  stop_running_ = std::move(stop);
}

void DownloadServer::set_listening_observer(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  observer_ = std::move(observer);
}

void DownloadServer::tell_observer() {
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lock(observer_mu_);
    // Copied so that the call runs without the lock: an observer may then replace itself through
    // set_listening_observer() without deadlock.
    observer = observer_;
  }
  if (!observer) return;
  try {
    observer();
  } catch (const std::exception& e) {
    // A std::exception from the observer ends here; otherwise it would leave serve_loop() and stop
    // the serving.
    support::log_line("Download server: listening observer failed: {}", e.what());
  }
}

// The flag and the stop requests come first, so a loop still waiting to retry its bind also sees
// the stop.
void DownloadServer::shutdown() {
  stopping_.store(true);
  stop_.request_stop();
  thread_.request_stop();
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(running_mu_);
    stop = std::move(stop_running_);
    // A moved-from std::function has an unspecified value; the explicit null makes a repeated
    // shutdown() find nothing to call.
    stop_running_ = nullptr;
  }
  if (stop) stop();
}

DownloadServer::~DownloadServer() {
  shutdown();
  // serve_loop() uses this object's members, so the thread must be joined before they are
  // destroyed.
  thread_.join();
}

void DownloadServer::start(std::stop_token stop) {
  // If starting the thread throws, call_once leaves the flag unset and a later call tries again.
  // After a success, the stop tokens of later calls are ignored.
  std::call_once(started_, [this, &stop] {
    // Clears the flag but not stop_, which cannot be reset: after an earlier shutdown() the loop
    // still sees a stop and does not bind.
    stopping_.store(false);
    thread_.start([this](std::stop_token token) { serve_loop(std::move(token)); }, std::move(stop));
  });
}

bool DownloadServer::join_until(std::chrono::steady_clock::time_point deadline) {
  return thread_.join_until(deadline);
}

namespace {
std::atomic<std::int64_t> g_bind_retry_ms{5'000};
std::mutex g_limits_mu;
http::Limits g_limits;
// Returns a copy, taken once when serve_loop() builds its server, so later changes do not reach a
// running one.
http::Limits current_limits() {
  std::lock_guard<std::mutex> lock(g_limits_mu);
  return g_limits;
}
#ifdef VELLANO_TEST_BUILD
std::mutex g_running_mu;
// The pointers refer to locals of serve_loop(), which enters and removes them under g_running_mu.
std::map<const DownloadServer*, http::HttpServer*> g_running;
#endif
}  // namespace

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_server_limits(const http::Limits& limits) {
  std::lock_guard<std::mutex> lock(g_limits_mu);
  g_limits = limits;
}
void reset_server_limits() { set_server_limits(http::Limits{}); }
void set_bind_retry(std::chrono::milliseconds pause) { g_bind_retry_ms.store(pause.count()); }
std::size_t active_connections(const DownloadServer& server) {
  // Held through the call below, so serve_loop() cannot remove the entry and destroy the server
  // meanwhile.
  std::lock_guard<std::mutex> lock(g_running_mu);
  auto it = g_running.find(&server);
  return it == g_running.end() ? 0 : it->second->active_connections();
}
}  // namespace testing
#endif

std::string listening_line(const std::string& address, std::uint16_t port, const std::optional<std::string>& lan) {
  std::string line = fmt::format("Download server listening on {}:{}", address, port);
  if (address == "0.0.0.0") {
    line += fmt::format(" (tüm ağ arayüzleri; bu bilgisayardan http://127.0.0.1:{}", port);
    if (lan) line += fmt::format(", LAN: http://{}:{}", *lan, port);
    line += ")";
  }
  return line;
}

void DownloadServer::serve_loop(std::stop_token token) {
  http::HttpServer server([this](const http::Request& req) { return handle_http_request(*this, req); },
                          [this](int status, const http::Request& req) { return refusal_response(*this, status, req); },
                          [](const http::Request& req) { return is_big_body_request(req); }, current_limits());
  // Installed before the first bind, so a shutdown() during the retries finds it too.
  set_running_server([&server] { server.stop(); });
#ifdef VELLANO_TEST_BUILD
  {
    std::lock_guard<std::mutex> lock(g_running_mu);
    g_running[this] = &server;
  }
#endif
  const std::uint16_t wanted = port_.load();
  const std::chrono::milliseconds retry(g_bind_retry_ms.load());
  // The pause is cut into steps because the sleep watches only the thread's token; the other stop
  // signals are tested between steps. The default 5000 ms becomes five sleeps of 1000, while 2500
  // ms rounds up to three.
  const std::chrono::milliseconds step = std::min(retry, std::chrono::milliseconds(1'000));
  bool reported = false;
  // The server's own stop (stop_source()) ends serving as the thread's token does.
  const std::stop_token own = stop_.get_token();
  // Runs at once if the stop was already requested. Declared after server, it is destroyed first,
  // and its destructor waits for a callback running on another thread, so that callback does not
  // touch a dead server.
  std::stop_callback on_own_stop(own, [&server] { server.stop(); });
  auto stopping = [&] { return stopping_.load() || own.stop_requested() || token.stop_requested(); };
  while (!stopping()) {
    try {
      server.bind(wanted);
    } catch (const std::exception& e) {
      // Only the first failed bind is logged and told to the observer; later retries stay silent.
      if (!reported) {
        support::log_line("Download server error: Failed to start download server: {} (port {}; retried every {} ms)",
                          e.what(), wanted, retry.count());
        reported = true;
        tell_observer();
      }
      for (auto waited = std::chrono::milliseconds(0); waited < retry && !stopping(); waited += step)
        support::stop::sleep_for(token, step);
      continue;
    }
    // The port is stored before listening_, so a thread that sees listening() true reads the bound
    // port, also when port 0 was asked for. The observer is called after both.
    port_.store(server.port());
    listening_.store(true);
    support::log_line("{}", listening_line(server.address(), server.port(), http::primary_lan_ipv4()));
    tell_observer();
    // Blocks while serving. Once it returns, the loop ends without another bind, and the observer
    // is not told.
    server.run(token);
    listening_.store(false);
    break;
  }
#ifdef VELLANO_TEST_BUILD
  {
    std::lock_guard<std::mutex> lock(g_running_mu);
    g_running.erase(this);
  }
#endif
  // The stored action refers to the local server, so it is cleared before that server goes out of
  // scope.
  set_running_server(nullptr);
}

}  // namespace vellano::delivery
