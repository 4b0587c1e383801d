/*
 * Sends plain-text mail through an SMTP server: addresses are checked, the message is built in
 * memory with GMime, and libcurl hands it over in one upload. The public sending functions differ
 * in the text and marks they give a mail and all end in the send_email with a thread, which runs
 * check_addresses, build_message and transfer in that order. No connection is opened until the
 * first two have passed. Failures leave as support::Error with a Turkish sentence; for many failed
 * transfers humanize chooses it by searching the joined libcurl and server text for known words.
 */
#include "mail/smtp.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmime/gmime.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "customer_copy/customer_copy.h"
#include "mail/mime.h"
#include "mail/transport_text.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/stop.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"

namespace vellano::mail::smtp {

namespace {

namespace ph = wedding::placeholders;
using support::Error;

// A failed transfer's Turkish sentence and what kind of failure it tells of: a refused
// recipient, an unreachable server, or neither.
struct HumanSmtpError {
  std::string text;
  support::ErrorKind kind;
};
HumanSmtpError humanize(std::string_view error_text);

constexpr std::string_view kProduct = "Vellano";
// On this port TLS starts with the connection; any other port begins in plain text and must
// upgrade.
constexpr long kImplicitTlsPort = 465;

#ifdef VELLANO_TEST_BUILD
std::mutex g_transport_mu;
testing::Transport g_transport;
// Returns a copy made under the lock, so a transfer keeps one configuration even if a test changes
// it meanwhile.
testing::Transport transport_config() {
  std::lock_guard<std::mutex> lock(g_transport_mu);
  return g_transport;
}
#else
struct TransportConfig {
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 60000;
};
TransportConfig transport_config() { return {}; }
#endif


bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_label_char(char c) { return is_alnum(c) || c == '-'; }

// Accepts a bracketed literal or dot-separated labels. It checks form only: a name without a dot
// such as "localhost" passes, and nothing is looked up.
bool valid_domain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  if (d.front() == '[') {  // an address literal
    if (d.size() < 3 || d.back() != ']') return false;
    for (char c : d.substr(1, d.size() - 2)) {
      if (!(is_alnum(c) || c == '.' || c == ':')) return false;
    }
    return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = d.find('.', start);
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test also refuses a leading, doubled or trailing dot: "a..b" gives the labels "a"
    // and "".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Bytes of 0x80 and above: an internationalised label, passed on as UTF-8.
      if (!is_label_char(c) && static_cast<unsigned char>(c) < 0x80) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Checks one bare addr-spec; the reason of a refusal, or nothing.
std::optional<std::string> addr_spec_problem(std::string_view a) {
  for (char c : a) {
    // The cast matters where char is signed: without it each UTF-8 byte of 0x80 and above would be
    // negative and be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "E-posta adresinde boşluk veya kontrol karakteri olamaz";
    if (c == '<' || c == '>' || c == ',' || c == ';') return "E-posta adresinde <, >, virgül veya noktalı virgül olamaz";
  }
  const std::size_t at = a.find('@');
  // Exactly one @ is required, so the domain can be cut at the first one found; build_message
  // relies on this too.
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) {
    return "E-posta adresinde tek bir @ bulunmalı";
  }
  const std::string_view local = a.substr(0, at);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return "E-posta adresinin @ öncesi geçersiz";
  }
  for (char c : local) {
    if (c == '"' || c == '(' || c == ')' || c == '[' || c == ']' || c == '\\' || c == ':') {
      return "E-posta adresinin @ öncesi geçersiz";
    }
  }
  if (!valid_domain(a.substr(at + 1))) return "E-posta adresinin alan adı geçersiz";
  return std::nullopt;
}

struct Mailbox {
  std::string name;  // UTF-8, may be empty
  std::string address;
};

// A bare address, or a display name followed by the address in angle brackets.
Mailbox parse_mailbox(std::string_view raw) {
  const std::string text(turkish::trim_unicode_space(raw));
  Mailbox m;
  const std::size_t lt = text.find('<');
  if (lt == std::string::npos) {
    m.address = text;
  } else {
    if (text.back() != '>' || text.find('<', lt + 1) != std::string::npos) {
      throw Error("E-posta adresi «Ad <adres>» biçiminde olmalı");
    }
    // The text was trimmed first, so the closing ">" has to be its last character. In "Ad <x@y>"
    // the "<" is at index 3 of 8 characters, and 8 - 3 - 2 = 3 characters, "x@y", are the address.
    m.address = text.substr(lt + 1, text.size() - lt - 2);
    std::string name(turkish::trim_unicode_space(std::string_view(text).substr(0, lt)));
    // One pair of quotes around the name is taken off; a quote left inside is refused by the loop,
    // as are CR and LF, which could otherwise break the From header.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"') {
        throw Error("Gönderen adında kontrol karakteri veya <, >, \" olamaz");
      }
    }
    m.name = std::move(name);
  }
  if (auto problem = addr_spec_problem(m.address)) throw Error(*problem);
  return m;
}

