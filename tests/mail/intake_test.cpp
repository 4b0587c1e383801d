// ctest-labels: intake mail
// The inbox cycle against a real dovecot, with the real filter and conversation engine on
// a real SQLite file: which mails reach the engine, with which sender and text, which are
// recorded, which keep their \Seen flag, and that none is answered twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge_fixture.h"
#include "mail/filter.h"
#include "mail/handler.h"
#include "mail/imap.h"
#include "mail/intake.h"
#include "mail/mime.h"
#include "mail/poller.h"
#include "settings/settings.h"
#include "support/imap_server.h"

namespace vellano::testing {
namespace {

namespace poller = mail::poller;
namespace imap = mail::imap;
using settings::AppSettings;
using ::testing::HasSubstr;
using ::testing::Not;

// The text alone carries the delivery words the filter looks for: the encoded-name mail below has
// no Subject and still reaches the engine. Tests that use this default body count stored messages,
// so a replacement must keep such words.
constexpr const char* kAsk = "Merhaba, düğün fotoğraflarımızı ne zaman alabiliriz?";

std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A mail from header lines and a body, with CRLF line ends.
std::string mail(const std::vector<std::string>& headers, const std::string& body = kAsk) {
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  bool typed = false;
  // A caller's own Content-Type, as in the multipart case, replaces the default pair, so the mail
  // never has two. The match is case-sensitive and only at the start of the header line.
  for (const auto& h : headers) typed = typed || h.rfind("Content-Type:", 0) == 0;
  if (!typed) out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only a bare \n gets a \r; a body already written with \r\n, such as the multipart one,
    // passes through without doubled carriage returns.
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out += '\r';
    out += body[i];
  }
  return out + "\r\n";
}

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Gives each test its own mail server, stored account settings and poller memory. A test delivers
// raw mails, runs cycle() one or more times, then compares three traces: the flags on the server,
// the inbound texts in the database and the recorded keys.
class IntakeTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The server has to run before the lines below, which read its CA file and its port. The
    // transport set from them serves both the poller's connections and those of other().
    server.emplace();
    imap::testing::Transport t;
    t.ca_file = server->ca_file.string();
    imap::testing::set_transport(t);
    auto g = db->lock();
    AppSettings s = settings::load_settings(g.conn());
    // cycle() passes no settings to the poller, so the account is saved in the database.
    s.imap_host = "127.0.0.1";
    s.imap_port = static_cast<std::uint16_t>(server->port);
    s.imap_user = ImapServer::kUser;
    s.imap_password = ImapServer::kPassword;
    // The sending addresses differ from the mailbox user, so the table test can show that each of
    // the three settings marks a mail as the studio's own. The capitals in smtp_from make that
    // comparison depend on ignoring case.
    s.smtp_user = "gonderen@vellano.test";
    s.smtp_from = "Vellano Stüdyo <Kimden@Vellano.test>";
    settings::save_settings(g.conn(), s);
  }
  void TearDown() override {
    // The hook set by the expunge test captures that test's locals by reference. Left in place, it
    // would run in a later test's cycle with references to variables that are gone.
    poller::testing::set_after_search({});
    imap::testing::reset_transport();
    server.reset();
    AppFixture::TearDown();
  }

  // One cycle; returns what it wrote to standard error.
  std::string cycle() {
    ::testing::internal::CaptureStderr();
    // The same ps goes into every call, so successive cycles act as one run of the program, with
    // failed tries remembered between them. Assigning a fresh ps stands for a restart.
    poller::poll_once(mail::services_of(state()), ps);
    return ::testing::internal::GetCapturedStderr();
  }

  // The inbound texts the engine stored for an e-mail sender.
  std::vector<std::string> inbound(const std::string& sender) {
    // Takes the database lock itself, so a caller that holds it releases it first. The query
    // lowers the stored address but not the argument, so sender must be given in lower case.
    auto g = db->lock();
    auto st = g->prepare(
        "SELECT m.content FROM messages m JOIN message_sessions s ON s.id = m.session_id "
        "WHERE s.channel = 'email' AND lower(s.sender_id) = ?1 AND m.direction = 'inbound' ORDER BY m.rowid");
    st.bind(1, sender);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  // Returns the whole table in key order, so comparing it with a one-element list also proves that
  // nothing else was recorded.
  std::vector<std::string> recorded() {
    auto g = db->lock();
    auto st = g->prepare("SELECT message_id FROM processed_mail_ids ORDER BY message_id");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  // Runs SQL as given, several statements at a time if need be. The tests use it mostly to add
  // triggers that make one chosen insert of the engine fail.
  void exec(const std::string& sql) {
    auto g = db->lock();
    g->exec(sql);
  }

  // A second client's session on the same mailbox.
  imap::Session other() {
    return imap::Session({"127.0.0.1", static_cast<std::uint16_t>(server->port), ImapServer::kUser, ImapServer::kPassword});
  }

  std::optional<ImapServer> server;
  poller::PollerState ps;
};

// A refused mail has a key here too, because refusing a mail records it just as answering does.
// Only reaches tells the two apart.
struct Case {
  const char* name;
  std::string mail;
  std::string key;                   // the key recorded, "sha256:" for a digest, "" for none
  const char* reaches;               // the sender the engine sees, or nullptr
  std::vector<std::string> text_has;  // pieces of the text handed over
  std::vector<std::string> text_lacks;
};

TEST_F(IntakeTest, EachKindOfMailInOneCycle) {
  const std::string evil_name = "=?UTF-8?B?" + base64("Mallory <kotu@saldirgan.test>") + "?=";
  const std::vector<Case> cases = {
      {"own imap address", mail({"From: Stüdyo <STUDIO@vellano.test>", "Message-ID: <own1@x>", "Subject: Fotoğraf"}),
       "<own1@x>", nullptr, {}, {}},
      {"smtp_from's address", mail({"From: kimden@vellano.test", "Message-ID: <own2@x>", "Subject: Fotoğraf"}),
       "<own2@x>", nullptr, {}, {}},
      {"smtp_user", mail({"From: <Gonderen@Vellano.Test>", "Message-ID: <own3@x>", "Subject: Fotoğraf"}), "<own3@x>",
       nullptr, {}, {}},
      {"no From", mail({"Message-ID: <nofrom@x>", "Subject: Fotoğraf"}), "<nofrom@x>", nullptr, {}, {}},
      {"display name holding >", mail({"From: \"Ali > Veli\" <Ali.Veli@Example.com>", "Message-ID: <gt@x>",
                                       "Subject: Düğün"}),
       "<gt@x>", "ali.veli@example.com", {"Düğün\n", "fotoğraflarımızı"}, {}},
      {"encoded name holding an address", mail({"From: " + evil_name + " <gercek@example.com>", "Message-ID: <enc@x>"}),
       "<enc@x>", "gercek@example.com", {"fotoğraflarımızı"}, {}},
      {"List-Unsubscribe", mail({"From: liste@example.com", "Message-ID: <lu@x>", "Subject: Fotoğraf kampanyası",
                                 "List-Unsubscribe: <mailto:cik@example.com>"}),
       "<lu@x>", nullptr, {}, {}},
      {"Precedence normal, then bulk", mail({"From: prec@example.com", "Message-ID: <prec@x>", "Precedence: normal",
                                             "Precedence: bulk"}),
       "<prec@x>", "prec@example.com", {"fotoğraflarımızı"}, {}},
      {"Precedence bulk", mail({"From: bulk@example.com", "Message-ID: <bulk@x>", "Precedence: bulk"}), "<bulk@x>",
       nullptr, {}, {}},
      {"Auto-Submitted", mail({"From: tatil@example.com", "Message-ID: <auto@x>", "Auto-Submitted: auto-replied"}),
       "<auto@x>", nullptr, {}, {}},
      {"Auto-Submitted: no", mail({"From: elle@example.com", "Message-ID: <autono@x>", "Auto-Submitted: No"}),
       "<autono@x>", "elle@example.com", {"fotoğraflarımızı"}, {}},
      {"no delivery words", mail({"From: soru@example.com", "Message-ID: <nowords@x>", "Subject: Selam"},
                                 "Yarın müsait misiniz?"),
       "<nowords@x>", nullptr, {}, {}},
      {"multipart",
       mail({"From: Çok Parça <cok@example.com>", "Message-ID: <mp@x>", "Subject: Albüm",
             "Content-Type: multipart/alternative; boundary=\"b\""},
            "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html metni</p>\r\n--b\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "D=C3=BC=C4=9F=C3=BCn foto=C4=9Fraflar=C4=B1 hazır mı?\r\n--b--"),
       "<mp@x>", "cok@example.com", {"Albüm\nDüğün fotoğrafları hazır mı?"}, {"html"}},
      {"quoted reply",
       mail({"From: cevap@example.com", "Message-ID: <qr@x>", "Subject: Re: Fotoğraflar"},
            "Teşekkürler, indirme linki gelmedi.\nOn Mon, 14 Dec 2026, Vellano <x@y> wrote:\n> Eski metin burada"),
       "<qr@x>", "cevap@example.com", {"Re: Fotoğraflar\nTeşekkürler, indirme linki gelmedi."}, {"Eski metin", "wrote"}},
      {"subject only", mail({"From: konu@example.com", "Message-ID: <subj@x>", "Subject: Fotoğraflarımız?"}, "  "),
       "<subj@x>", "konu@example.com", {"Fotoğraflarımız?"}, {"\n"}},
      {"no Message-ID", mail({"From: kimliksiz@example.com", "Subject: Teslim"}), "sha256:", "kimliksiz@example.com",
       {"Teslim\n"}, {}},
  };
  // The index names the mail on the server, so case i is found again as "m" + i when its flags are
  // read.
  for (std::size_t i = 0; i < cases.size(); ++i) server->deliver("m" + std::to_string(i), cases[i].mail);
  const std::string err = cycle();
  EXPECT_THAT(err, Not(HasSubstr("IMAP poll error"))) << err;

  const std::vector<std::string> keys = recorded();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every one of these was taken in: its fetch's \Seen stays.
    EXPECT_EQ(server->flags("m" + std::to_string(i)), "S");
    if (c.key == "sha256:") {
      int digests = 0;
      // The prefix "sha256:" is 7 characters and a SHA-256 digest in hex is 64. Just one digest is
      // expected in the table, since a single case lacks a Message-ID.
      for (const auto& k : keys) digests += k.rfind("sha256:", 0) == 0 && k.size() == 7 + 64;
      EXPECT_EQ(digests, 1);
    } else {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), c.key), 1);
    }
    if (!c.reaches) continue;
    const auto texts = inbound(c.reaches);
    // Fatal on purpose: the checks below read texts[0], which does not exist if the sender never
    // reached the engine.
    ASSERT_EQ(texts.size(), 1u);
    for (const auto& piece : c.text_has) EXPECT_THAT(texts[0], HasSubstr(piece));
    for (const auto& piece : c.text_lacks) EXPECT_THAT(texts[0], Not(HasSubstr(piece)));
  }
  // Refused mails reach no conversation; the engine saw exactly the senders above.
  auto g = db->lock();
  const auto sessions =
      g->query_row("SELECT COUNT(*) FROM message_sessions", [](db::Statement& s) { return s.int64(0); });
  // inbound() and cycle() below take this lock themselves, so it has to be given back here rather
  // than at the end of the test.
  g.unlock();
  // The rows with a sender all use different addresses, so each should have opened one
  // conversation: 8 of the 16 cases, and 8 sessions.
  std::int64_t reaching = 0;
  for (const auto& c : cases) reaching += c.reaches != nullptr;
  EXPECT_EQ(sessions, reaching);
  EXPECT_TRUE(inbound("kotu@saldirgan.test").empty());

  // The next cycle finds nothing unseen and answers nobody again.
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(inbound("cok@example.com").size(), 1u);
}

