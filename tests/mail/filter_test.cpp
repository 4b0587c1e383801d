// ctest-labels: mail
#include "mail/filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "mail/mime.h"
#include "support/temp_home.h"
#include "support/utf8.h"

namespace filter = vellano::mail::filter;
namespace mime = vellano::mail::mime;

namespace {

// Reads a stored mail from the fixtures directory of the source tree and parses it. A failed parse
// is recorded with the file's name, but EXPECT does not stop the test, so the caller still
// receives the result.
mime::Message fixture(const std::string& name) {
  const std::string bytes =
      vellano::testing::read_file(std::string(VELLANO_SOURCE_DIR) + "/tests/mail/fixtures/" + name);
  auto m = mime::parse_message(bytes);
  EXPECT_TRUE(m) << name;
  return m;
}

// The cast takes no reference of its own: the pointer is borrowed from the Message, which must
// stay alive as long as the pointer is used. That is why the tests keep the mail in a local
// variable and pass obj(m) straight into the call.
GMimeObject* obj(const mime::Message& m) { return GMIME_OBJECT(m.get()); }

// The support function returns a repaired copy, so a string is valid exactly when the repair
// changes nothing. "a\xC3" comes back longer than it went in and therefore counts as invalid.
bool valid_utf8(const std::string& s) { return vellano::support::valid_utf8(s) == s; }

class FilterTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for every test, so each one opens its own Database
  // here. The tables must exist once that constructor returns, because the helpers below insert
  // straight away and no test creates a table.
  void SetUp() override {
    db_ = std::make_unique<vellano::db::Database>((vellano::testing::make_temp_dir("filter") / "v.db").string());
  }
  vellano::db::Connection& conn() { return db_->conn(); }