// Looks anywhere in the text and ignores ASCII case, so the placeholder domain is also found
// inside a longer one.
bool mentions_placeholder(std::string_view recipient) {
  const std::string lower = support::ascii_lower(recipient);
  return lower.find(ph::kEmailDomain) != std::string::npos;
}

std::string placeholder_refusal() {
  return fmt::format("Bu adrese e-posta gönderilemez ({}@…). Önce kayda gerçek müşteri e-postası girin.",
                     ph::kEmailLocalPart);
}

// The checks made, in this order, before any message is built or connection opened.
// Returns (sender, recipient).
std::pair<Mailbox, Mailbox> check_addresses(const settings::AppSettings& s, std::string_view recipient) {
  // The order decides which message the user gets: a placeholder recipient is named before missing
  // SMTP settings. Of the refusals here only that one carries RecipientRejected, so a caller can
  // tell it from a configuration error.
  const std::string to(turkish::trim_unicode_space(recipient));
  if (to.empty() || to.find('@') == std::string::npos) throw Error("Geçerli bir alıcı e-posta adresi gerekli");
  if (mentions_placeholder(to)) throw Error(placeholder_refusal(), support::ErrorKind::RecipientRejected);
  if (s.smtp_host.empty()) throw Error(kSmtpNotConfiguredText);
  if (s.smtp_user.empty()) throw Error("SMTP kullanıcı adı gerekli");
  const std::string& from_text = s.smtp_from.empty() ? s.smtp_user : s.smtp_from;
  Mailbox from;
  try {
    from = parse_mailbox(from_text);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Geçersiz gönderen adresi: {}", e.what()));
  }
  Mailbox rcpt;
  // The recipient must be a bare address: "Name <address>" fails addr_spec_problem. Its name stays
  // empty.
  rcpt.address = to;
  if (auto problem = addr_spec_problem(to)) throw Error(*problem);
  return {from, rcpt};
}


