/*
 * Turns a raw mail into a sender, a key and a text, refuses what must not be answered, and passes
 * the rest to the conversation engine as an "email" message. take_in reads the mail before any
 * database work, checks key and refusals under the database mutex, and lets the mutex go before
 * the engine runs. The mail's key in processed_mail_ids is the state that ties the steps together:
 * a recorded key ends a later take_in of the same mail early, and after a failure it decides
 * between Handled and NotHandled.
 */
#include "mail/intake.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>

#include "db/database.h"
#include "db/time.h"
#include "mail/conversation.h"
#include "mail/filter.h"
#include "mail/mime.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/utf8.h"
#include "turkish/text.h"

namespace vellano::mail::intake {

namespace {

// The sender and the studio's own addresses both pass through here, so the exact set lookup in
// take_in is not misled by letter case or surrounding space.
std::string normalized(std::string_view address) {
  return turkish::unicode_lowercase(turkish::trim_unicode_space(support::valid_utf8(address)));
}

// The first mailbox address GMime's parser finds in a raw address header value (groups
// searched in order); empty when it finds none.
std::string first_parsed_address(const char* raw) {
  if (!raw) return {};
  mime::ensure_init();
  InternetAddressList* list = internet_address_list_parse(nullptr, raw);
  if (!list) return {};
  std::string out;
  // A std::function because the lambda calls itself for groups. The out.empty() test in the loop
  // also ends the outer levels once a nested group has given an address.
  std::function<void(InternetAddressList*)> walk = [&](InternetAddressList* l) {
    const int n = internet_address_list_length(l);
    for (int i = 0; i < n && out.empty(); ++i) {
      InternetAddress* a = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr) out = addr;
      } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
        walk(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      }
    }
  };
  walk(list);
  // The address strings belong to the list, so it is released only after out holds its own copy.
  g_object_unref(list);
  return out;
}

// The raw value of the first header of that name (ASCII case), or none.
std::optional<std::string> first_raw_header(GMimeObject* obj, std::string_view name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(obj);
  const int n = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* hn = g_mime_header_get_name(h);
    if (hn && support::ascii_iequals(hn, name)) {
      const char* raw = g_mime_header_get_raw_value(h);
      // A header without a value gives an empty string, not none: sender_of then still tries its
      // fallback, while a missing From ends there with an empty sender.
      return std::string(raw ? raw : "");
    }
  }
  return std::nullopt;
}

std::string sender_of(GMimeObject* obj) {
  const std::optional<std::string> raw = first_raw_header(obj, "From");
  if (!raw) return {};
  std::string address = first_parsed_address(raw->c_str());
  if (address.empty()) {
    // Nothing the parser accepts: the text between the first "<" and the ">" after it.
    const std::string value = filter::header_value(obj, "From");
    // "A <b> c" gives lt 2 and gt 4, so one character from position 3: "b". Without a complete
    // pair the whole value is taken.
    const std::size_t lt = value.find('<');
    const std::size_t gt = lt == std::string::npos ? std::string::npos : value.find('>', lt + 1);
    address = gt == std::string::npos ? value : value.substr(lt + 1, gt - lt - 1);
  }
  return normalized(address);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

// The headers end at whichever blank line comes first, as line endings may be mixed: in "A:
// 1\n\nB\r\n\r\nC" lf is 4 and crlf is 7, so the body starts at "B". The result is a view into
// raw; it is empty when there is no blank line.
std::string_view raw_body(std::string_view raw) {
  const std::size_t crlf = raw.find("\r\n\r\n");
  const std::size_t lf = raw.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return {};
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return raw.substr(crlf + 4);
  return raw.substr(lf + 2);
}

bool blank(std::string_view s) { return turkish::trim_unicode_space(s).empty(); }

}  // namespace

std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte dropped. While it is a continuation byte the cut moves back, so no
  // character is split: "aé" (3 bytes) with max 2 becomes "a".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