TEST_F(IntakeTest, OneMessageIdTwiceInACycleIsAnsweredOnce) {
  // Both mails are unread when the cycle starts. The first records the key; the second is found
  // under it and stored nowhere, yet it keeps \Seen, because a known mail counts as dealt with.
  server->deliver("a", mail({"From: ayni@example.com", "Message-ID: <twice@x>", "Subject: Fotoğraf"}));
  server->deliver("b", mail({"From: ayni@example.com", "Message-ID: <twice@x>", "Subject: Fotoğraf"}));
  cycle();
  EXPECT_EQ(inbound("ayni@example.com").size(), 1u);
  EXPECT_EQ(server->flags("a"), "S");
  EXPECT_EQ(server->flags("b"), "S");
  EXPECT_EQ(recorded(), std::vector<std::string>{"<twice@x>"});
}

TEST_F(IntakeTest, OneMailTakenInByTwoThreadsAtOnceIsStoredAndAnsweredOnce) {
  const std::string raw = mail({"From: ikili@example.com", "Message-ID: <race@x>", "Subject: Fotoğraf"});
  // Loaded once in a lambda called on the spot, so the database lock is released before the
  // threads start and need it.
  const AppSettings settings = [&] {
    auto g = db->lock();
    return settings::load_settings(g.conn());
  }();
  // Calls take_in directly, without the poller, so that two threads can meet on one mail. How they
  // interleave differs from run to run, hence ten rounds, each starting from emptied tables so the
  // key is unclaimed again.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM processed_mail_ids; DELETE FROM messages; DELETE FROM message_sessions;");
    std::atomic<int> handled{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&] {
        if (mail::intake::take_in(mail::services_of(state()), settings, raw) == mail::intake::Outcome::Handled) ++handled;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(handled.load(), 2);  // both are done with it: one took it, one found it taken
    EXPECT_EQ(inbound("ikili@example.com").size(), 1u);
    // Taken only after inbound() has returned, and released at the end of the round, before the
    // next exec() needs it.
    auto g = db->lock();
    EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM messages WHERE direction = 'outbound'",
                           [](const db::Statement& s) { return s.int64(0); }),
              1);
  }
}