  // Addresses are stored exactly as given, with no trimming or lowering, so that a test can put an
  // untidy address on record and see whether the lookup copes with it. Date, venue and phone are
  // fixed and equal for all jobs.
  void add_job(const std::string& id, const std::string& primary, const std::optional<std::string>& secondary = {}) {
    conn().execute(
        "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, email_secondary) "
        "VALUES (?1, '2026-06-24', 'Salon', ?2, '+905551112233', ?3)",
        id, primary, secondary);
  }
  // The time is bound once and used twice (?6), so created_at and updated_at are equal. Tests that
  // depend on which conversation is newest must pass their own times; with the default all rows
  // share one moment.
  void add_session(const std::string& id, const std::string& channel, const std::string& sender,
                   const std::optional<std::string>& job, const std::string& state,
                   const std::string& updated = "2026-12-15T10:00:00Z") {
    conn().execute(
        "INSERT INTO message_sessions (id, channel, sender_id, wedding_id, state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        id, channel, sender, job, state, updated);
  }
  // The direction is what matters to the filter: an inbound message can make a conversation count
  // as a customer's, an outbound one does not. The content is a fixed 'x'.
  void add_message(const std::string& id, const std::string& session, const std::string& direction) {
    conn().execute("INSERT INTO messages (id, session_id, direction, content, created_at) VALUES (?1, ?2, ?3, 'x', ?4)",
                   id, session, direction, std::string("2026-12-15T10:00:00Z"));
  }
  // Reads column 0 of a single row as an integer, so the statement given must yield one row, as
  // COUNT(*) does even when nothing matches.
  std::int64_t count(const std::string& sql) {
    return conn().query_row(sql, [](vellano::db::Statement& s) { return s.int64(0); });
  }

  std::unique_ptr<vellano::db::Database> db_;
};

// The name is matched without regard to case, an absent header gives an empty string rather than
// an error, and encoded words come back as readable UTF-8 in both the display name and the
// subject.
TEST(MailFilter, HeadersAreFoundInAnyCaseAndDecoded) {
  auto lu = fixture("list_unsubscribe.eml");
  EXPECT_EQ(filter::header_value(obj(lu), "List-Unsubscribe"), "<mailto:leave@example.com>");
  EXPECT_EQ(filter::header_value(obj(lu), "list-unsubscribe"), "<mailto:leave@example.com>");
  EXPECT_EQ(filter::header_value(obj(lu), "X-Yok"), "");
  auto enc = fixture("rfc2047.eml");
  EXPECT_EQ(filter::header_value(obj(enc), "From"), "Şükrü Yılmaz <sukru@example.com>");
  EXPECT_EQ(filter::header_value(obj(enc), "Subject"), "Düğün çekimi teklifi");
}

TEST(MailFilter, TextPartSelection) {
  struct Case {
    std::string file, text;
  };
  // The texts are compared exactly. HTML comes back with its tags still in place, the Latin-5 body
  // arrives as UTF-8, and a closing CRLF that belongs to the body is kept; trimming is left to
  // strip_email_quotes.
  const std::vector<Case> cases = {
      {"multipart_html.eml", "<html><body><p>Düğün <b>fotoğraflarımız</b></p></body></html>"},
      {"multipart_plain.eml", "Düğün fotoğrafları"},
      {"latin5_body.eml", "Düğün fotoğraflarımız, Işıl & Şükrü\r\n"},
      {"rfc2047.eml", "Merhaba\r\n"},
  };
  for (const auto& c : cases) {
    auto m = fixture(c.file);
    EXPECT_EQ(filter::extract_text_part(obj(m)), c.text) << c.file;
  }
}

TEST(MailFilter, InvalidBytesComeBackAsValidUtf8) {
  auto m = fixture("invalid_utf8.eml");
  const std::string subject = filter::header_value(obj(m), "Subject");
  const std::string body = filter::extract_text_part(obj(m));
  EXPECT_TRUE(valid_utf8(subject)) << subject;
  EXPECT_TRUE(valid_utf8(body)) << body;
  // EF BF BD is U+FFFD, the replacement mark. The "(" after the first mark survives, so a broken
  // sequence does not swallow the plain character behind it. Keep the space before "bozuk": a "b"
  // directly after \xBD would be read as another hex digit of the escape.
  EXPECT_EQ(body, "Fotograf \xEF\xBF\xBD( ve \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bozuk\r\n");
  // A lead byte cut off at the end of the text becomes one mark, while whole Turkish letters pass
  // through untouched.
  EXPECT_EQ(vellano::support::valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(vellano::support::valid_utf8("şğü"), "şğü");
  EXPECT_FALSE(mime::parse_message(""));
}

TEST(MailFilter, QuoteRules) {
  struct Case {
    std::string in, out;
  };
  // The first marker line cuts itself and all that follows, even unquoted text such as "sonra".
  // Markers are case-sensitive here: "on Mon" and "forwarded message" stay. A "From:" line cuts as
  // the fourth line but not as the second or third, so a short answer that mentions an address
  // near its top is not lost. What remains is trimmed at both ends.
  const std::vector<Case> cases = {
      {"Tamam\r\nOn Mon, 14 Dec 2026, Vellano wrote:\r\n> eski", "Tamam"},
      {"Tamam\nOn Pzt, Vellano yazdı:\n> eski", "Tamam"},
      {"Tamam\n  > alıntı\nsonra", "Tamam"},
      {"Tamam\n14 Ara 2026 tarihinde şunu yazdı:\neski", "Tamam"},
      {"Tamam\n14 Ara 2026 tarihinde sunu yazdi:\neski", "Tamam"},
      {"Tamam\n---------- Forwarded message ---------\nFrom: x", "Tamam"},
      {"Tamam\n---------- forwarded message ---------\nx", "Tamam\n---------- forwarded message ---------\nx"},
      {"on Mon, x wrote:\nkalır", "on Mon, x wrote:\nkalır"},
      {"Bir\nFrom: a@b.c\nüç\ndört", "Bir\nFrom: a@b.c\nüç\ndört"},
      {"Bir\niki\nüç\nFrom: a@b.c\ndört", "Bir\niki\nüç"},
      {"Bir\niki\nFrom: a@b.c\nüç", "Bir\niki\nFrom: a@b.c\nüç"},
      {"  \n Merhaba \n\n", "Merhaba"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter::strip_email_quotes(c.in), c.out) << c.in;
}

TEST(MailFilter, BlockList) {
  struct Case {
    std::string address;
    bool blocked;
  };
  // Sender domains match on whole labels: trendyol.com also covers mail.trendyol.com, but not
  // nottrendyol.com or trendyol.com.example, and x.com does not catch box.com. Bank words match
  // inside a domain label, as in notbank. Shared-box words in the local part need a separator or
  // an end beside them, so info.tr is caught and infoayse is not. Case and outer spaces are
  // ignored.
  const std::vector<Case> cases = {
      {"NoReply@studio.example", true},  {" info@firma.example ", true},   {"ekstre@x.example", true},
      {"ayse@bankasi.example", true},    {"musteri@trendyol.com", true},   {"kampanya@x.example", true},
      {"x@mail.trendyol.com", true},     {"x@notbank.example", true},      // a bank word in the domain
      {"x@nottrendyol.com", false},      {"x@trendyol.com.example", false}, {"ayse@gmail.com", false},
      {"x@x.com", true},                 {"x@box.com", false},             {"", false},
      // A person whose name holds a rule's word is no bank and no shared box.
      {"ayse.bankaci@gmail.com", false}, {"sigortaci.mehmet@gmail.com", false}, {"infoayse@gmail.com", false},
      {"ayse.faturaci@gmail.com", false}, {"kampanyaci@hotmail.com", false},
      // Shared boxes by a word of the local part; bank and insurer words in the domain.
      {"e-fatura@firma.example", true},  {"info.tr@firma.example", true},  {"alerts@mail.firma.example", true},
      {"bilgi@garantibbva.com.tr", true}, {"musteri@xsigorta.com.tr", true}, {"ayse@communication.firma.com", true},
      {"bounces+123@firma.example", true}, {"tr-newsletter@firma.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(filter::is_blocked_email_address(c.address), c.blocked) << c.address;
}

// Marking the same id twice must neither fail nor add a row. The empty id is not stored at all; if
// it were, one mail without an id would make every later one look already processed. Hence the
// final count of 1 after three calls.
TEST_F(FilterTest, ProcessedIds) {
  EXPECT_FALSE(filter::is_mail_processed(conn(), "a@b"));
  filter::mark_mail_processed(conn(), "a@b");
  filter::mark_mail_processed(conn(), "a@b");
  EXPECT_TRUE(filter::is_mail_processed(conn(), "a@b"));
  filter::mark_mail_processed(conn(), "");
  EXPECT_FALSE(filter::is_mail_processed(conn(), ""));
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_mail_ids"), 1);
}

TEST_F(FilterTest, InboundDecisions) {
  add_job("w1", " Ayse@Example.com ");
  // The known address is the secondary one here, so the lookup has to search both address columns.
  add_job("w2", "birisi@example.com", std::string("banka.muhasebe@example.com"));
  struct Case {
    std::string file, sender;
    bool pass;
  };
  // An unknown sender such as ali needs a mail free of automatic headers and delivery words in his
  // own text. The same file can therefore give different answers: no_intent.eml is refused for ali
  // and passes for a job's address, and precedence_normal_then_bulk.eml passes for ali but not for
  // a blocked sender. A blank sender is refused.
  const std::vector<Case> cases = {
      {"list_unsubscribe.eml", "ali@example.com", false},
      {"list_id.eml", "ali@example.com", false},
      {"precedence_bulk.eml", "ali@example.com", false},
      {"precedence_auto_reply.eml", "ali@example.com", false},
      {"precedence_normal_then_bulk.eml", "ali@example.com", true},
      {"auto_submitted_no.eml", "ali@example.com", true},
      {"auto_replied.eml", "ali@example.com", false},
      {"auto_submitted_two.eml", "ali@example.com", false},
      // A known customer's automatic answer never reaches the engine.
      {"out_of_office.eml", "ayse@example.com", false},
      {"no_intent.eml", "ali@example.com", false},
      {"no_intent.eml", "AYSE@example.com", true},  // a known customer needs no delivery words
      {"no_intent.eml", "banka.muhasebe@example.com", true},  // a job's address passes the block list
      {"no_intent.eml", "  ", false},
      {"multipart_html.eml", "ali@example.com", true},
      {"quoted_reply.eml", "ali@example.com", false},  // the delivery words are only in the quote
      {"precedence_normal_then_bulk.eml", "bildirim@bank.example", false},
  };
  for (const auto& c : cases) {
    auto m = fixture(c.file);
    EXPECT_EQ(filter::should_process_inbound(conn(), c.sender, obj(m), "wedding"), c.pass)
        << c.file << " " << c.sender;
  }
}

// Mails built in the test: the headers given, then a body that asks for the photos.
mime::Message mail_with(const std::string& headers) {
  // The extra headers are spliced in before MIME-Version, so each must end with its own CRLF, or
  // it would run into the next line. From is the same in every mail; the sender under test is the
  // one passed to should_process_inbound.
  const std::string bytes = "From: x@example.com\r\nTo: studio@example.com\r\nSubject: Fotoğraflar\r\n" + headers +
                            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                            "Merhaba, düğün fotoğraflarımızı ne zaman teslim alabiliriz?\r\n";
  auto m = mime::parse_message(bytes);
  EXPECT_TRUE(m);
  return m;
}

// Every refusal leaves one line naming the sender and the rule, never the body; a job's
// address on record passes every address rule, but not an automatic-mail header.
TEST_F(FilterTest, RefusalsAreLoggedAndAJobsAddressPassesTheAddressRules) {
  add_job("w1", "ayse.bankaci@gmail.com");
  add_job("w2", "info@ayse-mehmet.example");
  struct Case {
    std::string headers, sender;
    bool pass;
    std::string rule;  // in the log line; empty when the mail passes
  };
  // The rule is the exact Turkish text expected in the log. For automatic mail it names the header
  // in its usual spelling even when the mail wrote it in small letters, and the values yes, 1 and
  // evet all refuse. The List-Id and first X-Autoreply rows use addresses on record, which shows
  // that the header check wins over the record.
  const std::vector<Case> cases = {
      {"", "ayse.bankaci@gmail.com", true, ""},
      {"", "info@ayse-mehmet.example", true, ""},  // a shared box's name, but the job's address
      {"", "info@firma.example", false, "ortak kutu adresi"},
      {"", "kart@isbank.com.tr", false, "banka ya da sigorta adresi"},
      {"", "noreply@firma.example", false, "otomatik gönderici adresi"},
      {"", "biri@trendyol.com", false, "toplu gönderici alan adı"},
      {"X-Autoreply: yes\r\n", "info@ayse-mehmet.example", false, "otomatik posta: X-Autoreply"},
      {"X-Autorespond: 1\r\n", "ali@example.com", false, "otomatik posta: X-Autorespond"},
      {"x-autoreply: evet\r\n", "ali@example.com", false, "otomatik posta: X-Autoreply"},
      {"List-Id: <x.example>\r\n", "ayse.bankaci@gmail.com", false, "otomatik posta: List-Id"},
      {"", "ali@example.com", true, ""},
  };
  for (const auto& c : cases) {
    auto m = mail_with(c.headers);
    ::testing::internal::CaptureStderr();
    const bool pass = filter::should_process_inbound(conn(), c.sender, obj(m), "wedding");
    // GoogleTest allows one stderr capture at a time, so it is closed here, before the checks and
    // before the next case opens another.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pass, c.pass) << c.headers << c.sender;
    if (c.pass) {
      EXPECT_EQ(log, "") << c.sender;
    } else {
      EXPECT_EQ(log, "Gelen e-posta işlenmedi: " + c.sender + " (" + c.rule + ")\n") << c.headers << c.sender;
    }
    // These words come from the body in mail_with. If that body changes, this search must change
    // with it, or the check would hold without proving anything.
    EXPECT_EQ(log.find("teslim alabiliriz"), std::string::npos);
  }
  auto m = fixture("no_intent.eml");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(filter::should_process_inbound(conn(), "Ali@Example.com", obj(m), "wedding"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Gelen e-posta işlenmedi: ali@example.com (teslim isteği yok)\n");
}

// The older conversation is VERIFIED, yet the first answer is no, because the newer one, found
// despite its space and capitals, has no inbound message. Adding m1 to it turns the answer to yes.
TEST_F(FilterTest, LegitimateSessionUsesTheNewestConversation) {
  add_session("s-old", "email", "ali@example.com", std::nullopt, "VERIFIED", "2026-12-01T00:00:00Z");
  add_session("s-new", "email", " ALI@example.com", std::nullopt, "WEDDING_SEARCH", "2026-12-10T00:00:00Z");
  EXPECT_FALSE(filter::has_legitimate_email_session(conn(), "ali@example.com"));
  add_message("m1", "s-new", "inbound");
  EXPECT_TRUE(filter::has_legitimate_email_session(conn(), "ali@example.com"));
  add_session("s-w", "whatsapp", "veli@example.com", std::nullopt, "VERIFIED");
  EXPECT_FALSE(filter::has_legitimate_email_session(conn(), "veli@example.com"));
  add_session("s-idle", "email", "can@example.com", std::nullopt, "IDLE");
  EXPECT_FALSE(filter::has_legitimate_email_session(conn(), "can@example.com"));
  // OTP_PENDING counts without any message, unlike IDLE above. The last check relies on this: a
  // bank word in the domain and a mail without delivery words would both refuse the sender, but
  // the confirmed conversation lets the mail in.
  add_session("s-conf", "email", "deniz@bank.example", std::nullopt, "OTP_PENDING");
  EXPECT_TRUE(filter::has_legitimate_email_session(conn(), "deniz@bank.example"));
  auto m = fixture("no_intent.eml");
  EXPECT_TRUE(filter::should_process_inbound(conn(), "deniz@bank.example", obj(m), "wedding"));
}

TEST_F(FilterTest, VisibilityCountAndPurge) {
  add_job("w1", "ayse.bank@example.com");
  add_job("w2", "mehmet@example.com");
  add_session("idle", "email", "ali@example.com", std::nullopt, "IDLE");
  add_session("idle-in", "email", "veli@example.com", std::nullopt, "IDLE");
  add_message("m1", "idle-in", "inbound");
  add_session("search", "email", "can@example.com", std::nullopt, "WEDDING_SEARCH");
  add_message("m2", "search", "inbound");
  add_session("delivered", "email", "zeynep@example.com", std::nullopt, "DELIVERED");
  add_session("wa", "whatsapp", "+905551112233", std::nullopt, "OTP_PENDING");
  add_session("wa-idle", "whatsapp", "+905551112234", std::nullopt, "IDLE");
  add_session("job-bank", "email", "ayse.bank@example.com", std::string("w1"), "VERIFIED");
  // Linked to w2, but the sender is not that job's address, so the link alone does not make it
  // visible. It does protect the conversation from the purge.
  add_session("bulk-job", "email", "fatura@shop.example", std::string("w2"), "IDLE");
  add_session("bulk", "email", "noreply@shop.example", std::nullopt, "IDLE");
  // An inbound message makes idle-in visible but not this one, because a blocked address outweighs
  // it.
  add_message("m3", "bulk", "inbound");
  add_session("bulk-confirmed", "email", "kampanya@shop.example", std::nullopt, "OTP_PENDING");

  struct Case {
    std::string id;
    bool visible;
  };
  // The WhatsApp rows are visible even when idle and without messages, since the address rules
  // concern e-mail. The delivered row has no message either; its state is enough.
  const std::vector<Case> cases = {
      {"idle", false},     {"idle-in", true},  {"search", true},    {"delivered", true},
      {"wa", true},        {"wa-idle", true},  {"job-bank", true},  {"bulk-job", false},
      {"bulk", false},     {"bulk-confirmed", false},
  };
  for (const auto& c : cases) {
    auto row = conn().query_row(
        "SELECT channel, sender_id, wedding_id, state FROM message_sessions WHERE id = ?1",
        [](vellano::db::Statement& s) {
          return std::make_tuple(s.text(0), s.text(1), s.opt_text(2), s.text(3));
        },
        c.id);
    EXPECT_EQ(filter::is_visible_customer_session(conn(), c.id, std::get<0>(row), std::get<1>(row), std::get<2>(row),
                                                  std::get<3>(row)),
              c.visible)
        << c.id;
  }
  // Waiting and visible: search, wa (OTP_PENDING), job-bank (VERIFIED). DELIVERED is shown
  // but not waiting; bulk-confirmed is waiting but hidden.
  EXPECT_EQ(filter::count_visible_pending_sessions(conn()), 3);

  // Hidden, without a job and not confirmed: idle and bulk. The job's conversations and
  // the confirmed one stay even though hidden.
  EXPECT_EQ(filter::purge_non_customer_email_sessions(conn()), 2);
  // Of ten conversations two go, leaving 8. Of three messages only m3 goes, with bulk, leaving 2;
  // idle had none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_sessions WHERE id IN ('idle', 'bulk')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 'bulk'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_sessions"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  // A second run finds nothing more, so the purge can be repeated without eating into what the
  // first one kept.
  EXPECT_EQ(filter::purge_non_customer_email_sessions(conn()), 0);
}

TEST_F(FilterTest, PurgeFailingMidwayLeavesEveryConversationWhole) {
  add_session("a", "email", "a@example.com", std::nullopt, "IDLE");
  // Outbound on purpose: an inbound message would make the idle conversation visible, like idle-in
  // above, and the purge would pass it by.
  add_message("ma", "a", "outbound");
  add_session("b", "email", "b@example.com", std::nullopt, "IDLE");
  add_message("mb", "b", "outbound");
  add_session("c", "email", "c@example.com", std::nullopt, "IDLE");
  add_message("mc", "c", "outbound");
  // RAISE(ABORT) undoes just the failing statement and leaves earlier ones of the same transaction
  // in force. Deletions made before 'b' was reached therefore come back only if the purge rolls
  // its whole transaction back, which the two counts of 3 below check.
  conn().exec(
      "CREATE TRIGGER refuse_b BEFORE DELETE ON message_sessions WHEN old.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'silme reddedildi'); END");
  EXPECT_THROW(filter::purge_non_customer_email_sessions(conn()), vellano::support::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_sessions"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  conn().exec("DROP TRIGGER refuse_b");
  // The same connection now removes all three, which also shows that the failed run left no open
  // transaction behind.
  EXPECT_EQ(filter::purge_non_customer_email_sessions(conn()), 3);
}

TEST_F(FilterTest, PredicatesAnswerNoOnDatabaseErrors) {
  // With the tables gone the queries themselves fail, and the predicates must turn that error into
  // false instead of throwing. For is_mail_processed this means a mail is taken as not yet
  // processed.
  conn().exec("DROP TABLE messages; DROP TABLE processed_mail_ids");
  EXPECT_FALSE(filter::session_has_inbound(conn(), "x"));
  EXPECT_FALSE(filter::is_mail_processed(conn(), "x"));
  // Dropped separately, so that the checks above run while the conversations table still exists.
  // The count falls back to 0 in the same way as the predicates fall back to false.
  conn().exec("DROP TABLE message_sessions");
  EXPECT_EQ(filter::count_visible_pending_sessions(conn()), 0);
  EXPECT_FALSE(filter::has_legitimate_email_session(conn(), "a@b.c"));
}

}  // namespace
