/*
 * Builds one chat request from the settings, posts it to the chosen provider's endpoint or to the
 * relay, and decodes the reply into a ChatResponse. load_ai_settings prepares the settings,
 * resolve_target turns them into an address and a credential or throws, and the send loop repeats
 * the same request only after a 429 reply. Failures leave as support::Error, with the rate limit
 * kept as a kind so that is_rate_limited need not read the text. human_ai_error_text matches on
 * the wording of messages made here, so rewording one can change what the user is told. The
 * config, guarded by mu_, is the only state a Client holds.
 */
#include "ai/client.h"

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "branding/installation.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/http.h"
#include "support/log.h"
#include "support/uuid.h"
#include "turkish/text.h"

namespace vellano::ai::client {

namespace {

using settings::AppSettings;
using Json = nlohmann::json;

Config default_config() {
  Config c;
#ifdef VELLANO_TEST_BUILD
  // Port 9 (discard) on the loopback: nothing listens, so a forgotten set-up fails fast.
  c.groq_base = c.gemini_base = c.openai_base = "http://127.0.0.1:9";
#else
  c.groq_base = "https://api.groq.com";
  c.gemini_base = "https://generativelanguage.googleapis.com";
  c.openai_base = "https://api.openai.com";
#endif
  // The retry loop waits through this member rather than calling sleep_for itself, so a replaced
  // config can make the waits instant.
  c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return c;
}

std::string trimmed(const std::string& s) { return std::string(turkish::trim_unicode_space(s)); }

// URL alphabet without "=" padding: a rest of one byte gives two characters and a rest of two
// gives three. The single byte 0xFF becomes "_w", and the 32 bytes of relay_secret become 43
// characters. The loop tests i + 2 < n because n - 2 would wrap round for an n below 2.
std::string base64url(const unsigned char* data, std::size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (n - i == 1) {
    const unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// The relay credential: read, or made when really missing. A read that fails is the
// call's failure; a store that cannot keep a new one is logged and the new one used.
std::string relay_secret(db::DbMutex& db) {
  // The lock is held from the read to the write. Released in between, two calls could both find
  // the setting missing and go on with different credentials.
  auto g = db.lock();
  auto stored = settings::store::get_setting(g.conn(), kRelaySecretSetting);
  if (stored && !stored->empty()) return *stored;
  unsigned char raw[32];
  support::random_bytes(raw, sizeof raw);
  std::string secret = base64url(raw, sizeof raw);
  try {
    settings::store::set_setting(g.conn(), kRelaySecretSetting, secret);
  } catch (const std::exception& e) {
    support::log_line("AI servis kimliği saklanamadı: {}", e.what());
  }
  return secret;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.rfind("127.", 0) == 0;
}

// The relay's base address: trimmed, trailing "/" removed, and parseable as https (or
// http to a loopback host) without query or fragment.
std::string relay_base(const AppSettings& s) {
  std::string base = trimmed(s.service_url);
  if (base.empty()) throw support::Error(kMissingServiceUrlText);
  while (!base.empty() && base.back() == '/') base.pop_back();
  CURLU* u = curl_url();
  if (!u) throw support::Error(kBadServiceUrlText);
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  // Copies one part of the parsed address and frees libcurl's own string. An absent part comes
  // back as nullopt, which is how the check below learns that there is no query or fragment.
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string r(v);
    curl_free(v);
    return r;
  };
  if (ok) {
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    ok = scheme && host && !part(CURLUPART_QUERY) && !part(CURLUPART_FRAGMENT) &&
         (*scheme == "https" || (*scheme == "http" && is_loopback_host(*host)));
  }
  // Released before the throw below, which would otherwise leave the handle behind.
  curl_url_cleanup(u);
  if (!ok || base.find_first_of(" \t\r\n") != std::string::npos) throw support::Error(kBadServiceUrlText);
  return base;
}

// Where one request goes and what it proves itself with. A bearer target fills key and leaves the
// relay fields empty, a relay target does the reverse, and the code that uses them skips the empty
// ones.
struct Target {
  std::string url;
  std::string key;                 // bearer endpoints
  bool relay = false;
  std::string install_secret;      // relay
  std::string machine_id;          // relay
};

// A missing key or a bad address throws here, before a request is built. A provider name that
// matches none of the four is treated as switched off.
Target resolve_target(const AppSettings& s, db::DbMutex& db, const Config& cfg) {
  auto bearer = [&](const std::string& base, const char* path, const std::string& key, const char* missing) {
    Target t;
    t.key = trimmed(key);
    if (t.key.empty()) throw support::Error(missing);
    t.url = base + path;
    return t;
  };
  const std::string& p = s.ai_provider;
  if (p == "groq") return bearer(cfg.groq_base, "/openai/v1/chat/completions", s.groq_api_key, "Groq API anahtarı gerekli");
  if (p == "gemini") {
    return bearer(cfg.gemini_base, "/v1beta/openai/chat/completions", s.gemini_api_key, "Gemini API anahtarı gerekli");
  }
  if (p == "openai") return bearer(cfg.openai_base, "/v1/chat/completions", s.openai_api_key, "OpenAI API anahtarı gerekli");
  if (p == "bundled") {
    Target t;
    t.relay = true;
    // The address and the installation id come before relay_secret because that call may create
    // and store a credential; a set-up that fails on either leaves the database untouched.
    const std::string base = relay_base(s);
    t.machine_id = branding::installation_id();
    t.url = base + "/api/ai/chat";
    t.install_secret = relay_secret(db);
    return t;
  }
  throw support::Error("AI kapalı");
}

// The caller's model is taken exactly as given, even if blank. Otherwise openai_model applies
// whichever provider is chosen, despite its name, and a blank one falls back to the provider's
// default.
std::string choose_model(const AppSettings& s, const ChatOptions& o) {
  if (o.model) return *o.model;
  std::string m = trimmed(s.openai_model);
  return m.empty() ? default_model_for_provider(s.ai_provider) : m;
}

// A listed code gets its fixed phrase whatever reason the server sent, so 429 always reads "429
// Too Many Requests". Another code gives the server's reason as it came, or the bare number when
// there is none.
std::string status_text(long status, const std::string& reason) {
  static const std::pair<long, const char*> phrases[] = {
      {400, "Bad Request"},          {401, "Unauthorized"},          {402, "Payment Required"},
      {403, "Forbidden"},            {404, "Not Found"},             {405, "Method Not Allowed"},
      {408, "Request Timeout"},      {409, "Conflict"},              {413, "Payload Too Large"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"},     {500, "Internal Server Error"},
      {502, "Bad Gateway"},          {503, "Service Unavailable"},   {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return reason.empty() ? std::to_string(status) : reason;
}

// An empty `what` would match at every position and never end; failure_text relies on this return,
// since one of its two secrets is empty. The search resumes behind the inserted text, so a
// replacement that contains `what` is not replaced again.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// At most n Unicode scalar values of valid-or-not UTF-8 text (continuation bytes follow
// their lead byte).
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls just before the first character too many: "aşk" cut to 2 keeps three bytes, "a" and
    // the two of "ş".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string failure_text(long status, const std::string& reason, std::string body, const Target& t) {
  // The secrets are blanked before the text is cut. In the other order, a key lying across the
  // 500th character would lose its tail, no longer match, and leave its beginning in the message.
  replace_all(body, t.key, "…");
  replace_all(body, t.install_secret, "…");
  return fmt::format("AI isteği başarısız ({}): {}", status_text(status, reason), cut_chars(body, 500));
}

// Besides the 429 status, the provider's own words (a response body, libcurl's or the
// parser's message, all inside `text`) are the only sign of a rate limit.
bool reads_as_rate_limit(std::string_view text) {
  return support::contains_code(text, "429") || text.find("rate_limit") != std::string_view::npos;
}

// The kind is settled once, here, while the status is still known. A status of 0 means that no
// HTTP status is to blame, so the text alone decides. A 500 whose body says "rate_limit" is also
// marked RateLimited, though the send loop does not retry it.
support::Error request_failure(long status, std::string text) {
  const bool limited = status == 429 || reads_as_rate_limit(text);
  return support::Error(std::move(text), limited ? support::ErrorKind::RateLimited : support::ErrorKind::Unclassified);
}

[[noreturn]] void type_error(const Json& v, const char* expected) {
  throw support::Error(fmt::format("invalid type: {}, expected {}", v.is_null() ? "null" : v.type_name(), expected));
}

const Json& need_object(const Json& v, const char* record) {
  if (!v.is_object()) type_error(v, record);
  return v;
}

// Tells absent from null: a missing name is reported here, while a null one passes and is refused
// by the caller's type check. The reference points into obj and lives only as long as it does.
const Json& required(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw support::Error(fmt::format("missing field `{}`", name));
  return *it;
}

std::string need_string(const Json& v) {
  if (!v.is_string()) type_error(v, "a string");
  return v.get<std::string>();
}

const Json& need_array(const Json& v) {
  if (!v.is_array()) type_error(v, "a sequence");
  return v;
}

// The arguments stay a string of unparsed JSON. A provider that sends them as an object is
// refused, not converted.
ToolCall decode_tool_call(const Json& v) {
  need_object(v, "struct ToolCall");
  const Json& f = need_object(required(v, "function"), "struct ToolFunction");
  return ToolCall{ToolFunction{need_string(required(f, "name")), need_string(required(f, "arguments"))}};
}

// A missing content and a null one both leave the field unset, since a message that calls tools
// may carry no text. An empty tool_calls array is kept as an empty list, distinct from no list.
ChatMessage decode_message(const Json& v) {
  need_object(v, "struct ChatMessage");
  ChatMessage m;
  if (auto it = v.find("content"); it != v.end() && !it->is_null()) m.content = need_string(*it);
  if (auto it = v.find("tool_calls"); it != v.end() && !it->is_null()) {
    std::vector<ToolCall> calls;
    for (const Json& c : need_array(*it)) calls.push_back(decode_tool_call(c));
    m.tool_calls = std::move(calls);
  }
  return m;
}

// Reads a Go-style duration ("250ms", "7.66s", "6m0s"; a bare number is seconds) at the
// start of `s`, in seconds. None when no number starts it.
std::optional<double> parse_duration(std::string_view s) {
  // Sums number and unit pairs until something else follows: "1m2.5s" is 60 + 2.5 = 62.5. `any`
  // records that at least one full pair was read, so a later stray part ends the reading without
  // losing the total.
  double total = 0;
  bool any = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    if (j == i) break;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + j, v, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range && end == s.data() + j) {
      // Too many digits for a double: a huge number unless only zeros stand before the point.
      const std::string_view whole = s.substr(i, std::min(s.find('.', i), j) - i);
      if (whole.find_first_not_of('0') == std::string_view::npos) return any ? std::optional<double>(total) : 0.0;
      // rate_limit_wait turns this infinity into its ceiling, so an absurd number makes the call
      // give up instead of retrying early.
      return std::numeric_limits<double>::infinity();
    }
    // Also reached at the end of a sentence: in "7.66s. Visit" the full stop is scanned as a
    // number of its own, fails to parse, and the 7.66 already summed is returned.
    if (ec != std::errc() || end != s.data() + j) return any ? std::optional<double>(total) : std::nullopt;
    std::string_view rest = s.substr(j);
    double unit = 0;
    std::size_t len = 0;
    // The two-letter units are tried before "m" and "s"; otherwise "250ms" would be read as 250
    // minutes.
    if (rest.rfind("ms", 0) == 0) { unit = 1e-3; len = 2; }
    else if (rest.rfind("us", 0) == 0) { unit = 1e-6; len = 2; }
    else if (rest.rfind("\xC2\xB5s", 0) == 0) { unit = 1e-6; len = 3; }
    else if (rest.rfind("ns", 0) == 0) { unit = 1e-9; len = 2; }
    else if (rest.rfind("h", 0) == 0) { unit = 3600; len = 1; }
    else if (rest.rfind("m", 0) == 0) { unit = 60; len = 1; }
    else if (rest.rfind("s", 0) == 0) { unit = 1; len = 1; }
    if (len == 0) {
      // A bare number counts as seconds only on its own.
      if (!any) return v;
      // A number without a unit behind a full pair is dropped, so "1m30" gives 60.
      break;
    }
    total += v * unit;
    any = true;
    i = j + len;
  }
  if (!any) return std::nullopt;
  return total;
}

// Parses a reply body, refusing a member of the reply records that an object gives twice
// (the plain parser would keep the last one silently).
Json parse_reply_body(const std::string& text) {
  static const std::set<std::string> listed = {"choices", "message", "content", "tool_calls",
                                               "function", "name", "arguments"};
  // One set of names for each object still open. The same name may therefore appear in nested or
  // neighbouring objects, as "content" does in the message of each choice, and only a repeat
  // within one object throws. Names outside the list are not checked.
  std::vector<std::set<std::string>> seen;
  return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event == Json::parse_event_t::key && !seen.empty()) {
      const std::string key = parsed.get<std::string>();
      if (listed.count(key) && !seen.back().insert(key).second) {
        throw support::Error(fmt::format("duplicate field `{}`", key));
      }
    }
    return true;
  });
}

}  // namespace

