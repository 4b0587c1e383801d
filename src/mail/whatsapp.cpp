/*
 * Answers the customer messages waiting at the relay: a poll loads the settings, fetches this
 * client's jobs, has each answered by the conversation engine and posts the reply back as the
 * job's completion. The relay_jobs table links one poll to the next: the claim inserts a row
 * without a reply and the answer fills it in, so a job offered again gets the stored reply.
 * Sending, registration and the connection test use the same request helper, after the relay
 * address was checked. The database mutex is taken for short reads and writes here and is free
 * during the relay requests.
 */
#include "mail/whatsapp.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "db/time.h"
#include "delivery/tokens.h"
#include "mail/conversation.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/http.h"
#include "support/json.h"
#include "support/lines.h"
#include "support/log.h"
#include "support/utf8.h"

namespace vellano::mail::whatsapp {

namespace {

using support::Error;
namespace http = support::http;
namespace sj = support::json;

// 1 MiB, the largest answer body accepted from the relay.
constexpr std::uint64_t kMaxAnswer = 1u << 20;
constexpr std::size_t kQuoteLimit = 300;
constexpr const char* kElided = "…";
constexpr const char* kDefaultStudioName = "Vellano";
// A successful poll older than this no longer counts as a live connection in the status.
constexpr std::int64_t kRecentPollSeconds = 120;
// 30 days, or 2,592,000 s. A job offered again after its row was dropped is taken as a new one, so
// this must stay longer than the relay may repeat a job.
constexpr std::int64_t kJobKeepSeconds = 30 * 24 * 3600;

struct Timeouts {
  std::chrono::milliseconds jobs{15'000};
  std::chrono::milliseconds complete{10'000};
  std::chrono::milliseconds registration{15'000};
  std::chrono::milliseconds send{30'000};
  std::chrono::milliseconds health{10'000};
};

std::mutex g_timeouts_mu;
Timeouts g_timeouts;

// Returns a copy, so the lock is not held while a request runs with the value.
Timeouts timeouts() {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  return g_timeouts;
}

// Unreserved characters stay; everything else, "/" and "?" included, is %XX, so an id can
// neither leave its path segment nor add a query parameter.
std::string percent_encode(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: "/" is 0x2F and
      // becomes "%2F". The loop variable is unsigned, so bytes from 0x80 up give an index of 8 to
      // 15 and not a negative one.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

bool is_loopback_host(std::string host) {
  host = support::ascii_lower(host);
  // libcurl returns an IPv6 host with its brackets, hence "[::1]".
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts (libcurl has normalised other forms).
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part(host.data() + at, dot - at);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check refuses digits followed by other text, so a name such as "127.example.com" is
    // not taken for an address.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns one string that curl_url_get allocates. It stays null when that call fails, and curl_free
// accepts null. Do not copy it: both copies would free the same string.
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

// The answer body as it may appear in an error text: the secrets and the text just sent
// replaced, as written and as a JSON encoder would echo them, then cut to 300 bytes on a
// character boundary.
std::string quote_body(std::string body, const std::vector<std::string>& hidden) {
  std::vector<std::string> forms;
  auto add = [&](const std::string& s, std::size_t min_size) {
    if (s.size() < min_size) return;
    forms.push_back(s);
    for (bool ascii : {false, true}) {
      const std::string escaped = nlohmann::json(s).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
      if (escaped.size() >= 2) forms.push_back(escaped.substr(1, escaped.size() - 2));
    }
  };
  for (const auto& h : hidden) {
    // The minimum of 1 leaves out an unset secret; an empty form would match at every position of
    // the body.
    add(h, 1);
    // A relay may echo the text line by line, or re-encoded: each line on its own too.
    support::for_each_line(h, [&](std::string_view line) {
      // A line as long as the whole text is the text itself, added already. Lines under 8 bytes
      // are left out, as replacing such short pieces would blank unrelated words of the answer.
      if (line.size() != h.size()) add(std::string(line), 8);
      return true;
    });
  }
  // Longest first: if a short form inside a longer one were replaced first, the longer one would
  // no longer match and the rest of it would stay readable.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& f : forms) {
    if (f.empty()) continue;
    // The search goes on 3 bytes further, the UTF-8 length of the ellipsis just written. Changing
    // kElided means changing this step as well.
    for (std::size_t at = body.find(f); at != std::string::npos; at = body.find(f, at + 3)) {
      body.replace(at, f.size(), kElided);
    }
  }
  if (body.size() > kQuoteLimit) {
    // The cut must come after the replacing; a secret split at the limit would match no form and
    // its first part would be shown. Bytes of the pattern 10xxxxxx continue a character, so the
    // cut moves back to where that character begins.
    std::size_t cut = kQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
  }
  return body;
}

struct Call {
  http::Method method = http::Method::Get;
  std::string url;
  std::optional<std::string> api_key;  // the x-api-key header, when sent
  std::string body;                    // a POST's JSON
  std::chrono::milliseconds timeout{10'000};
};

// One request, or the context text over the client's failure.
http::Response exchange(const Call& c, const char* failure_text) {
  http::Request req;
  req.method = c.method;
  req.url = c.url;
  if (c.api_key) req.headers.emplace_back("x-api-key", *c.api_key);
  if (c.method == http::Method::Post) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = c.body;
  }
  req.timeout = c.timeout;
  // Connecting never gets more than the whole call: with the default values, a 30 s send has 10 s
  // to connect.
  req.connect_timeout = std::min(c.timeout, std::chrono::milliseconds(10'000));
  // No redirect is followed, so the key and the token go only to the address that
  // checked_relay_base accepted.
  req.max_redirects = 0;
  req.max_body = kMaxAnswer;
  try {
    return http::request(req);
  } catch (const std::exception& e) {
    throw Error::wrap(failure_text, e);
  }
}

// Redirect answers (3xx) count as failures too.
bool success(const http::Response& r) { return r.status >= 200 && r.status <= 299; }

// An answer body as UTF-8 text (invalid bytes replaced), empty when there is none.
std::string body_text(const std::string& body) { return support::valid_utf8(body); }

struct RelayJob {
  std::string id;
  std::string sender_id;
  std::string content;
};

void read_object(const sj::Json& v, std::string_view name, const std::vector<sj::Field>& fields) {
  if (!v.is_object()) sj::invalid_type(v, fmt::format("struct {}", name));
  sj::read_struct(v, name, fields);
}

// The list is complete before poll_whatsapp handles its first job, so an exception here means that
// no job of this answer was touched.
std::vector<RelayJob> read_jobs(const std::string& body) {
  const sj::Json doc = sj::parse_strict(body);
  std::vector<RelayJob> jobs;
  read_object(doc, "JobsResponse", {{"jobs", true, [&](const sj::Json& list) {
                                       if (!list.is_array()) sj::invalid_type(list, "a sequence");
                                       for (const auto& item : list) {
                                         RelayJob job;
                                         read_object(item, "RelayJob",
                                                     {sj::req_string("id", job.id),
                                                      sj::req_string("sender_id", job.sender_id),
                                                      sj::req_string("content", job.content)});
                                         jobs.push_back(std::move(job));
                                       }
                                     }}});
  return jobs;
}

std::string read_client_id(const std::string& body) {
  std::string id;
  read_object(sj::parse_strict(body), "RegisterResponse", {sj::req_string("client_id", id)});
  return id;
}

// The relay key and the token are masked in every log line from the first request on.
void register_secrets(const settings::AppSettings& s) {
  support::register_secret(s.relay_api_key);
  support::register_secret(s.whatsapp_token);
}

// What a quoted answer must not show.
std::vector<std::string> secrets_of(const settings::AppSettings& s) { return {s.relay_api_key, s.whatsapp_token}; }

// The guard ends with the return, so callers go on to their requests with the mutex free.
settings::AppSettings load(db::DbMutex& db) {
  auto g = db.lock();
  return settings::load_settings(g.conn());
}

void complete_job(const std::string& base, const settings::AppSettings& s, const RelayJob& job, const std::string& reply) {
  nlohmann::ordered_json body;
  body["reply"] = reply;
  // The id comes from the relay and is encoded as one path segment: "a/b" is sent as "a%2Fb".
  Call c{http::Method::Post, fmt::format("{}/api/client/jobs/{}/complete", base, percent_encode(job.id)),
         s.relay_api_key, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), timeouts().complete};
  const auto r = exchange(c, "Relay sunucusuna bağlanılamadı");
  if (!success(r)) {
    auto hidden = secrets_of(s);
    // The relay may echo the reply in its error, and the error text is logged by the poll, so the
    // customer's text is hidden along with the secrets.
    hidden.push_back(reply);
    throw Error(fmt::format("Job tamamlanamadı: {}", quote_body(body_text(r.body), hidden)));
  }
}

// The reply a job was completed with before, when it was.
std::optional<std::optional<std::string>> recorded_reply(db::DbMutex& db, const std::string& job_id) {
  auto g = db.lock();
  auto st = g->prepare("SELECT reply FROM relay_jobs WHERE job_id = ?1");
  st.bind(1, job_id);
  // Two levels of "none": no row means the job was never recorded, while a row with a NULL reply
  // means it was claimed and no answer was kept.
  if (!st.step()) return std::nullopt;
  return st.opt_text(0);
}

// The answer of one job: the stored reply of a job handled before, else the engine's
// reply, else (the engine failed) the apology, sent here. Whatever it is, it is stored
// with the job so that a job offered again gets it again and nothing more. None: the
// engine deferred the job (its answer waits for the customer connection); it is left
// uncompleted and unrecorded.
std::optional<std::string> answer_job(const Services& services, const settings::AppSettings& s, const RelayJob& job) {
  try {
    // A claimed row without a reply counts as stored and gives an empty answer; the engine is not
    // run a second time for it.
    if (auto stored = recorded_reply(*services.db, job.id)) return stored->value_or("");
  } catch (const std::exception& e) {
    // The engine's claim still refuses a job that was recorded.
    support::log_line("Relay job kaydı okunamadı ({}): {}", job.id, e.what());
  }
  // Works on the connection it is handed and takes no lock itself. The insert decides: one row
  // added means this call has the job, none added means that a row was there before.
  const handler::IntakeClaim claim = [&job](db::Connection& conn) {
    const auto added = conn.execute(
        "INSERT INTO relay_jobs (job_id, reply, handled_at) VALUES (?1, NULL, ?2) ON CONFLICT(job_id) DO NOTHING",
        job.id, db::now_iso());
    return added == 0 ? handler::ClaimOutcome::AlreadyHandled : handler::ClaimOutcome::Claimed;
  };
  const handler::IntakeRelease release = [&job](db::Connection& conn) {
    // Undoes only a claim. A row that has its reply stays, so releasing cannot make an answered
    // job new again.
    conn.execute("DELETE FROM relay_jobs WHERE job_id = ?1 AND reply IS NULL", job.id);
  };
  std::string answer;
  try {
    const auto result = handler::handle_inbound_message(services, "whatsapp", job.sender_id, job.content, claim, release);
    // Waiting for the customer connection: not completed, so the relay offers it again.
    if (result.deferred) return std::nullopt;
    if (result.already_handled) {
      // Claimed by an earlier poll that ended before its reply was stored (the program
      // stopped in between): nothing is known to be answered but the claim itself.
      try {
        // Three cases end in one string: no row and a row with NULL both give "", a row with a
        // reply gives that reply.
        return recorded_reply(*services.db, job.id).value_or(std::nullopt).value_or("");
      } catch (const std::exception&) {
        return "";
      }
    }
    answer = result.reply;
  } catch (const std::exception& e) {
    support::log_line("WhatsApp mesajı işlenemedi ({}): {}", job.sender_id, e.what());
    try {
      send_whatsapp_message(s, job.sender_id, kApologyText);
    } catch (const std::exception&) {
      // The apology is a courtesy; the job is completed with it either way.
    }
    answer = kApologyText;
  }
  // The claim normally left a row with NULL, which is filled in here; without a row one is
  // inserted. A reply stored earlier is kept. If this fails, the answer is still returned and the
  // job is completed with it.
  try {
    auto g = services.db->lock();
    g->execute(
        "INSERT INTO relay_jobs (job_id, reply, handled_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(job_id) DO UPDATE SET reply = excluded.reply WHERE relay_jobs.reply IS NULL",
        job.id, answer, db::now_iso());
  } catch (const std::exception& e) {
    support::log_line("Relay job yanıtı kaydedilemedi ({}): {}", job.id, e.what());
  }
  return answer;
}

void drop_old_jobs(db::DbMutex& db) {
  try {
    // handled_at holds the text of db::now_iso, so the cutoff is given as text too. The comparison
    // relies on both having the same layout.
    const auto cutoff = support::clock::unix_now() - kJobKeepSeconds;
    auto g = db.lock();
    g->execute("DELETE FROM relay_jobs WHERE handled_at < ?1", db::format_iso(cutoff, 0));
  } catch (const std::exception& e) {
    support::log_line("Eski relay işleri silinemedi: {}", e.what());
  }
}

// "+"? digits, no overflow.
std::optional<std::uint64_t> read_unix_seconds(std::string_view v) {
  // from_chars takes no plus sign, so it is removed first: "+15" reads as 15. A lone "+", "-15"
  // and "15x" all give nothing.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

bool recent_poll(const std::optional<std::string>& stamp) {
  if (!stamp) return false;
  const auto then = read_unix_seconds(*stamp);
  if (!then) return false;
  const long long now = support::clock::unix_now();
  // A stamp equal to or later than the clock gives age 0; subtracting would wrap round to a huge
  // unsigned number. With the clock at 1000, a stamp of 881 gives 119 and is recent, one of 880
  // gives 120 and is not.
  const std::uint64_t age = now < 0 || static_cast<std::uint64_t>(now) <= *then ? 0 : static_cast<std::uint64_t>(now) - *then;
  return age < static_cast<std::uint64_t>(kRecentPollSeconds);
}

}  // namespace

nlohmann::ordered_json to_json(const WhatsAppStatus& status) {
  nlohmann::ordered_json j;
  j["configured"] = status.configured;
  j["connected"] = status.connected;
  j["phone_id"] = status.phone_id;
  j["message"] = status.message;
  return j;
}

std::string relay_base(const std::string& relay_url) { return delivery::tokens::trim_base(relay_url); }

// Accepts https to any host and plain http only to this machine, because requests carry the relay
// key and the WhatsApp token. Every request path is built on its result.
std::string checked_relay_base(const std::string& relay_url) {
  const std::string base = relay_base(relay_url);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) throw Error(kUnsafeRelayUrlText);
  CurlStr scheme, host;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) {
    throw Error(kUnsafeRelayUrlText);
  }
  const std::string sch = support::ascii_lower(scheme.p);
  if (sch == "https") return base;
  if (sch == "http" && is_loopback_host(host.p)) return base;
  throw Error(kUnsafeRelayUrlText);
}

// Registers once and then lives from the stored id; an empty stored id counts as none. The mutex
// is taken anew for each read and write and is free during the request, so the caller must not
// hold it.
std::string ensure_client_id(db::DbMutex& db, const settings::AppSettings& settings) {
  {
    auto g = db.lock();
    auto stored = settings::store::get_setting(g.conn(), "relay_client_id");
    if (stored && !stored->empty()) return *stored;
  }
  const std::string base = checked_relay_base(settings.relay_url);
  std::string name = kDefaultStudioName;
  {
    auto g = db.lock();
    if (auto stored = settings::store::get_setting(g.conn(), "studio_name")) name = *stored;
  }
  nlohmann::ordered_json body;
  body["photographer_name"] = name;
  Call c{http::Method::Post, fmt::format("{}/api/client/register", base), settings.relay_api_key,
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), timeouts().registration};
  const auto r = exchange(c, "Relay kaydı başarısız");
  if (!success(r)) {
    throw Error(fmt::format("Relay kaydı reddedildi: {}", quote_body(body_text(r.body), secrets_of(settings))));
  }
  std::string id;
  try {
    id = read_client_id(r.body);
  } catch (const std::exception& e) {
    throw Error::wrap("Relay yanıtı okunamadı", e);
  }
  auto g = db.lock();
  settings::store::set_setting(g.conn(), "relay_client_id", id);
  return id;
}

void send_whatsapp_message(const settings::AppSettings& settings, const std::string& to, const std::string& text) {
  // Tested before checked_relay_base, so that an address not yet entered gives the text for a
  // missing one and not for an unsafe one.
  if (relay_base(settings.relay_url).empty()) throw Error(kRelayUrlMissingText);
  if (settings.whatsapp_phone_id.empty() || settings.whatsapp_token.empty()) throw Error(kApiMissingText);
  const std::string base = checked_relay_base(settings.relay_url);
  // Must come before the request, since the token travels in its body and a failure text may reach
  // the log.
  register_secrets(settings);
  nlohmann::ordered_json body;
  body["message"] = text;
  body["phone_id"] = settings.whatsapp_phone_id;
  body["to"] = to;
  body["token"] = settings.whatsapp_token;
  Call c{http::Method::Post, fmt::format("{}/api/whatsapp/send", base), settings.relay_api_key,
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), timeouts().send};
  const auto r = exchange(c, "Relay sunucusuna bağlanılamadı");
  if (!success(r)) {
    auto hidden = secrets_of(settings);
    hidden.push_back(text);
    throw Error(fmt::format("WhatsApp gönderimi başarısız: {}", quote_body(body_text(r.body), hidden)));
  }
}

void poll_whatsapp(const Services& services) {
  const settings::AppSettings s = load(*services.db);
  // A studio that has not set up WhatsApp is no error: the poll ends quietly without a request.
  if (relay_base(s.relay_url).empty() || s.whatsapp_phone_id.empty() || s.whatsapp_token.empty()) return;
  const std::string base = checked_relay_base(s.relay_url);
  register_secrets(s);
  drop_old_jobs(*services.db);
  // The job list is asked for by this id, so a first poll registers before it fetches.
  const std::string client_id = ensure_client_id(*services.db, s);

  Call c{http::Method::Get, fmt::format("{}/api/client/jobs?client_id={}", base, percent_encode(client_id)),
         s.relay_api_key, "", timeouts().jobs};
  const auto r = exchange(c, "Relay iş kuyruğu alınamadı");
  if (!success(r)) {
    throw Error(fmt::format("Relay iş kuyruğu hatası: {}", quote_body(body_text(r.body), secrets_of(s))));
  }
  std::vector<RelayJob> jobs;
  try {
    jobs = read_jobs(r.body);
  } catch (const std::exception& e) {
    throw Error::wrap("Relay iş listesi okunamadı", e);
  }

  for (const auto& job : jobs) {
    const std::optional<std::string> answer = answer_job(services, s, job);
    // Deferred by the engine. Completing it now would give the relay an answer that does not exist
    // yet.
    if (!answer) continue;
    try {
      complete_job(base, s, job, *answer);
    } catch (const std::exception& e) {
      // One failed completion does not stop the jobs after it. If the relay offers this job again,
      // answer_job finds the stored reply and only the completion is repeated.
      support::log_line("Relay job tamamlanamadı ({}): {}", job.id, e.what());
    }
  }

  try {
    // Reached once the list was fetched and worked through, even if a completion failed; an
    // exception before the loop leaves the old stamp to age.
    const std::string now = std::to_string(support::clock::unix_now());
    auto g = services.db->lock();
    settings::store::set_setting(g.conn(), "whatsapp_last_poll_ok", now);
  } catch (const std::exception&) {
    // The stamp only feeds the status line; the next poll writes it again.
  }
}

std::string test_relay_connection(db::DbMutex& db) {
  const settings::AppSettings s = load(db);
  if (relay_base(s.relay_url).empty()) throw Error("Relay sunucu URL'si girin");
  if (s.relay_api_key.empty()) throw Error("Relay API anahtarı girin");
  const std::string base = checked_relay_base(s.relay_url);
  register_secrets(s);
  // The health request carries no key, so it shows only that the relay is reachable. Registration,
  // which sends the key, follows below only when no client id is stored yet.
  const auto r = exchange(Call{http::Method::Get, fmt::format("{}/health", base), std::nullopt, "", timeouts().health},
                          "Relay sunucusuna ulaşılamadı");
  if (!success(r)) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(r.status));
    const std::string phrase(reason.data(), reason.size());
    // Beast gives "<unknown-status>" for a code it has no phrase for. 503 is shown as "HTTP 503
    // Service Unavailable", 599 as "HTTP 599" alone.
    throw Error(phrase != "<unknown-status>"
                    ? fmt::format("Relay sunucusu yanıt vermiyor (HTTP {} {})", r.status, phrase)
                    : fmt::format("Relay sunucusu yanıt vermiyor (HTTP {})", r.status));
  }
  const std::string id = ensure_client_id(db, s);
  return fmt::format("Relay bağlantısı başarılı. İstemci ID: {}", id);
}

// Makes no request: the connection is judged from the settings and the stamp of the last
// successful poll. Failed database reads become a message or a missing stamp and are not thrown.
WhatsAppStatus get_whatsapp_status(db::DbMutex& db) {
  WhatsAppStatus st;
  settings::AppSettings s;
  std::optional<std::string> failure;
  try {
    s = load(db);
  } catch (const std::exception& e) {
    failure = e.what();
    try {
      auto g = db.lock();
      // When the full settings cannot be loaded, a second reading without the secrets still lets
      // the page show the phone id. The first error remains the message.
      s = settings::load_settings_without_secrets(g.conn());
    } catch (const std::exception&) {
      s = settings::AppSettings{};
    }
  }
  st.phone_id = s.whatsapp_phone_id;
  if (failure) {
    st.message = *failure;
    return st;
  }
  st.configured = !s.whatsapp_phone_id.empty() && !s.whatsapp_token.empty();
  const bool relay_set = !s.relay_url.empty() && !s.relay_api_key.empty();
  std::optional<std::string> stamp;
  try {
    auto g = db.lock();
    stamp = settings::store::get_setting(g.conn(), "whatsapp_last_poll_ok");
  } catch (const std::exception&) {
    // A stamp that cannot be read counts as no recent poll, so the status shows the channel as not
    // connected.
    stamp.reset();
  }
  const bool recent = recent_poll(stamp);
  st.connected = st.configured && relay_set && recent;
  // The first thing missing decides the message: the WhatsApp data, then the relay data, then a
  // recent poll.
  if (!st.configured) {
    st.message = "WhatsApp API bilgileri eksik. Meta Business hesabından Phone ID ve Token girin.";
  } else if (!relay_set) {
    st.message = "Relay sunucu adresi eksik. cloud/relay kurulumunu tamamlayın.";
  } else if (recent) {
    st.message = "WhatsApp aktif — gelen mesajlar otomatik işleniyor.";
  } else {
    st.message = "Yapılandırıldı. Relay bağlantısını test edin.";
  }
  return st;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_timeouts(const Timeouts& t) {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  // Filled by position and all five have the same type, so a changed order in the struct would
  // compile and mix up the values.
  g_timeouts = {t.jobs, t.complete, t.registration, t.send, t.health};
}
void reset_timeouts() {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  // An empty initialiser brings back the defaults written in the struct.
  g_timeouts = {};
}
}  // namespace testing
#endif

}  // namespace vellano::mail::whatsapp