IncomingMail read_mail(GMimeMessage* message, std::string_view raw) {
  GMimeObject* obj = GMIME_OBJECT(message);
  IncomingMail m;
  m.sender = sender_of(obj);
  m.key = std::string(turkish::trim_unicode_space(filter::header_value(obj, "Message-ID")));
  // Without a Message-ID the key is built from the content alone, so fetching the same mail again
  // gives the same key. Two mails with equal From, Date, Subject and body therefore count as one.
  if (m.key.empty()) {
    std::string material;
    for (const char* name : {"From", "Date", "Subject"}) {
      material += filter::header_value(obj, name);
      // The NUL keeps the fields apart; without it "ab" + "c" and "a" + "bc" would hash alike.
      material += '\0';
    }
    material += raw_body(raw);
    m.key = "sha256:" + sha256_hex(material);
  }
  const std::string subject = filter::header_value(obj, "Subject");
  const std::string body = filter::strip_email_quotes(filter::extract_text_part(obj));
  if (blank(body)) {
    m.text = subject;
  } else if (!blank(subject)) {
    m.text = subject + "\n" + body;
  } else {
    m.text = body;
  }
  // Cut after joining, so the limit covers subject and body together.
  m.text = cut_utf8(std::move(m.text), kMaxTextBytes);
  return m;
}

std::set<std::string> own_addresses(const settings::AppSettings& s) {
  std::set<std::string> out;
  // smtp_from is parsed first because it may carry a display name; the two user names are compared
  // as they stand.
  for (const std::string& a : {normalized(s.imap_user), normalized(s.smtp_user),
                               normalized(first_parsed_address(s.smtp_from.c_str()))}) {
    if (!a.empty()) out.insert(a);
  }
  return out;
}

Outcome take_in(const Services& services, const settings::AppSettings& settings, const std::string& raw) {
  mime::Message message = mime::parse_message(raw);
  if (!message) return Outcome::NotHandled;
  const IncomingMail mail = read_mail(message.get(), raw);
  try {
    {
      // The guard must end with this block, since handle_inbound_message takes the same mutex
      // itself.
      auto guard = services.db->lock();
      db::Connection& conn = guard.conn();
      // Only an early exit: the mutex is released before the engine runs, so the insert in the
      // claim below has the final say on a duplicate.
      if (filter::is_mail_processed(conn, mail.key)) return Outcome::Handled;
      const std::set<std::string> own = own_addresses(settings);
      // The filter logs its own refusals (an empty sender included); the studio's own
      // address is refused here, with the same kind of line.
      const bool own_mail = !mail.sender.empty() && own.count(mail.sender) > 0;
      if (own_mail) support::log_line("Gelen e-posta işlenmedi: {} (stüdyonun kendi adresi)", mail.sender);
      const bool refused = own_mail || !filter::should_process_inbound(conn, mail.sender, GMIME_OBJECT(message.get()),
                                                                       settings.workspace_preset);
      if (refused) {
        try {
          // Recording the refusal lets the next fetch of this mail stop at the key check, without
          // filtering or logging it again.
          filter::mark_mail_processed(conn, mail.key);
        } catch (const std::exception& e) {
          // Not recorded: the mail is refused again if it is ever fetched again.
          support::log_line("Gelen mail kaydedilemedi ({}): {}", mail.sender, e.what());
        }
        return Outcome::Handled;
      }
    }
  } catch (const std::exception& e) {
    support::log_line("Gelen mail işlenemedi ({}): {}", mail.sender, e.what());
    return Outcome::NotHandled;
  }

  // Runs on the connection it is handed and must not lock. A key already present makes the insert
  // change no row, which reports AlreadyHandled.
  const handler::IntakeClaim claim = [&](db::Connection& conn) {
    const std::int64_t inserted = conn.execute(
        "INSERT OR IGNORE INTO processed_mail_ids (message_id, processed_at) VALUES (?1, ?2)", mail.key,
        db::now_iso());
    return inserted > 0 ? handler::ClaimOutcome::Claimed : handler::ClaimOutcome::AlreadyHandled;
  };
  // Undoes the claim, so that a later take_in of the mail can claim it again.
  const handler::IntakeRelease release = [&](db::Connection& conn) {
    conn.execute("DELETE FROM processed_mail_ids WHERE message_id = ?1", mail.key);
  };
  try {
    const auto result = handler::handle_inbound_message(services, "email", mail.sender, mail.text, claim, release);
    return result.deferred ? Outcome::Deferred : Outcome::Handled;
  } catch (const std::exception& e) {
    support::log_line("Gelen mail işlenemedi ({}): {}", mail.sender, e.what());
  }
  // The key is on record only when the claim's transaction committed: then the mail was
  // taken in and must not be answered again, whatever failed after it.
  try {
    auto guard = services.db->lock();
    if (filter::is_mail_processed(guard.conn(), mail.key)) return Outcome::Handled;
  } catch (const std::exception& e) {
    support::log_line("Gelen mail işlenemedi ({}): {}", mail.sender, e.what());
  }
  // Reached when the key is not on record or the lookup itself failed.
  return Outcome::NotHandled;
}

}  // namespace vellano::mail::intake
