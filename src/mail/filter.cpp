/*
 * Sorts customers' mail from automatic and bulk mail, and applies related rules to the stored
 * conversations. An inbound mail passes through should_process_inbound: automatic-mail headers
 * refuse first, then a known customer is let in, then the address rules refuse, and last the words
 * of subject and body must show a delivery request. The conversation functions reuse the address
 * rules and the state lists to decide what is visible, and the pending count and the purge build
 * on that answer. State lives in the database alone; the tables at the top are constants.
 */
#include "mail/filter.h"

#include <array>
#include <optional>
#include <vector>

#include "customer_copy/customer_copy.h"
#include "db/time.h"
#include "mail/mime.h"
#include "support/ascii.h"
#include "support/lines.h"
#include "support/log.h"
#include "support/utf8.h"
#include "turkish/text.h"

namespace vellano::mail::filter {

namespace {

// Automatic senders' marks, tested anywhere in the trimmed, lower-cased address: none of
// them is part of a person's name.
constexpr std::array<std::string_view, 12> kSenderMarks = {
    "noreply", "no-reply", "no_reply", "donotreply", "do-not-reply", "mailer-daemon",
    "postmaster", "bounce", "notifications", "newsletter", "bilgilendirme", "advertise",
};

// Shared boxes: a word of the local part (split at ".", "-", "_" and "+") equal to one of
// these. Whole words only, so that a person whose name holds one («ayse.faturaci@…») passes.
constexpr std::array<std::string_view, 8> kBoxWords = {
    "info", "news", "alerts", "reply", "marketing", "fatura", "ekstre", "kampanya",
};

// Banks, insurers and their mailing services: tested in the domain only, where a person's
// name does not stand («ayse.bankaci@gmail.com» passes, «x@garantibbva.com.tr» does not).
constexpr std::array<std::string_view, 6> kDomainWords = {
    "bank", "banka", "sigorta", "garantibbva", "yapikredi", "communication.",
};

// Large senders' domains, matched at a label boundary.
constexpr std::array<std::string_view, 61> kBlockedDomains = {
    // Banks and payment services.
    "isbank.com.tr", "ziraatbank.com.tr", "halkbank.com.tr", "vakifbank.com.tr", "qnb.com.tr", "denizbank.com",
    "ingbank.com.tr", "enpara.com", "papara.com", "paypal.com", "iyzico.com", "stripe.com", "wise.com",
    "teb.com.tr",
    // Insurers and investment firms.
    "allianz.com.tr", "axasigorta.com.tr", "anadolusigorta.com.tr", "sompojapan.com.tr", "getmidas.com",
    "borsaistanbul.com",
    // Online shops and food delivery.
    "trendyol.com", "hepsiburada.com", "n11.com", "amazon.com", "amazon.com.tr", "getir.com", "yemeksepeti.com",
    "migros.com.tr", "ciceksepeti.com", "aliexpress.com", "temu.com",
    // Social networks and large web services.
    "facebookmail.com", "instagram.com", "linkedin.com", "twitter.com", "x.com", "tiktok.com", "youtube.com",
    "accounts.google.com", "apple.com", "microsoft.com", "pinterest.com", "spotify.com", "netflix.com",
    // AI and developer tools.
    "openai.com", "anthropic.com", "github.com", "gitlab.com", "vercel.com", "cloudflare.com",
    // Travel.
    "booking.com", "airbnb.com", "thy.com", "flypgs.com", "obilet.com", "expedia.com",
    // Bulk-mail and newsletter services.
    "mailchimp.com", "sendgrid.net", "mcsv.net", "amazonses.com", "sendinblue.com",
};

// Any of these states is enough to treat a conversation as a customer's, and
// purge_non_customer_email_sessions spares it. WEDDING_SEARCH and STUDIO_REVIEW are left out
// because a conversation can be in them without such proof; has_legitimate_email_session asks for
// a stored inbound message there.
constexpr std::array<std::string_view, 5> kConfirmedStates = {"VERIFIED", "DELIVERED", "OTP_PENDING",
                                                               "CONTACT_VERIFY", "WEDDING_CONFIRMED"};
// Used for the pending count alone. DELIVERED is a confirmed state but is not listed here, so a
// delivered conversation no longer counts as waiting.
constexpr std::array<std::string_view, 6> kWaitingStates = {"VERIFIED", "OTP_PENDING", "WEDDING_SEARCH",
                                                             "CONTACT_VERIFY", "WEDDING_CONFIRMED", "STUDIO_REVIEW"};

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The form in which addresses are compared. The queries below apply lower(trim(...)) to the stored
// column, so the bound value has to go through here first.
std::string normal_address(std::string_view address) {
  return turkish::unicode_lowercase(turkish::trim_unicode_space(address));
}

// Every header of the object whose name equals `name` in any ASCII case, in order.
template <typename Fn>
void each_header(GMimeObject* mail, std::string_view name, Fn&& fn) {
  // With no mail or no header list the callback is never called, so callers see the same result as
  // for an absent header.
  if (!mail) return;
  GMimeHeaderList* list = g_mime_object_get_header_list(mail);
  if (!list) return;
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hname = h ? g_mime_header_get_name(h) : nullptr;
    if (!hname || !support::ascii_iequals(hname, name)) continue;
    const char* value = g_mime_header_get_value(h);
    // The callback returns false to end the walk. A header without a value is handed over as an
    // empty string, so a test for mere presence still sees it.
    if (!fn(support::valid_utf8(value ? value : ""))) return;
  }
}

bool is_blank(std::string_view s) { return turkish::trim_unicode_space(s).empty(); }

std::string mime_type_lower(GMimeObject* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  // A part that declares no type counts as plain text, which is the MIME default.
  if (!ct) return "text/plain";
  // GMime returns a newly allocated string here; it is copied into `out` and then released with
  // g_free.
  char* mt = g_mime_content_type_get_mime_type(ct);
  std::string out = support::ascii_lower(mt ? mt : "");
  g_free(mt);
  return out;
}

// The body with every "<...>" removed (an unclosed "<" removes the rest) and white space
// collapsed to single spaces.
std::string without_tags(std::string_view body) {
  std::string out;
  bool in_tag = false;
  // Working byte by byte is sound for UTF-8, since the bytes of "<" and ">" do not occur inside a
  // multi-byte character. For example "a <b>c</b> d" becomes "a c d".
  for (char c : body) {
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    if (c == '>') continue;
    out += c;
  }
  std::string collapsed;
  for (auto word : turkish::split_words(out)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(word);
  }
  return collapsed;
}

}  // namespace