Client::Client() : config_(default_config()) {}

// Returns a copy, so a request works with one unchanging config and holds no lock while it sends
// or sleeps.
Config Client::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

#ifdef VELLANO_TEST_BUILD
void Client::set_config(Config config) {
  std::lock_guard<std::mutex> lock(mu_);
  // Calling an empty std::function throws, so a config that leaves sleep unset gets the real one.
  if (!config.sleep) config.sleep = default_config().sleep;
  config_ = std::move(config);
}
#endif

// Fields not asked for are ignored. An empty choices array is accepted, so callers must check
// before taking the first choice.
ChatResponse decode_chat_response(const Json& body) {
  need_object(body, "struct ChatResponse");
  ChatResponse r;
  for (const Json& c : need_array(required(body, "choices"))) {
    need_object(c, "struct ChatChoice");
    r.choices.push_back(ChatChoice{decode_message(required(c, "message"))});
  }
  return r;
}

AppSettings load_ai_settings(db::Connection& conn) {
  using settings::store::get_setting;
  AppSettings s = settings::load_settings_without_secrets(conn);
  // Asks whether the row exists, because the loaded settings alone do not show whether the
  // provider was chosen or is only a default.
  const bool provider_stored = conn.query_row(
      "SELECT COUNT(*) FROM settings WHERE key = 'ai_provider'", [](db::Statement& st) { return st.int64(0); }) > 0;
  if (!provider_stored) {
    // The fill-in of load_settings: a stored OpenAI key chooses OpenAI.
    s.openai_api_key = get_setting(conn, "openai_api_key").value_or("");
    if (!s.openai_api_key.empty()) {
      s.ai_provider = "openai";
      const auto model = get_setting(conn, "openai_model");
      s.openai_model = settings::normalize_ai_model(s.ai_provider, model.value_or(AppSettings{}.openai_model));
    }
    return s;
  }
  // Only the chosen provider's key is read, so a refusing store fails only the calls
  // that need that key.
  auto fill = [&](const char* key, std::string AppSettings::*m) { s.*m = get_setting(conn, key).value_or(""); };
  if (s.ai_provider == "groq") fill("groq_api_key", &AppSettings::groq_api_key);
  if (s.ai_provider == "gemini") fill("gemini_api_key", &AppSettings::gemini_api_key);
  if (s.ai_provider == "openai") fill("openai_api_key", &AppSettings::openai_api_key);
  return s;
}