TEST_F(IntakeTest, TheEngineAnswersOneClaimedKeyOnce) {
  // The claim the intake hands the engine, called twice with one key.
  auto claim = [&](db::Connection& conn) {
    if (mail::filter::is_mail_processed(conn, "<twice-engine@x>")) return mail::handler::ClaimOutcome::AlreadyHandled;
    mail::filter::mark_mail_processed(conn, "<twice-engine@x>");
    return mail::handler::ClaimOutcome::Claimed;
  };
  const auto first = mail::handler::handle_inbound_message(mail::services_of(state()), "email", "tekrar@example.com", kAsk, claim);
  const auto second = mail::handler::handle_inbound_message(mail::services_of(state()), "email", "tekrar@example.com", kAsk, claim);
  EXPECT_FALSE(first.already_handled);
  EXPECT_FALSE(first.reply.empty());
  EXPECT_TRUE(second.already_handled);
  EXPECT_TRUE(second.reply.empty());
  EXPECT_EQ(inbound("tekrar@example.com").size(), 1u);
}

TEST_F(IntakeTest, WithoutMessageIdAMailMarkedUnreadAgainIsNotAnsweredAgain) {
  server->deliver("a", mail({"From: kimliksiz@example.com", "Subject: Teslim", "Date: Tue, 15 Dec 2026 10:00:00 +0300"}));
  cycle();
  ASSERT_EQ(inbound("kimliksiz@example.com").size(), 1u);
  // The studio marks it unread in its mail program.
  auto o = other();
  for (auto uid : o.search_uids("ALL")) o.store(uid, "-FLAGS (\\Seen)");
  // Without this check the test could pass for the wrong reason: a mail still flagged \Seen would
  // not be picked up by the next cycle at all. The final "S" shows that it was picked up and
  // recognised.
  ASSERT_EQ(server->flags("a"), "");
  cycle();
  EXPECT_EQ(inbound("kimliksiz@example.com").size(), 1u);
  EXPECT_EQ(server->flags("a"), "S");
}