std::string header_value(GMimeObject* mail, std::string_view name) {
  std::string out;
  // Stops at the first match, so a repeated header gives its first value. An absent header and an
  // empty one both come back as an empty string.
  each_header(mail, name, [&](std::string v) {
    out = std::move(v);
    return false;
  });
  return out;
}

// Walks the MIME tree recursively: a message leads to its content, an attached message to the
// message inside it, and a single part is decoded whatever its type. That is why the result may be
// HTML, which should_process_inbound passes through without_tags.
std::string extract_text_part(GMimeObject* mail) {
  if (!mail) return {};
  if (GMIME_IS_MESSAGE(mail)) return extract_text_part(g_mime_message_get_mime_part(GMIME_MESSAGE(mail)));
  if (GMIME_IS_MESSAGE_PART(mail)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(mail));
    return inner ? extract_text_part(GMIME_OBJECT(inner)) : std::string();
  }
  if (GMIME_IS_PART(mail)) return mime::decoded_part_text(GMIME_PART(mail));
  if (!GMIME_IS_MULTIPART(mail)) return {};
  GMimeMultipart* mp = GMIME_MULTIPART(mail);
  const int n = g_mime_multipart_get_count(mp);
  // First pass: a direct text/plain child with visible text wins over its siblings, even when an
  // HTML version stands before it.
  for (int i = 0; i < n; ++i) {
    GMimeObject* child = g_mime_multipart_get_part(mp, i);
    if (!GMIME_IS_PART(child) || mime_type_lower(child) != "text/plain") continue;
    std::string text = mime::decoded_part_text(GMIME_PART(child));
    if (!is_blank(text)) return text;
  }
  // Second pass, when no direct plain text was found: each child is searched in order, nested
  // multiparts and HTML included, and the first text that is not blank is taken.
  for (int i = 0; i < n; ++i) {
    std::string text = extract_text_part(g_mime_multipart_get_part(mp, i));
    if (!is_blank(text)) return text;
  }
  return {};
}