// Lets unique_ptr hold GObject references: destruction drops one reference, which frees the object
// only if no one else holds it.
template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// Turns each control character into one space, so a line break in a subject cannot start another
// header. Bytes of UTF-8 characters are left alone.
std::string clean_subject(std::string_view subject) {
  std::string out(subject);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// The body with CRLF and lone CR turned into LF; the writer gives every line CRLF.
std::string unix_lines(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A "\r" writes the line feed itself and skips a following "\n", so "a\r\nb\rc" becomes
    // "a\nb\nc" with no doubled line.
    if (body[i] == '\r') {
      out += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

InternetAddress* new_mailbox(const Mailbox& m) {
  InternetAddress* a = internet_address_mailbox_new(m.name.empty() ? nullptr : m.name.c_str(), m.address.c_str());
  internet_address_set_charset(a, "utf-8");
  return a;
}

std::string build_message(const Mailbox& from, const Mailbox& to, std::string_view subject, std::string_view body,
                          Origin origin, const reply_thread::MailThread& thread) {
  mime::ensure_init();
  GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
  if (!msg) throw Error("E-posta oluşturulamadı");
  {
    InternetAddress* a = new_mailbox(from);
    // The list takes a reference of its own, so the one from new_mailbox is released right after.
    internet_address_list_add(g_mime_message_get_from(msg.get()), a);
    g_object_unref(a);
    InternetAddress* b = new_mailbox(to);
    internet_address_list_add(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO), b);
    g_object_unref(b);
  }
  const std::string subj = clean_subject(subject);
  g_mime_message_set_subject(msg.get(), subj.c_str(), "utf-8");

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(support::clock::now().time_since_epoch()).count();
  GDateTime* date = g_date_time_new_from_unix_utc(secs);
  g_mime_message_set_date(msg.get(), date);
  g_date_time_unref(date);

  // The sender's domain forms the right side of the Message-ID. find cannot miss, because
  // parse_mailbox has required an @.
  const std::string domain = from.address.substr(from.address.find('@') + 1);
  char* mid = g_mime_utils_generate_message_id(domain.c_str());
  g_mime_message_set_message_id(msg.get(), mid);
  g_free(mid);
  g_mime_object_set_header(GMIME_OBJECT(msg.get()), "MIME-Version", "1.0", nullptr);
  // The header tells other mail programs that no person wrote this mail, so that auto-responders
  // can keep from answering it.
  if (origin == Origin::Automatic) {
    g_mime_object_set_header(GMIME_OBJECT(msg.get()), "Auto-Submitted", "auto-generated", nullptr);
  }
  // Only checked message ids: a value from a customer's mail never shapes a header.
  if (const reply_thread::MailThread t = reply_thread::checked(thread); !t.empty()) {
    g_mime_object_set_header(GMIME_OBJECT(msg.get()), "In-Reply-To", t.in_reply_to.c_str(), nullptr);
    g_mime_object_set_header(GMIME_OBJECT(msg.get()), "References", t.references.c_str(), nullptr);
  }

  const std::string text = unix_lines(body);
  GPtr<GMimePart> part(g_mime_part_new_with_type("text", "plain"));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  GPtr<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(mem.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  // Quoted-printable keeps the transferred lines short and in ASCII, whatever the length of a
  // paragraph or the Turkish letters in it.
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(part.get()));

  GMimeFormatOptions* opts = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  const gssize written = g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), opts, out.get());
  g_mime_format_options_free(opts);
  if (written < 0) throw Error("E-posta oluşturulamadı");
  // The array belongs to the stream, so its bytes are copied out before the stream is released.
  // The length is passed because the data need not end in a null byte.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}


struct Upload {
  const std::string* data;
  std::size_t pos = 0;
};

std::size_t read_cb(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t room = size * n;
  // Hands over what fits of what is left. With 100000 bytes and room for 65536 the calls return
  // 65536, then 34464, then 0, which libcurl takes as the end.
  const std::size_t len = std::min(room, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, len);
  u->pos += len;
  return len;
}

// libcurl hands every SMTP reply line to the header callback; the server's refusal explains
// a failure far better than libcurl's own error text. The QUIT that follows a refusal
// answers "221", so the last 4xx/5xx line is kept apart from the last line of all.
struct Replies {
  std::string last;
  std::string last_refusal;
  const std::string& best() const { return last_refusal.empty() ? last : last_refusal; }
};

// The buffer has no terminating null, so its length is used. Every path returns the full size,
// since libcurl aborts the transfer on any other number.
std::size_t header_cb(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Replies*>(user);
  std::string line(buf, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return size * n;
  // Must copy before the line is moved into last. Only the first digit decides, so "550 ..." is a
  // refusal and "221 ..." leaves last_refusal as it was.
  if (line[0] == '4' || line[0] == '5') r->last_refusal = line;
  r->last = std::move(line);
  return size * n;
}

// humanize searches for these English words: "connection", "dns", "timed out" and "authentication"
// pick its sentences, so a change of wording here can change the classification.
std::string code_prefix(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT: return "connection failed";
    case CURLE_COULDNT_RESOLVE_HOST: return "DNS lookup failed";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_LOGIN_DENIED: return "authentication failed";
    default: return curl_easy_strerror(rc);
  }
}

// An empty secret is returned early because find would match it again and again without end. The
// search goes on 3 characters later, behind the inserted stars: with secret "ab", "xabab" becomes
// "x***ab" and then "x******".
std::string mask(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl joins and checks the parts, so one it refuses is reported before connecting. If curl_url
// gives null, the first curl_url_set fails and ends in the same error.
std::string server_url(const settings::AppSettings& s) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  const bool implicit = s.smtp_port == kImplicitTlsPort;
  const std::string port = std::to_string(s.smtp_port);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_SCHEME, implicit ? "smtps" : "smtp", 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_HOST, s.smtp_host.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0);
  char* url = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &url, 0);
  if (rc != CURLUE_OK) throw Error(fmt::format("SMTP sunucu adresi kullanılamıyor: {}", curl_url_strerror(rc)));
  std::string out(url);
  curl_free(url);
  return out;
}