TEST_F(IntakeTest, AnEngineFailureAfterTheClaimKeepsTheMailHandled) {
  // The engine stores the mail, then fails writing its answer.
  exec("CREATE TRIGGER no_answer BEFORE INSERT ON messages WHEN NEW.direction = 'outbound' "
       "BEGIN SELECT RAISE(ABORT, 'yanıt yazılamadı'); END;");
  server->deliver("a", mail({"From: sonra@example.com", "Message-ID: <after@x>", "Subject: Fotoğraf"}));
  const std::string err = cycle();
  EXPECT_THAT(err, HasSubstr("Gelen mail işlenemedi (sonra@example.com): ")) << err;
  EXPECT_EQ(server->flags("a"), "S");
  EXPECT_EQ(recorded(), std::vector<std::string>{"<after@x>"});
  exec("DROP TRIGGER no_answer");
  // Marked unread again: it is known and not answered again.
  auto o = other();
  for (auto uid : o.search_uids("ALL")) o.store(uid, "-FLAGS (\\Seen)");
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(inbound("sonra@example.com").size(), 1u);
  EXPECT_EQ(server->flags("a"), "S");
}

TEST_F(IntakeTest, AFailureBeforeTheClaimIsRetriedAndLeftUnreadAfterFive) {
  // The conversation cannot be created: the mail is not taken in.
  exec("CREATE TRIGGER no_session BEFORE INSERT ON message_sessions WHEN NEW.sender_id LIKE '%once%' "
       "BEGIN SELECT RAISE(ABORT, 'konuşma açılamadı'); END;");
  server->deliver("a", mail({"From: once@example.com", "Message-ID: <before@x>", "Subject: Fotoğraf"}));
  server->deliver("b", mail({"From: iyi@example.com", "Message-ID: <fine@x>", "Subject: Fotoğraf"}));
  std::string all;
  for (int i = 0; i < 5; ++i) {
    all += cycle();
    EXPECT_EQ(server->flags("a"), "") << "cycle " << i;
    EXPECT_EQ(server->flags("b"), "S") << "cycle " << i;
  }
  // Five cycles give five failure lines, but the notice of giving up appears once. The key stays
  // unrecorded, which is what lets a later run take the mail in.
  EXPECT_EQ(count_of(all, "Gelen mail işlenemedi (once@example.com)"), 5) << all;
  EXPECT_EQ(count_of(all, "denemede işlenemedi; okunmamış bırakıldı"), 1) << all;
  EXPECT_EQ(recorded(), std::vector<std::string>{"<fine@x>"});
  // Not fetched again while the program runs, even once it would work.
  exec("DROP TRIGGER no_session");
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(server->flags("a"), "");
  EXPECT_TRUE(inbound("once@example.com").empty());
  // A new run (fresh poller memory) takes it in.
  ps = {};
  cycle();
  EXPECT_EQ(inbound("once@example.com").size(), 1u);
  EXPECT_EQ(server->flags("a"), "S");
}