std::chrono::milliseconds rate_limit_wait(int attempt, const std::string& body) {
  // Without a hint from the provider the wait grows with the attempt: 2.5, 5 and 7.5 seconds. The
  // 0.75 added below applies to hinted waits too, so the retry lands a little after the moment
  // named: "try again in 7.5s" gives 8250 ms, if the ceiling is above that.
  double seconds = attempt * 2.5;
  static const std::string phrase = "try again in ";
  if (auto at = body.find(phrase); at != std::string::npos) {
    if (auto d = parse_duration(std::string_view(body).substr(at + phrase.size()))) seconds = *d;
  }
  // Clamped while still a double: a huge or non-finite wait would not fit the integer it
  // is converted to. Anything past the ceiling is far past kMaxRateLimitWait, so the call
  // fails at once.
  const double ceiling_seconds = static_cast<double>(kRateLimitWaitCeiling.count()) / 1000.0;
  if (!std::isfinite(seconds) || seconds + 0.75 >= ceiling_seconds) return kRateLimitWaitCeiling;
  const double ms = std::floor((seconds + 0.75) * 1000.0);
  return std::chrono::milliseconds(ms < 0 ? 0 : static_cast<long long>(ms));
}

// Sends at most four times, with up to three waits between. Only a 429 is repeated; a transport
// failure, another status or an unreadable reply ends the call at once. The call blocks its thread
// while it waits.
ChatResponse Client::chat_completion_opts(const AppSettings& settings, db::DbMutex& db, const Json& messages,
                                          const std::optional<Json>& tools, const ChatOptions& options) const {
  const Config cfg = config();
  const Target target = resolve_target(settings, db, cfg);
  if (!target.key.empty()) support::register_secret(target.key);
  if (!target.install_secret.empty()) support::register_secret(target.install_secret);

  Json body = Json::object();  // std::map members: ascending byte order
  if (target.relay) {
    body["install_secret"] = target.install_secret;
    body["machine_id"] = target.machine_id;
  }
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  body["messages"] = messages;
  body["model"] = choose_model(settings, options);
  // tool_choice goes in only along with tools, as it has no meaning without them; "auto" lets the
  // model choose between text and a tool call.
  if (tools) {
    body["tool_choice"] = "auto";
    body["tools"] = *tools;
  }

  support::http::Request req;
  req.method = support::http::Method::Post;
  req.url = target.url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!target.relay) req.headers.emplace_back("Authorization", "Bearer " + target.key);
  // Serialised once, so each attempt sends the same bytes. Text that is not valid UTF-8 makes dump
  // throw the JSON library's own exception here, before anything is sent.
  req.body = body.dump();
  req.timeout = cfg.timeout;
  req.connect_timeout = std::min(cfg.timeout, req.connect_timeout);
  // A followed redirect could carry the credential to an address that nobody configured. A 3xx
  // reply therefore ends as an ordinary failure below.
  req.max_redirects = 0;

  for (int attempt = 1;; ++attempt) {
    support::http::Response resp;
    try {
      resp = support::http::request(req);
    } catch (const support::http::HttpError& e) {
      // The studio reads the Turkish sentence; libcurl's words are for whoever helps it.
      support::log_line("AI isteği gönderilemedi (libcurl {}): {}", e.curl_code(), e.what());
      throw request_failure(0, transport_failure_text(e.curl_code()));
    }
    if (resp.status >= 200 && resp.status <= 299) {
      try {
        return decode_chat_response(parse_reply_body(resp.body));
      } catch (const std::exception& e) {
        // Parser and decoder errors are wrapped so that callers meet one error type, and the text
        // still goes through the rate limit check.
        throw request_failure(0, fmt::format("error decoding response body: {}", e.what()));
      }
    }
    const std::string text = failure_text(resp.status, resp.reason, resp.body, target);
    if (resp.status != 429 || attempt == 4) throw request_failure(resp.status, text);
    // The hint is looked for in the raw body, not in `text`, where it could have been cut off
    // after 500 characters.
    const auto wait = rate_limit_wait(attempt, resp.body);
    // A wait longer than the limit is not slept through. The caller gets the rate limit error
    // straight away, even on the first attempt.
    if (wait > kMaxRateLimitWait) throw request_failure(resp.status, text);
    support::log_line("AI rate limit — {}ms bekleniyor (deneme {}/3)", wait.count(), attempt);
    cfg.sleep(wait);
  }
}

