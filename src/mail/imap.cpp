#include "mail/imap.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>

#include "mail/transport_text.h"
#include "support/error.h"
#include "support/stop.h"

namespace vellano::mail::imap {

using support::Error;

namespace {

struct TransportConfig {
  std::string ca_file;
  long connect_timeout_ms = 15000;
  long command_timeout_ms = 60000;
  long stall_timeout_s = 60;
};

#ifdef VELLANO_TEST_BUILD
std::mutex g_transport_mu;
TransportConfig g_transport;
#endif

TransportConfig transport_config() {
#ifdef VELLANO_TEST_BUILD
  std::lock_guard<std::mutex> lock(g_transport_mu);
  return g_transport;
#else
  return {};
#endif
}

// A server reply line is quoted in error texts; a hostile server could send anything, so
// it is cut to a readable length.
constexpr std::size_t kReplyLineMax = 300;

struct Replies {
  // The last tagged refusal ("A002 NO ...", "A003 BAD ..."). The LOGOUT that libcurl sends
  // when it drops a failed connection answers OK, so OK lines are not kept.
  std::string last_refusal;
};

std::size_t header_cb(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Replies*>(user);
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line[0] == '*' || line[0] == '+') return size * n;
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return size * n;
  const std::string_view rest = line.substr(sp + 1);
  if (rest.starts_with("NO") || rest.starts_with("BAD")) r->last_refusal = std::string(line.substr(0, kReplyLineMax));
  return size * n;
}

std::size_t write_cb(char* buf, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(buf, size * n);
  return size * n;
}

// "A002 NO [AUTHENTICATIONFAILED] Authentication failed." → the text after tag and status.
std::string reason_of(std::string_view line) {
  for (int skip = 0; skip < 2; ++skip) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::string(line);
    line.remove_prefix(sp + 1);
  }
  return std::string(line);
}

std::string without(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "…");
  }
  return text;
}

}  // namespace

std::string imap_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:02d}-{}-{:04d}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

struct Session::Handle {
  CURL* curl = nullptr;
  Replies replies;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Handle() {
    // Cleanup ends the connection with LOGOUT.
    if (curl) curl_easy_cleanup(curl);
  }
};

Session::Session(const Account& account) : h_(std::make_unique<Handle>()), account_(account) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string port = std::to_string(account.port);
  CURLUcode rc = u ? CURLUE_OK : CURLUE_OUT_OF_MEMORY;
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_SCHEME, "imaps", 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_HOST, account.host.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_PATH, "/INBOX", 0);
  char* url = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &url, 0);
  if (rc != CURLUE_OK) throw Error(fmt::format("IMAP sunucu adresi kullanılamıyor: {}", curl_url_strerror(rc)));
  inbox_url_ = url;
  curl_free(url);

  h_->curl = curl_easy_init();
  if (!h_->curl) throw Error("IMAP bağlantısı hazırlanamadı");
  CURL* c = h_->curl;
  const TransportConfig cfg = transport_config();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  support::stop::abort_curl_on_stop(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "imaps");
  curl_easy_setopt(c, CURLOPT_USERNAME, account_.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, account_.password.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h_->replies);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h_->body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h_->errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, cfg.command_timeout_ms / 1000));
  if (!cfg.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg.ca_file.c_str());
}

Session::~Session() = default;

std::optional<std::string> Session::perform(const std::string& url, const std::string& what, bool fetch) {
  CURL* c = h_->curl;
  const TransportConfig cfg = transport_config();
  h_->body.clear();
  h_->replies.last_refusal.clear();
  h_->errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (fetch) {
    // A large mail may take long; only a transfer that stops moving is cut.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, cfg.stall_timeout_s);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, what.c_str());
    // The first command also connects and logs in, so it gets the connect time on top.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, cfg.command_timeout_ms + cfg.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return std::move(h_->body);
  // The FETCH found no message: the UID is gone (expunged) and the connection stays usable.
  if (fetch && rc == CURLE_REMOTE_FILE_NOT_FOUND) return std::nullopt;
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    server_reason_ = kImapCertificateText;
    throw Error(std::string(kImapCertificateText));
  }
  login_refused_ = rc == CURLE_LOGIN_DENIED;
  const std::string client = h_->errbuf[0] ? std::string(h_->errbuf) : std::string(curl_easy_strerror(rc));
  // A server that could not be reached is told by the code alone, libcurl's words kept
  // as the technical part.
  const auto sentence =
      h_->replies.last_refusal.empty() ? transport_failure_sentence(rc, MailServer::imap) : std::nullopt;
  if (sentence) {
    server_reason_ = without(client, account_.password);
    throw Error(with_technical(*sentence, server_reason_), support::ErrorKind::MailServerUnreachable);
  }
  const std::string reply = without(h_->replies.last_refusal, account_.password);
  server_reason_ = without(reason_of(reply), account_.password);
  if (server_reason_.empty()) server_reason_ = without(client, account_.password);
  if (login_refused_) throw Error(fmt::format("IMAP girişi reddedildi: {}", server_reason_));
  if (reply.empty()) throw Error(fmt::format("IMAP {} başarısız: {}", fetch ? "mail indirme" : "komutu", without(client, account_.password)));
  throw Error(fmt::format("IMAP {} başarısız: {} (sunucu: {})", fetch ? "mail indirme" : "komutu",
                          without(client, account_.password), reply));
}

std::string Session::command(const std::string& line) { return *perform(inbox_url_, line, false); }

std::vector<std::uint32_t> Session::search_uids(const std::string& criteria) {
  const std::string out = command(fmt::format("UID SEARCH {}", criteria));
  std::vector<std::uint32_t> uids;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("* SEARCH")) continue;
    line.remove_prefix(8);
    while (!line.empty()) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
      if (ec != std::errc() || p == line.data()) break;
      uids.push_back(v);
      line.remove_prefix(static_cast<std::size_t>(p - line.data()));
    }
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

std::optional<std::string> Session::fetch(std::uint32_t uid) {
  // libcurl reads the first untagged line after its FETCH as the FETCH answer. Another
  // client's expunge or flag change would come as such a line ("* 3 EXPUNGE"), so a NOOP
  // first takes in whatever the server has to tell.
  (void)command("NOOP");
  return perform(fmt::format("{}/;UID={}", inbox_url_, uid), "", true);
}

void Session::store(std::uint32_t uid, const std::string& change) {
  (void)command(fmt::format("UID STORE {} {}", uid, change));
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_transport(const Transport& t) {
  std::lock_guard<std::mutex> lock(g_transport_mu);
  g_transport = TransportConfig{t.ca_file, t.connect_timeout_ms, t.command_timeout_ms, t.stall_timeout_s};
}
void reset_transport() {
  std::lock_guard<std::mutex> lock(g_transport_mu);
  g_transport = TransportConfig{};
}
}  // namespace testing
#endif

}  // namespace vellano::mail::imap