TEST_F(IntakeTest, AMailFifteenDaysOldIsNeverFetched) {
  // The third argument is the age of the mail. At 13 days it is taken and at 15 it is not, so the
  // limit lies between them; the empty flags show that the old one was left untouched.
  server->deliver("old", mail({"From: eski@example.com", "Message-ID: <old@x>", "Subject: Fotoğraf"}),
                  std::chrono::hours(24 * 15));
  server->deliver("new", mail({"From: yeni@example.com", "Message-ID: <new@x>", "Subject: Fotoğraf"}),
                  std::chrono::hours(24 * 13));
  cycle();
  EXPECT_EQ(server->flags("old"), "");
  EXPECT_TRUE(inbound("eski@example.com").empty());
  EXPECT_EQ(server->flags("new"), "S");
  EXPECT_EQ(inbound("yeni@example.com").size(), 1u);
}

TEST_F(IntakeTest, AnExpungeByAnotherClientMidCycleFlagsTheRightMails) {
  // Gives the three mails different fates: a vanishes, b fails before its claim and c is taken in.
  // A flag set on the wrong mail then shows up on b or c.
  exec("CREATE TRIGGER no_session BEFORE INSERT ON message_sessions WHEN NEW.sender_id LIKE 'b@%' "
       "BEGIN SELECT RAISE(ABORT, 'konuşma açılamadı'); END;");
  server->deliver("a", mail({"From: a@example.com", "Message-ID: <a@x>", "Subject: Fotoğraf"}));
  server->deliver("b", mail({"From: b@example.com", "Message-ID: <b@x>", "Subject: Fotoğraf"}));
  server->deliver("c", mail({"From: c@example.com", "Message-ID: <c@x>", "Subject: Fotoğraf"}));
  bool done = false;
  // Runs between the search and the fetches. Expunging a shifts the sequence numbers, b from 2 to
  // 1 and c from 3 to 2, while UIDs stay the same, so only commands by UID still reach the right
  // mails.
  poller::testing::set_after_search([&] {
    // The hook may be called again, and a second search for the removed mail would fail the
    // assertion on its size.
    if (done) return;
    done = true;
    auto o = other();
    const auto uids = o.search_uids("HEADER Message-ID \"<a@x>\"");
    ASSERT_EQ(uids.size(), 1u);
    o.store(uids[0], "+FLAGS (\\Deleted)");
    o.command("EXPUNGE");
  });
  const std::string err = cycle();
  EXPECT_THAT(err, Not(HasSubstr("IMAP poll error"))) << err;
  EXPECT_EQ(server->flags("a"), std::nullopt);
  EXPECT_EQ(server->flags("b"), "");   // not taken in: unflagged
  EXPECT_EQ(server->flags("c"), "S");  // taken in
  EXPECT_TRUE(inbound("a@example.com").empty());
  EXPECT_EQ(inbound("c@example.com").size(), 1u);
}

