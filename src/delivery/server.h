// The customer download server: the link-signing key, the port and the running HTTP
// server, and the signed tokens and links that the server accepts.
//
// start() runs the customer HTTP server (delivery/http_server.h, routes in
// delivery/router.h) on a thread of its own. A port that cannot be bound is state, not an
// end: listening() stays false and the bind is retried every 5 s until it succeeds or the
// program stops; the listening observer hears of the first failure and of the start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "delivery/http_server.h"
#include "delivery/link_gate.h"
#include "delivery/web_verification.h"
#include "state/app_state.h"
#include "support/stop.h"

namespace vellano::delivery {

class SigningKey;

// What a download token is: valid (with its delivery id), well signed but past its
// expiry, refused (forged, malformed, another kind), or not checkable now (no key).
enum class TokenState { valid, expired, refused, unavailable };
struct TokenVerdict {
  TokenState state = TokenState::refused;
  std::string id;           // valid only
  std::int64_t expiry = 0;  // valid only
};

class DownloadServer {
 public:
  static constexpr std::uint16_t kPort = 19847;

  // Keeps the key, the slot, the handler of the verification form (empty: the form is
  // answered as not ready), the port of the customer server (tests pass another), and
  // the database file its look-ups read (empty: the data folder's, resolved at each
  // look-up; tests pass their own file). Any thread; never fails.
  DownloadServer(std::shared_ptr<SigningKey> key, state::AppStateSlot slot, WebVerifier verifier,
                 std::uint16_t port = kPort, std::string lookup_db_path = {});
  // Stops the server thread and waits for its accept loop to end.
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // Starts the server thread once (later calls do nothing). The thread binds 0.0.0.0 on
  // the port (0: a free one, then port() answers it), logs where it listens and serves
  // until shutdown(), a stop request on `stop` (the program's) or destruction. Throws
  // std::system_error only when the thread cannot be created.
  void start(std::stop_token stop = {});
  // Waits until `deadline` for the server thread to end after a stop, then joins it.
  // Returns whether no server thread is left (also when none was started).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Whether a server thread has been started and not joined yet.
  bool thread_joinable() const { return thread_.joinable(); }
  // Whether the socket is bound and accepting now.
  bool listening() const { return listening_.load(); }
  // Called on the server thread after the first failed bind of a start and once the
  // socket listens (read listening() for which). Any thread; replaces the one before.
  void set_listening_observer(std::function<void()> observer);
#ifdef VELLANO_TEST_BUILD
  // Tests of the address choice that stand in their own listener for the program's.
  void set_listening_for_tests(bool listening) { listening_.store(listening); }
#endif

  // Drops whatever the slot held and stores `state`. Takes the slot's own mutex; the
  // caller must not hold it.
  static void bind_app_state(state::AppStateSlot& slot, state::AppState state);

  // Stops a running HTTP server so that its accept loop ends; does nothing when none
  // runs. Never fails and is harmless when repeated; any thread. The same as a stop
  // request on stop_source().
  void shutdown();
  // The stop the server thread listens to: request_stop() ends serving like shutdown().
  std::stop_source stop_source() const { return stop_; }

  // The stop action of a running HTTP server, called once by shutdown. The server loop
  // installs it when it starts.
  void set_running_server(std::function<void()> stop);

  // The configured port, or the bound one once a port-0 server listens.
  std::uint16_t port() const { return port_.load(); }

  // Tokens. Issuing needs the key: while it is unknown (SigningKey::get, which may take
  // the database mutex — the caller must not hold it) issuing throws support::Error with
  // kSigningKeyUnavailableText, and every check refuses. `key` overloads take a key the
  // caller already obtained (under the mutex, with SigningKey::get_locked).
  //   download:     "{delivery id}:{expiry}"
  //   verification: "verify:{conversation id}:{expiry}"
  //   gallery:      "gallery:{job id}:{expiry}"
  // Expiries are Unix seconds; a token is valid through its expiry second.
  std::string create_token(const std::string& delivery_id, std::int64_t expiry) const;
  std::string create_verify_token(const std::string& session_id, std::int64_t expiry) const;
  std::string create_gallery_token(const std::string& wedding_id, std::int64_t expiry) const;