// Returns normally only when libcurl reports success. Failures are sorted in order: certificate,
// server not reached, then everything else by its text.
void transfer(const settings::AppSettings& s, const Mailbox& from, const Mailbox& to, const std::string& message) {
  const std::string url = server_url(s);
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) throw Error("E-posta gönderilemedi: bağlantı hazırlanamadı");
  const auto cfg = transport_config();
  // libcurl stores the addresses of errbuf, replies and upload, not copies, so they have to stay
  // in place while it runs. The zeroed first byte later tells that no detail was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Replies replies;
  Upload upload{&message};
  const std::string mail_from = "<" + from.address + ">";
  std::unique_ptr<curl_slist, CurlFree> rcpt(curl_slist_append(nullptr, ("<" + to.address + ">").c_str()));
  std::unique_ptr<curl_slist, CurlFree> connect_to;
  CURL* c = h.get();
  // Keeps libcurl from using signals for timeouts, which is not thread-safe.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  support::stop::abort_curl_on_stop(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Makes the upgrade to TLS compulsory: a server without it fails the transfer before the
  // password is sent.
  if (s.smtp_port != kImplicitTlsPort) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_USERNAME, s.smtp_user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.smtp_password.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_cb);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &replies);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, cfg.total_timeout_ms);
#ifdef VELLANO_TEST_BUILD
  if (!cfg.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg.ca_file.c_str());
  for (const auto& entry : cfg.connect_to) connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
#endif
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return;
  if (rc == CURLE_PEER_FAILED_VERIFICATION) throw Error(std::string(kSmtpCertificateText));
  // A server that could not be reached is told by the code alone; what libcurl said stays
  // as the technical part. A server that answered with a refusal (libcurl reports a
  // refused recipient as a send error) is told by its reply below.
  const auto sentence =
      replies.last_refusal.empty() ? transport_failure_sentence(rc, MailServer::smtp) : std::nullopt;
  if (sentence) {
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!replies.best().empty()) cause += " (" + replies.best() + ")";
    throw Error(with_technical(*sentence, mask(std::move(cause), s.smtp_password)),
                support::ErrorKind::MailServerUnreachable);
  }
  // Gathers the result code's words, libcurl's detail and the server's line, for example
  // "authentication failed: … (535 …)", so that humanize can search all three.
  std::string text = code_prefix(rc);
  if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
  if (!replies.best().empty()) text += " (" + replies.best() + ")";
  // Masked before humanize because some of its sentences quote the text in full.
  const HumanSmtpError human = humanize(mask(std::move(text), s.smtp_password));
  throw Error(human.text, human.kind);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Goes on behind the inserted text, so a replacement that contains the searched words is not