// Keeps the lines above the first one that looks like the start of quoted or forwarded text and
// drops that line with everything below it. A mail that opens with such a line therefore gives an
// empty string.
std::string strip_email_quotes(std::string_view text) {
  static constexpr std::string_view kForward = "---------- Forwarded message ---------";
  std::vector<std::string_view> kept;
  support::for_each_line(text, [&](std::string_view line) {
    const std::string_view t = turkish::trim_unicode_space(line);
    // "From:" ends the text only after at least three kept lines, blank ones included: as the
    // third line it is kept, as the fourth it cuts. The forward mark must equal the whole trimmed
    // line, while the Turkish phrases may stand anywhere in it.
    const bool ends = (!t.empty() && t.front() == '>') ||
                      (t.size() > 2 && t.substr(0, 3) == "On " && (contains(t, " wrote:") || contains(t, " yazdı:"))) ||
                      contains(t, "tarihinde şunu yazdı") || contains(t, "tarihinde sunu yazdi") || t == kForward ||
                      (t.size() > 4 && t.substr(0, 5) == "From:" && kept.size() > 2);
    if (ends) return false;
    kept.push_back(line);
    return true;
  });
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out.append(kept[i]);
  }
  return std::string(turkish::trim_unicode_space(out));
}

bool is_mail_processed(db::Connection& conn, std::string_view message_id) {
  // Mails without an id cannot be told apart, so they never count as processed, and
  // mark_mail_processed stores nothing for them.
  if (message_id.empty()) return false;
  try {
    auto st = conn.prepare("SELECT 1 FROM processed_mail_ids WHERE message_id = ?1");
    st.bind(1, message_id);
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

void mark_mail_processed(db::Connection& conn, std::string_view message_id) {
  if (message_id.empty()) return;
  // OR IGNORE lets a mail be marked twice without an error when its id is already there. Unlike
  // the read above, a database failure is not caught here and reaches the caller.
  conn.execute("INSERT OR IGNORE INTO processed_mail_ids (message_id, processed_at) VALUES (?1, ?2)", message_id,
               db::now_iso());
}

bool session_has_inbound(db::Connection& conn, std::string_view session_id) {
  try {
    auto st = conn.prepare("SELECT 1 FROM messages WHERE session_id = ?1 AND direction = 'inbound' LIMIT 1");
    st.bind(1, session_id);
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_known_wedding_contact(db::Connection& conn, std::string_view address) {
  const std::string a = normal_address(address);
  // Without this test an empty address would equal the '' that COALESCE gives for a job with no
  // second address, and would pass as a known contact.
  if (a.empty()) return false;
  try {
    auto st = conn.prepare(
        "SELECT 1 FROM weddings WHERE lower(trim(email_primary)) = ?1 "
        "OR lower(trim(COALESCE(email_secondary, ''))) = ?1 LIMIT 1");
    st.bind(1, a);
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

bool has_legitimate_email_session(db::Connection& conn, std::string_view address) {
  const std::string a = normal_address(address);
  if (a.empty()) return false;
  std::string id, state;
  std::optional<std::string> wedding_id;
  try {
    // Only the sender's most recently updated e-mail conversation is judged; an older one that was
    // confirmed does not count.
    auto st = conn.prepare(
        "SELECT id, wedding_id, state FROM message_sessions WHERE channel = 'email' "
        "AND lower(trim(sender_id)) = ?1 ORDER BY updated_at DESC LIMIT 1");
    st.bind(1, a);
    if (!st.step()) return false;
    id = st.text(0);
    wedding_id = st.opt_text(1);
    state = st.opt_text(2).value_or("");
  } catch (const std::exception&) {
    return false;
  }
  if (wedding_id) return true;
  if (is_known_wedding_contact(conn, a)) return true;
  if (one_of(state, kConfirmedStates)) return true;
  // In these two states the conversation proves nothing by itself, so at least one stored message
  // from the sender is required.
  if (state == "WEDDING_SEARCH" || state == "STUDIO_REVIEW") return session_has_inbound(conn, id);
  return false;
}

namespace {

// The address rule that refuses the address, or none.
std::optional<std::string_view> address_rule(std::string_view address) {
  // The rule texts returned are string literals, so the view stays valid after the local copy `a`
  // is gone.
  const std::string a = normal_address(address);
  if (a.empty()) return std::nullopt;
  for (auto s : kSenderMarks) {
    if (contains(a, s)) return "otomatik gönderici adresi";
  }
  // Splits at the last "@". Without one, the whole text is the local part and the domain is empty.
  const size_t at = a.rfind('@');
  const std::string_view local = std::string_view(a).substr(0, at == std::string::npos ? a.size() : at);
  const std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(a).substr(at + 1);
  size_t start = 0;
  // Runs one step past the end so that the last word is tested too: in "ayse.info" the word "ayse"
  // ends at index 4 and "info" at index 9, the length.
  for (size_t i = 0; i <= local.size(); ++i) {
    if (i < local.size() && local[i] != '.' && local[i] != '-' && local[i] != '_' && local[i] != '+') continue;
    const std::string_view word = local.substr(start, i - start);
    for (auto b : kBoxWords) {
      if (word == b) return "ortak kutu adresi";
    }
    start = i + 1;
  }
  // "communication." names a label, so the domain is read with a dot after it.
  const std::string labels = std::string(domain) + ".";
  for (auto w : kDomainWords) {
    if (contains(labels, w)) return "banka ya da sigorta adresi";
  }
  for (auto d : kBlockedDomains) {
    if (a.size() <= d.size() || !ends_with(a, d)) continue;
    const char before = a[a.size() - d.size() - 1];
    if (before == '@' || before == '.') return "toplu gönderici alan adı";
  }
  return std::nullopt;
}

// The automatic-mail header that refuses the mail, or none.
std::optional<std::string_view> automatic_rule(GMimeObject* mail) {
  std::optional<std::string_view> rule;
  // Stores the header's name as the rule when the header exists, whatever its value, so the name
  // can go straight into the log.
  auto present = [&](std::string_view name) {
    each_header(mail, name, [&](std::string) {
      rule = name;
      return false;
    });
    return rule.has_value();
  };
  if (present("List-Unsubscribe") || present("List-Id")) return rule;
  bool first_precedence = true;
  // Only the first Precedence header is judged, by substring in any ASCII case.
  each_header(mail, "Precedence", [&](std::string v) {
    if (first_precedence) {
      const std::string lower = support::ascii_lower(v);
      if (contains(lower, "bulk") || contains(lower, "list") || contains(lower, "junk") ||
          contains(lower, "auto_reply")) {
        rule = "Precedence";
      }
    }
    first_precedence = false;
    return false;
  });
  if (rule) return rule;
  // The value "no" marks mail that was not sent automatically, so the walk goes on past it; any
  // other value, such as "auto-replied", refuses the mail.
  each_header(mail, "Auto-Submitted", [&](std::string v) {
    if (!support::ascii_iequals(v, "no")) rule = "Auto-Submitted";
    return !rule;
  });
  if (rule) return rule;
  // Auto-responders that set neither Auto-Submitted nor Precedence mark their answers so.
  if (present("X-Autoreply") || present("X-Autorespond")) return rule;
  return std::nullopt;
}

// Always returns false, so that a caller can log the reason and refuse in one return statement.
bool refuse(std::string_view sender, std::string_view rule) {
  support::log_line("Gelen e-posta işlenmedi: {} ({})", sender, rule);
  return false;
}

}  // namespace

bool is_blocked_email_address(std::string_view address) { return address_rule(address).has_value(); }

bool should_process_inbound(db::Connection& conn, std::string_view sender, GMimeObject* mail,
                            std::string_view preset) {
  // The lookups below answer false when the database fails, so a known customer is then judged
  // like a stranger, by address and words.
  const std::string from = normal_address(sender);
  if (from.empty()) return refuse("(boş)", "gönderen adresi yok");

  // Mailing lists and automatic mail are refused before the known-customer shortcut: a
  // customer's out-of-office answered by the engine would answer back for ever.
  if (const auto rule = automatic_rule(mail)) return refuse(from, fmt::format("otomatik posta: {}", *rule));

  // A job's own address, or a sender already in a customer's conversation, is never
  // refused by what the address looks like.
  if (is_known_wedding_contact(conn, from) || has_legitimate_email_session(conn, from)) return true;
  if (const auto rule = address_rule(from)) return refuse(from, *rule);

  const std::string subject = header_value(mail, "Subject");
  // Quotes must be cut before the tags: without_tags joins all lines into one, and
  // strip_email_quotes needs the line breaks. Cutting them also keeps words quoted from earlier
  // mails from passing as a new request.
  const std::string body = without_tags(strip_email_quotes(extract_text_part(mail)));
  // Subject and body are judged as one text, so a request written only in the subject is enough.
  if (customer_copy::text_has_customer_delivery_intent(subject + " " + body, preset)) return true;
  return refuse(from, "teslim isteği yok");
}

bool is_visible_customer_session(db::Connection& conn, std::string_view session_id, std::string_view channel,
                                 std::string_view sender_id, const std::optional<std::string>& wedding_id,
                                 std::string_view state) {
  if (channel != "email") return true;
  // A job's own address is shown whatever its words: the studio must see what was
  // answered in the customer's name.
  if (is_known_wedding_contact(conn, sender_id)) return true;
  // Stands before the job and state tests, so a conversation with a job can still be hidden when
  // its sender's address is blocked and not on record.
  if (is_blocked_email_address(sender_id)) return false;
  if (wedding_id) return true;
  if (one_of(state, kConfirmedStates)) return true;
  return session_has_inbound(conn, session_id);
}

namespace {

struct SessionRow {
  std::string id, channel, sender_id, state;
  std::optional<std::string> wedding_id;
};

// Copies the rows out before any is judged, so the statement is finished when the callers run
// further queries or delete. A failure of the query itself is thrown: the count turns it into 0,
// the purge passes it on.
std::vector<SessionRow> read_sessions(db::Connection& conn, bool email_only) {
  std::vector<SessionRow> rows;
  auto st = conn.prepare(email_only ? "SELECT id, channel, sender_id, wedding_id, state FROM message_sessions "
                                      "WHERE channel = 'email'"
                                    : "SELECT id, channel, sender_id, wedding_id, state FROM message_sessions");
  while (st.step()) {
    try {
      // The order follows the fields of SessionRow, not the columns: state is column 4 but comes
      // before wedding_id, column 3.
      rows.push_back({st.text(0), st.text(1), st.text(2), st.text(4), st.opt_text(3)});
    } catch (const std::exception&) {
      // A row whose columns cannot be read is skipped.
    }
  }
  return rows;
}

}  // namespace

std::int64_t count_visible_pending_sessions(db::Connection& conn) {
  std::vector<SessionRow> rows;
  try {
    rows = read_sessions(conn, false);
  } catch (const std::exception&) {
    return 0;
  }
  std::int64_t count = 0;
  for (const auto& r : rows) {
    // The state is compared first because it costs nothing, while the visibility test may query
    // the database for each e-mail conversation.
    if (one_of(r.state, kWaitingStates) &&
        is_visible_customer_session(conn, r.id, r.channel, r.sender_id, r.wedding_id, r.state)) {
      ++count;
    }
  }
  return count;
}

std::int64_t purge_non_customer_email_sessions(db::Connection& conn) {
  const std::vector<SessionRow> rows = read_sessions(conn, true);
  std::vector<std::string> doomed;
  for (const auto& r : rows) {
    // A conversation with a job or a confirmed customer is never deleted, even when it
    // is hidden: it is the record of what was answered in the customer's name.
    if (r.wedding_id || one_of(r.state, kConfirmedStates)) continue;
    // What can be deleted here has no job and no confirmed state, and either a blocked address or
    // no inbound message. A "noreply@" sender in WEDDING_SEARCH goes even if it wrote.
    if (!is_visible_customer_session(conn, r.id, r.channel, r.sender_id, r.wedding_id, r.state)) {
      doomed.push_back(r.id);
    }
  }
  if (doomed.empty()) return 0;
  std::int64_t total = 0;
  db::Transaction tx(conn);
  // Messages are deleted before the conversation they refer to by session_id. Only the second
  // delete adds to the total, so the result counts conversations, not messages.
  for (const auto& id : doomed) {
    conn.execute("DELETE FROM messages WHERE session_id = ?1", id);
    total += conn.execute("DELETE FROM message_sessions WHERE id = ?1", id);
  }
  tx.commit();
  return total;
}

}  // namespace vellano::mail::filter