  // The id a valid, unexpired token of the kind names, or none. Never fails. Reads the
  // key like create_token when it is not known yet, except on a thread that holds the
  // database mutex (which then refuses).
  std::optional<std::string> verify_token(const std::string& token) const;
  std::optional<std::string> verify_session_token(const std::string& token) const;
  std::optional<std::string> verify_gallery_token(const std::string& token) const;
  // The download (gallery) token's verdict, telling an expired link from a forged one.
  // Never fails.
  TokenVerdict check_download_token(const std::string& token) const;
  TokenVerdict check_gallery_token(const std::string& token) const;

  // Links on a base (trimmed of white space and trailing "/"), the token percent-encoded:
  //   "{base}/indir?t={token}&ngrok-skip-browser-warning=1"   valid days × 86400 s
  //   "{base}/dogrula?t=..."                                    valid 1800 s
  //   "{base}/galeri?t=..."                                     valid 604800 s
  // Throw like create_token.
  std::string build_link(const std::string& delivery_id, const std::string& base, std::int64_t days) const;
  std::string build_link(const std::string& key, const std::string& delivery_id, const std::string& base,
                         std::int64_t days) const;
  // A download link whose token expires at the given Unix second.
  std::string build_link_expiring_at(const std::string& delivery_id, const std::string& base,
                                     std::int64_t expiry) const;
  std::string build_link_expiring_at(const std::string& key, const std::string& delivery_id,
                                     const std::string& base, std::int64_t expiry) const;
  std::string build_verify_link(const std::string& session_id, const std::string& base) const;
  std::string build_gallery_link(const std::string& wedding_id, const std::string& base) const;
  const std::shared_ptr<SigningKey>& signing_key() const { return key_; }
  const state::AppStateSlot& app_state_slot() const { return slot_; }
  // The handler of the verification form the server was built with (may be empty).
  const WebVerifier& web_verifier() const { return verifier_; }
  // The database of the state the slot holds, or null while it is empty. Takes the slot's
  // mutex.
  db::SharedDb shared_db() const;
  // The places of each link's answers in flight (delivery/link_gate.h). Any thread.
  LinkGate& link_gate() const { return *gate_; }

  // The database file the request handlers read deliveries from, each on its serving
  // thread's kept read-only connection (db/kept_reader.h). Any thread.
  std::string lookup_db_path() const;
#ifdef VELLANO_TEST_BUILD
  // Points the look-ups at another file from the next request on (tests of the kept
  // connection's reopening).
  void set_lookup_db_path_for_tests(std::string path);
#endif

 private:
  std::string key_or_throw() const;
  std::optional<std::string> key_for_checks() const;

  std::shared_ptr<SigningKey> key_;
  state::AppStateSlot slot_;
  WebVerifier verifier_;
  std::shared_ptr<LinkGate> gate_ = std::make_shared<LinkGate>();
  mutable std::mutex lookup_mu_;
  std::string lookup_path_;
  void serve_loop(std::stop_token token);

  std::atomic<std::uint16_t> port_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
  std::stop_source stop_;
  std::mutex running_mu_;
  std::function<void()> stop_running_;
  std::mutex observer_mu_;
  std::function<void()> observer_;
  void tell_observer();
  std::once_flag started_;
  support::LoopThread thread_;
};

// The start-up log line of a server bound to `address`:`port`: the bound address itself,
// and for all interfaces ("0.0.0.0") the local address and the LAN one when known. Pure.
std::string listening_line(const std::string& address, std::uint16_t port, const std::optional<std::string>& lan);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// The limits servers started from now on use (tests shorten the time-outs).
void set_server_limits(const http::Limits& limits);
void reset_server_limits();
// Connections holding a slot of the running server now (0 when none runs).
std::size_t active_connections(const DownloadServer& server);
// The pause between two binds of a port that is taken, for servers started from now on
// (5 s by default).
void set_bind_retry(std::chrono::milliseconds pause);
}  // namespace testing
#endif

}  // namespace vellano::delivery