// replaced again. The searched text must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void send_email(const settings::AppSettings& settings, std::string_view recipient, std::string_view subject,
                std::string_view body, Origin origin) {
  send_email(settings, recipient, subject, body, origin, reply_thread::MailThread{});
}

void send_email(const settings::AppSettings& settings, std::string_view recipient, std::string_view subject,
                std::string_view body, Origin origin, const reply_thread::MailThread& thread) {
  auto [from, to] = check_addresses(settings, recipient);
  const std::string message = build_message(from, to, subject, body, origin, thread);
  transfer(settings, from, to, message);
}

void send_otp_email(const settings::AppSettings& settings, std::string_view recipient, std::string_view code,
                    const std::optional<std::string>& verify_link,
                    const std::optional<customer_copy::CodeRequester>& requester) {
  const auto copy = customer_copy::customer_copy(settings.workspace_preset);
  const std::string body = copy.otp_email_body(code, verify_link, settings.photographer_name, requester);
  send_email(settings, recipient, customer_copy::kCodeMailSubject, body, Origin::Automatic);
}

// Turns an exception from send_otp_email into false and a log line, so the caller has to look at
// the result to learn that no mail went out.
bool deliver_otp(const settings::AppSettings& settings, std::string_view recipient, std::string_view code,
                 const std::optional<std::string>& verify_link,
                 const std::optional<customer_copy::CodeRequester>& requester) {
  try {
    send_otp_email(settings, recipient, code, verify_link, requester);
    return true;
  } catch (const std::exception& e) {
    // The error texts never hold the code; masking it still keeps it out should a
    // server ever echo it.
    std::string text = e.what();
    if (!code.empty()) text = mask(std::move(text), std::string(code));
    support::log_line("OTP e-posta gönderilemedi: {}", text);
    return false;
  }
}

// Swaps sentences about typing or sending back a code for ones that point to the link or the
// verification step. They are matched exactly, so a sentence reworded where replies are written
// passes through unchanged. No replacement contains a phrase searched later, so the order is free.
std::string email_reply_text(std::string_view reply) {
  std::string text(reply);
  replace_all(text, "Kodu aşağıdaki alana girin.", "Doğrulama için e-postanızdaki bağlantıyı açın.");
  replace_all(text, "Lütfen kodu bu e-postayı yanıtlayarak gönderin.",
              "Doğrulama kodu ve bağlantı kayıtlı e-posta adresinize gönderildi.");
  replace_all(text, "Doğrulama kodunuzu bekliyorum.", "Doğrulama adımını tamamlamanız gerekiyor.");
  replace_all(text, "Kodu girmek için bu bağlantıyı açın:", "Doğrulama sayfası:");
  return text;
}

void send_customer_reply(const settings::AppSettings& settings, std::string_view recipient, std::string_view reply,
                         Origin origin, const reply_thread::MailThread& thread) {
  send_email(settings, recipient, kProduct, email_reply_text(reply), origin, thread);
}

void send_delivery_email(const settings::AppSettings& settings, const std::string& recipient, const std::string& label,
                         std::int64_t photos, std::int64_t videos, const std::string& link,
                         const reply_thread::MailThread& thread) {
  const auto copy = customer_copy::customer_copy(settings.workspace_preset);
  send_email(settings, recipient, copy.delivery_email_subject(label),
             copy.delivery_email_body(label, photos, videos, link, settings.photographer_name), Origin::Automatic,
             thread);
}