namespace {

constexpr const char* kResolveFailedText =
    "AI sunucusunun adresi bulunamadı. İnternet bağlantınızı kontrol edin; bağlantı çalışıyorsa "
    "Ayarlar → Entegrasyonlar bölümündeki sağlayıcıyı ve adresi kontrol edin.";
constexpr const char* kConnectFailedText =
    "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin; sorun sürerse sağlayıcının "
    "hizmeti geçici olarak kapalı olabilir, biraz sonra tekrar deneyin.";
constexpr const char* kTimedOutText =
    "AI sunucusu zamanında yanıt vermedi. İnternet bağlantınızı kontrol edip tekrar deneyin.";
constexpr const char* kTlsFailedText =
    "AI sunucusuyla güvenli bağlantı kurulamadı. Bilgisayarın tarih ve saatinin doğru olduğunu ve "
    "ağınızın (otel, kafe, kurum ağı) bağlantıyı engellemediğini kontrol edin.";
constexpr const char* kCutOffText =
    "AI sunucusuyla bağlantı yarıda kesildi. İnternet bağlantınızı kontrol edip tekrar deneyin.";
constexpr const char* kNotSentText =
    "AI sunucusuna istek gönderilemedi. İnternet bağlantınızı kontrol edip tekrar deneyin.";
// is_transport_failure_text knows only the sentences listed here. One returned by
// transport_failure_text but left out would reach the user behind the "AI testi başarısız" prefix.
// The size must match the list, since a spare element would be a null pointer and the comparison
// cannot take one.
constexpr std::array<const char*, 6> kTransportTexts{kResolveFailedText, kConnectFailedText, kTimedOutText,
                                                     kTlsFailedText,     kCutOffText,        kNotSentText};

}  // namespace