TEST_F(IntakeTest, ALongMailReachesTheEngineCutOnACharacterBoundary) {
  // The question comes first so that it survives the cut, which takes away the end of the text.
  std::string body = kAsk;
  body += "\n";
  body += std::string(300 * 1024, 'a');
  body += "ş";
  body += std::string(300 * 1024, 'b');  // one 600 KB line
  server->deliver("big", mail({"From: uzun@example.com", "Message-ID: <big@x>", "Subject: Fotoğraf"}, body));
  const std::string err = cycle();
  EXPECT_THAT(err, Not(HasSubstr("IMAP poll error"))) << err;
  const auto texts = inbound("uzun@example.com");
  ASSERT_EQ(texts.size(), 1u);
  // The size is exact because the cut falls among one-byte letters. A limit landing inside the
  // two-byte "ş" would leave one byte less.
  EXPECT_EQ(texts[0].size(), mail::intake::kMaxTextBytes);
  EXPECT_EQ(server->flags("big"), "S");
}

TEST(IntakeText, CutsOnACharacterBoundary) {
  // The limit counts bytes and a character that does not fit whole is dropped. "aş" is 3 bytes, so
  // a limit of 2 leaves "a"; the emoji takes 4, so "a😀b" cut at 4 is "a" and at 5 is "a😀".
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"aş", 2, "a"}, {"aş", 3, "aş"}, {"a😀b", 4, "a"}, {"a😀b", 5, "a😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::intake::cut_utf8(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(IntakeText, OwnAddressesFromTheThreeSettings) {
  // Addresses come out trimmed and in lower case, the empty smtp_user adds no entry, and the comma
  // inside the quoted display name does not split smtp_from into two addresses.
  AppSettings s;
  s.imap_user = "  Studio@Vellano.TEST ";
  s.smtp_user = "";
  s.smtp_from = "\"Vellano, Stüdyo\" <Kimden@vellano.test>";
  EXPECT_EQ(mail::intake::own_addresses(s), (std::set<std::string>{"studio@vellano.test", "kimden@vellano.test"}));
}

}  // namespace
}  // namespace vellano::testing