std::string test_smtp(const settings::AppSettings& settings) {
  const std::string& address = settings.smtp_from.empty() ? settings.smtp_user : settings.smtp_from;
  if (address.empty()) throw Error("Gönderen adresi veya SMTP kullanıcısı gerekli");
  // The recipient is one bare address: a sender written "Name <address>" gets the test
  // mail at its address. A sender that does not parse is reported by send_email.
  std::string recipient = address;
  try {
    // On a throw recipient keeps the raw text, and check_addresses then refuses the mail before
    // connecting.
    recipient = parse_mailbox(address).address;
  } catch (const std::exception&) {
  }
  send_email(settings, recipient, fmt::format("{} SMTP Testi", kProduct), "SMTP ayarlarınız doğru çalışıyor!",
             Origin::Personal);
  return fmt::format("Test e-postası {} adresine gönderildi", address);
}

namespace {

// The first matching rule wins, so the order is part of the meaning. Words are searched in a
// lowercased copy, while the sentences that quote the text use the original.
HumanSmtpError humanize(std::string_view error_text) {
  const std::string lower = turkish::unicode_lowercase(error_text);
  if (contains(lower, "smtp ayarları") || contains(lower, "smtp kullanıcı"))
    return {std::string(error_text), support::ErrorKind::Unclassified};
  if (contains(lower, "geçersiz gönderen")) {
    return {"Gönderen e-posta adresi geçersiz. Ayarlar → SMTP bölümünde «Kimden» alanını kontrol edin.",
            support::ErrorKind::Unclassified};
  }
  const std::string local_at = std::string(ph::kEmailLocalPart) + "@";
  // Stands before the login and connection rules, so "… (550 5.1.1 …)" counts as a refused
  // recipient even if the text also mentions a connection. The pair "mailbox" and "not" covers
  // wordings such as "mailbox not found".
  if (contains(lower, ph::kEmailDomain) || contains(lower, local_at) ||
      (contains(lower, "mailbox") && contains(lower, "not")) || contains(lower, "does not exist") ||
      contains(lower, "user unknown") || support::contains_code(lower, "5.1.1") ||
      contains(lower, "recipient address rejected") || contains(lower, "no such user")) {
    return {fmt::format("Alıcı e-posta adresi bulunamadı veya geçersiz. İlan/proje kaydındaki müşteri e-postasını "
                        "kontrol edin ({}@… kullanılamaz).",
                        ph::kEmailLocalPart),
            support::ErrorKind::RecipientRejected};
  }
  if (contains(lower, "sertifikasına güvenilmiyor"))
    return {std::string(error_text), support::ErrorKind::Unclassified};
  if (contains(lower, "certificate") || contains(lower, "ssl peer"))
    return {std::string(kSmtpCertificateText), support::ErrorKind::Unclassified};
  // Tested before the connection rule, so a refused login that also mentions the connection still
  // gets the advice on passwords.
  if (contains(lower, "authentication") || support::contains_code(lower, "535") ||
      contains(lower, "username and password")) {
    return {"SMTP girişi başarısız. Gmail kullanıyorsanız normal şifre yerine uygulama şifresi girin (Ayarlar → SMTP).",
            support::ErrorKind::Unclassified};
  }
  // Covers the words code_prefix writes for a failed connection, a timeout and a failed DNS
  // lookup, and keeps the original text as the technical part.
  if (contains(lower, "connection") || contains(lower, "timed out") || contains(lower, "dns")) {
    return {fmt::format("E-posta sunucusuna bağlanılamadı. İnternet ve SMTP sunucu adresini kontrol edin. (Teknik: {})",
                        error_text),
            support::ErrorKind::MailServerUnreachable};
  }
  return {fmt::format("E-posta gönderilemedi: {}", error_text), support::ErrorKind::Unclassified};
}

}  // namespace

std::string human_smtp_error(std::string_view error_text) { return humanize(error_text).text; }

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Takes effect at the next transfer, since a running one holds its own copy.
void set_transport(const Transport& t) {
  std::lock_guard<std::mutex> lock(g_transport_mu);
  g_transport = t;
}
void reset_transport() {
  std::lock_guard<std::mutex> lock(g_transport_mu);
  g_transport = Transport{};
}
}  // namespace testing
#endif

}  // namespace vellano::mail::smtp