std::string transport_failure_text(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kResolveFailedText;
    case CURLE_COULDNT_CONNECT:
      return kConnectFailedText;
    case CURLE_OPERATION_TIMEDOUT:
      return kTimedOutText;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return kTlsFailedText;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return kCutOffText;
    default:
      return kNotSentText;
  }
}

// The whole text must be equal; a message that merely quotes one of the sentences does not count.
bool is_transport_failure_text(std::string_view text) {
  return std::any_of(kTransportTexts.begin(), kTransportTexts.end(), [&](const char* t) { return text == t; });
}

// Looks only at the settings and the installation id and contacts no server. A relay address needs
// only to be non-blank here; its form is checked by relay_base when a request is made.
bool ai_is_configured(const AppSettings& s) {
  const std::string& p = s.ai_provider;
  if (p == "groq") return !trimmed(s.groq_api_key).empty();
  if (p == "gemini") return !trimmed(s.gemini_api_key).empty();
  if (p == "openai") return !trimmed(s.openai_api_key).empty();
  if (p == "bundled") {
    if (trimmed(s.service_url).empty()) return false;
    try {
      (void)branding::installation_id();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

// "bundled" and unknown names share the last line's model with "gemini".
std::string default_model_for_provider(const std::string& provider) {
  if (provider == "groq") return "llama-3.3-70b-versatile";
  if (provider == "openai") return "gpt-4o-mini";
  return "gemini-2.5-flash";
}

std::string Client::test_ai_connection(const AppSettings& s, db::DbMutex& db) const {
  const std::string& p = s.ai_provider;
  if (p == "off") throw support::Error("AI kapalı. Test için bir sağlayıcı seçin.");
  if (!ai_is_configured(s)) {
    if (p == "groq") throw support::Error("Groq API anahtarı gerekli");
    if (p == "gemini") throw support::Error("Gemini API anahtarı gerekli");
    if (p == "openai") throw support::Error("OpenAI API anahtarı gerekli");
    if (p == "bundled") throw support::Error(kMissingServiceUrlText);
    throw support::Error("AI yapılandırılmamış");
  }
  Json messages = Json::array();
  messages.push_back(Json{{"content", "You are a connectivity test. Reply with exactly OK."}, {"role", "system"}});
  messages.push_back(Json{{"content", "ping"}, {"role", "user"}});
  ChatOptions opts;
  opts.max_tokens = 16;
  ChatResponse r;
  try {
    r = chat_completion_opts(s, db, messages, std::nullopt, opts);
  } catch (const std::exception& e) {
    // The log keeps the original wording, since the error thrown next carries only the sentence
    // meant for the user.
    support::log_line("AI bağlantı testi başarısız: {}", e.what());
    throw support::Error(human_ai_error(e));
  }
  std::string reply;
  // A reply without choices or without text still counts as success: the server answered and the
  // body could be decoded. The answer is then just left out of the result.
  if (!r.choices.empty() && r.choices.front().message.content) reply = trimmed(*r.choices.front().message.content);
  const char* name = p == "groq" ? "Groq" : p == "gemini" ? "Gemini" : p == "openai" ? "OpenAI" : p == "bundled" ? "Dahil AI" : "AI";
  // Repeats the rule of choose_model for a call without a model option, so the name shown is the
  // one that was sent.
  std::string model = trimmed(s.openai_model);
  if (model.empty()) model = default_model_for_provider(p);
  if (reply.empty()) return fmt::format("AI bağlantısı başarılı. Sağlayıcı: {} · Model: {}", name, model);
  return fmt::format("AI bağlantısı başarılı. Sağlayıcı: {} · Model: {} · Yanıt: {}", name, model, reply);
}

// The first match wins, so the order of the tests matters. The needles are lower case and are
// compared with the lowered text, while the text handed back keeps its original case.
std::string human_ai_error_text(const std::string& text) {
  const std::string low = turkish::unicode_lowercase(text);
  auto any = [&](std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
      if (low.find(n) != std::string::npos) return true;
    }
    return false;
  };
  // Ours already, told with what to check.
  if (is_transport_failure_text(text)) return text;
  // Set-up errors raised here, such as "Groq API anahtarı gerekli", already say what to do and
  // pass through unchanged.
  if (any({"ai kapalı", "api anahtarı", "servis adresi", "yapılandırılmamış"})) return text;
  if (support::contains_code(low, "401") ||
      any({"unauthorized", "invalid api key", "incorrect api key", "api key not valid"})) {
    return "API anahtarı geçersiz veya reddedildi. Anahtarı kontrol edip tekrar deneyin.";
  }
  // Tested before the 429 below: a quota message that arrives with that status contains both
  // signs, and the general advice to wait a little would be wrong for a monthly quota.
  if (any({"aylık ai kotası"})) {
    return "Aylık AI kotası doldu. Kendi Groq/Gemini anahtarınızı kullanabilir veya sonraki aya kadar bekleyebilirsiniz.";
  }
  if (support::contains_code(low, "429") || any({"rate limit", "too many"})) {
    return "Sağlayıcı limiti doldu. Biraz bekleyip tekrar deneyin veya başka model seçin.";
  }
  // Another library's English words: said in Turkish; the words themselves are logged
  // where the failure was caught.
  if (any({"connection", "timed out", "dns", "error sending request"})) {
    return "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin.";
  }
  return fmt::format("AI testi başarısız: {}", text);
}

std::string human_ai_error(const std::exception& error) { return human_ai_error_text(error.what()); }

// For the program's own errors the kind alone decides and the message is not searched again;
// request_failure has already done that.
bool is_rate_limited(const std::exception& error) {
  if (const auto kind = support::kind_of(error)) return *kind == support::ErrorKind::RateLimited;
  // Not one of ours (the JSON library's, the standard library's): its message is all
  // there is.
  return reads_as_rate_limit(error.what());
}

}  // namespace vellano::ai::client
