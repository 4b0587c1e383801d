// ctest-labels: intake
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/bridge_fixture.h"
#include "db/time.h"
#include "mail/reminder.h"
#include "mail/smtp.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/http_test_server.h"
#include "support/smtp_server.h"

namespace vellano::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace reminder = mail::reminder;

// Runs the delivery reminder pass against a database and a local SMTP server, under a clock that
// moves only when a test moves it. add() stores a job and a delivery whose expiry is counted from
// kNow, run() makes one pass, and the tests then compare the received mails, the reminder_sent_at
// stamp and the log rows. The server lives for the whole suite, so a test finds its own mails by
// the count kept in mails_before. The memory object carries what one run() learned over to the
// next.
constexpr long long kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

std::string iso_at(long long unix_seconds) { return db::format_iso(unix_seconds, 0); }

class ReminderTest : public AppFixture {
 protected:
  // Started once for all tests here. The address passed in is the recipient that
  // ARejectedRecipientIsNotTriedAgain expects the server to refuse.
  static void SetUpTestSuite() { server = new SmtpServer({"red@vellano.test"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    AppFixture::SetUp();
    mail::smtp::testing::Transport t;
    t.ca_file = server->ca_file.string();
    t.connect_timeout_ms = 5000;
    t.total_timeout_ms = 20000;
    mail::smtp::testing::set_transport(t);
    support::clock::testing::set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    use_smtp(server->starttls_port);
    // The shared server still holds the mails of earlier tests; everything below this index
    // belongs to them.
    mails_before = server->mails().size();
  }
  void TearDown() override {
    // The clock and the transport are set outside the fixture object, so they would leak into
    // later tests if they were not reset here.
    support::clock::testing::reset();
    mail::smtp::testing::reset_transport();
    AppFixture::TearDown();
  }

  // Loads, changes and saves, so settings not named here keep their values. Tests call it again
  // halfway through to switch the port, the password or the preset between two runs.
  void use_smtp(int port, const std::string& password = SmtpServer::kPassword,
                const std::string& preset = "wedding") {
    auto g = db->lock();
    auto s = settings::load_settings(g.conn());
    s.smtp_host = "localhost";
    s.smtp_port = static_cast<std::uint16_t>(port);
    s.smtp_user = SmtpServer::kUser;
    s.smtp_password = password;
    s.smtp_from = "Stüdyo <studio@vellano.test>";
    s.photographer_name = "Ayşe Işık";
    s.workspace_preset = preset;
    settings::save_settings(g.conn(), s);
  }

  // The defaults describe a delivery that is due: sent, with a link, neither downloaded nor
  // reminded, and 47 hours from its end. A test changes only the fields it is about. expires_in is
  // in seconds from kNow; a negative value lies in the past and nullopt stores NULL.
  struct Delivery {
    std::string email = "musteri@vellano.test";
    std::optional<std::string> bride = std::string("Elif");
    std::optional<std::string> groom = std::string("Can");
    std::string status = "sent";
    std::optional<long long> expires_in = 47 * 3600;
    bool downloaded = false;
    bool reminded = false;
    std::optional<std::string> link = std::string("https://indir.example/d/tok");
  };

  // One job with one delivery; returns the delivery id.
  std::string add(const Delivery& d) {
    // Numbering starts again in each test, so the first call gives w1 and d1. The log checks below
    // spell out w1 and depend on this.
    const std::string n = std::to_string(++seq);
    auto g = db->lock();
    g->execute(
        "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, bride_name, groom_name) "
        "VALUES (?1, '2026-06-14', 'Çırağan', ?2, '+905551112233', ?3, ?4)",
        "w" + n, d.email, d.bride, d.groom);
    std::optional<std::string> expires;
    // Counted from kNow and not from the current clock, so a row added after advance() has less
    // time left than expires_in says.
    if (d.expires_in) expires = iso_at(kNow + *d.expires_in);
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, status, link_url, link_expires_at, downloaded_at, reminder_sent_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        "d" + n, "w" + n, d.status, d.link, expires,
        d.downloaded ? std::optional<std::string>(iso_at(kNow - 60)) : std::nullopt,
        d.reminded ? std::optional<std::string>(iso_at(kNow - 60)) : std::nullopt);
    return "d" + n;
  }

  // A NULL column comes back as nullopt, which is how the tests tell a delivery not yet reminded
  // from one that is.
  std::optional<std::string> stamp_of(const std::string& id) {
    auto g = db->lock();
    return g->query_row("SELECT reminder_sent_at FROM deliveries WHERE id = ?1",
                        [](db::Statement& s) { return s.opt_text(0); }, id);
  }

  std::vector<nlohmann::json> new_mails() {
    std::vector<nlohmann::json> out;
    auto all = server->mails();
    // With three mails noted before the run and four now, only index 3 is read back.
    for (std::size_t i = mails_before; i < all.size(); ++i) out.push_back(SmtpServer::read_back(all[i]));
    return out;
  }
  // Reads the address from the SMTP envelope, not from the To header. It uses the mail index for
  // envelopes too, which needs one envelope per mail in the same order, and it takes just the
  // first recipient.
  std::vector<std::string> new_recipients() {
    std::vector<std::string> out;
    auto env = server->envelopes();
    for (std::size_t i = mails_before; i < env.size(); ++i) out.push_back(env[i]["to"][0]);
    return out;
  }
  // The name must match exactly, including case, and the first match wins. A missing header gives
  // an empty string.
  static std::string header(const nlohmann::json& mail, const std::string& name) {
    for (const auto& h : mail["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "";
  }
  // Returns the text of an exception, or an empty string on success, so that a failing
  // ASSERT_EQ(run(), "") prints the reason.
  std::string run() {
    try {
      reminder::process_delivery_reminders(*db, memory);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static SmtpServer* server;
  // Loops over several cases move this forward before each run, so that new_mails() shows the
  // mails of one case only.
  std::size_t mails_before = 0;
  // What the poller would remember between its cycles; fresh for every test.
  reminder::ReminderMemory memory;
  int seq = 0;
};

SmtpServer* ReminderTest::server = nullptr;

// The window includes its far end and excludes its near one: 48 * 3600 seconds left is mailed, 0
// seconds left is not. Each refused row differs from the default delivery in one field, so that
// field alone explains the refusal.
TEST_F(ReminderTest, OnlyDeliveriesInsideTheWindowAreReminded) {
  struct Case {
    const char* name;
    Delivery d;
    bool reminded;
  };
  auto with = [](auto change) {
    Delivery d;
    change(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"47 h", with([](Delivery& d) { d.email = "k47@vellano.test"; }), true},
      {"exactly 48 h", with([](Delivery& d) { d.email = "k48@vellano.test"; d.expires_in = 48 * 3600; }), true},
      {"49 h", with([](Delivery& d) { d.expires_in = 49 * 3600; }), false},
      {"expired", with([](Delivery& d) { d.expires_in = -3600; }), false},
      {"expires now", with([](Delivery& d) { d.expires_in = 0; }), false},
      {"no expiry", with([](Delivery& d) { d.expires_in = std::nullopt; }), false},
      {"downloaded", with([](Delivery& d) { d.downloaded = true; }), false},
      {"reminded", with([](Delivery& d) { d.reminded = true; }), false},
      {"placeholder", with([](Delivery& d) { d.email = "musteri-bekleniyor@vellano.invalid"; }), false},
      {"placeholder upper", with([](Delivery& d) { d.email = "MUSTERI-Bekleniyor@VELLANO.invalid"; }), false},
      {"no at sign", with([](Delivery& d) { d.email = "musteri.vellano.test"; }), false},
      {"queued", with([](Delivery& d) { d.status = "queued"; }), false},
      {"no link", with([](Delivery& d) { d.link = std::nullopt; }), false},
  };
  std::vector<std::string> ids;
  // ids runs parallel to cases; the loop below pairs them by index.
  for (const auto& c : cases) ids.push_back(add(c.d));
  ASSERT_EQ(run(), "");
  // Compared without order, since the order of sending is not what this test fixes.
  EXPECT_THAT(new_recipients(), ::testing::UnorderedElementsAre("k47@vellano.test", "k48@vellano.test"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].d.reminded) continue;  // stamped by the fixture
    EXPECT_EQ(stamp_of(ids[i]).has_value(), cases[i].reminded) << cases[i].name;
  }
  // The stamp is the time of the support clock, which has not moved since SetUp.
  EXPECT_EQ(stamp_of(ids[0]), std::optional<std::string>(iso_at(kNow)));
}

// The label joins the two names with " & " and drops one that is null or blank, so "Elif" with a
// groom of two spaces gives "Elif". With no names it becomes "Düğün". The unknown preset
// "bilinmeyen" gets the same wording as "wedding".
TEST_F(ReminderTest, LabelsAndPhrasesFollowThePreset) {
  struct Case {
    const char* preset;
    std::optional<std::string> bride, groom;
    const char* subject;
    const char* first_sentence;
  };
  const Case cases[] = {
      {"wedding", "Elif", "Can", "Elif & Can - İndirme linkiniz dolmak üzere", "Elif & Can düğününüze ait"},
      {"wedding", std::nullopt, "Can", "Can - İndirme linkiniz dolmak üzere", "Can düğününüze ait"},
      {"wedding", "Elif", "  ", "Elif - İndirme linkiniz dolmak üzere", "Elif düğününüze ait"},
      {"wedding", std::nullopt, std::nullopt, "Düğün - İndirme linkiniz dolmak üzere", "Düğün düğününüze ait"},
      {"bilinmeyen", std::nullopt, std::nullopt, "Düğün - İndirme linkiniz dolmak üzere", "Düğün düğününüze ait"},
      {"photo", "Elif", std::nullopt, "Elif - İndirme linkiniz dolmak üzere", "Elif çekim kaydınıza ait"},
      {"real_estate", "Elif", std::nullopt, "Elif - İndirme linkiniz dolmak üzere", "Elif ilan kaydınıza ait"},
      {"architecture", "Elif", std::nullopt, "Elif - İndirme linkiniz dolmak üzere", "Elif proje kaydınıza ait"},
      {"video", "Elif", std::nullopt, "Elif - İndirme linkiniz dolmak üzere", "Elif proje kaydınıza ait"},
      {"generic", "Elif", std::nullopt, "Elif - İndirme linkiniz dolmak üzere", "Elif proje kaydınıza ait"},
  };
  for (const auto& c : cases) {
    // The preset changes between runs on the same memory object, so this also shows that the
    // settings are read again on each pass.
    use_smtp(server->starttls_port, SmtpServer::kPassword, c.preset);
    Delivery d;
    d.bride = c.bride;
    d.groom = c.groom;
    add(d);
    // Deliveries of earlier cases are stamped by now, so the run below has only the new one to
    // mail.
    mails_before = server->mails().size();
    ASSERT_EQ(run(), "") << c.preset;
    auto mails = new_mails();
    ASSERT_EQ(mails.size(), 1u) << c.preset;
    EXPECT_EQ(header(mails[0], "Subject"), c.subject) << c.preset;
    EXPECT_THAT(mails[0]["body"].get<std::string>(), HasSubstr(std::string("Merhaba,\n\n") + c.first_sentence))
        << c.preset;
  }
}

// The second run, 30 seconds later, must find the delivery stamped and send nothing.
TEST_F(ReminderTest, OneMailOverTwoCallsWithItsBodyAndLogEntries) {
  const std::string id = add(Delivery{});
  ASSERT_EQ(run(), "");
  support::clock::testing::advance(30s);
  ASSERT_EQ(run(), "");
  auto mails = new_mails();
  ASSERT_EQ(mails.size(), 1u);
  std::string body = mails[0]["body"];
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  EXPECT_EQ(body,
            "Merhaba,\n\nElif & Can düğününüze ait dosya linkinizin süresi 2 gün içinde dolacak.\n\n"
            "Henüz indirmediyseniz linkiniz:\nhttps://indir.example/d/tok\n\nİyi günler,\nAyşe Işık");
  EXPECT_EQ(header(mails[0], "Auto-Submitted"), "auto-generated");
  EXPECT_EQ(new_recipients(), std::vector<std::string>{"musteri@vellano.test"});
  auto g = db->lock();
  // Joining the columns checks four of them in one comparison. In SQL a NULL in any of them would
  // make the whole string NULL, so a match also shows that all four are filled.
  EXPECT_EQ(g->query_row("SELECT event_type || '|' || message || '|' || wedding_id || '|' || delivery_id FROM activity_log",
                         [](db::Statement& s) { return s.text(0); }),
            "reminder_sent|Hatırlatma e-postası gönderildi: musteri@vellano.test|w1|" + id);
  EXPECT_EQ(g->query_row("SELECT action || '|' || details || '|' || wedding_id || '|' || resource_id FROM audit_log",
                         [](db::Statement& s) { return s.text(0); }),
            "reminder.sent|İndirme hatırlatması gönderildi: musteri@vellano.test|w1|" + id);
}

// The reminder names the days the link really has left, rounded up, and is the system's
// act in the audit log.
TEST_F(ReminderTest, NamesTheRealDaysLeftAndTheSystemAsActor) {
  // Seconds left, divided by 86400 and rounded up: 24 * 3600 + 1 gives 2 days, exactly 24 * 3600
  // gives 1, and 60 seconds still gives 1 and not 0.
  const std::vector<std::pair<long long, std::string>> cases = {
      {47 * 3600, "süresi 2 gün içinde dolacak"},
      {24 * 3600 + 1, "süresi 2 gün içinde dolacak"},
      {24 * 3600, "süresi 1 gün içinde dolacak"},
      {20 * 3600, "süresi 1 gün içinde dolacak"},
      {60, "süresi 1 gün içinde dolacak"},
  };
  for (const auto& [left, sentence] : cases) {
    Delivery d;
    d.expires_in = left;
    add(d);
    mails_before = server->mails().size();
    ASSERT_EQ(run(), "");
    auto mails = new_mails();
    ASSERT_EQ(mails.size(), 1u) << left;
    EXPECT_THAT(mails[0]["body"].get<std::string>(), HasSubstr(sentence)) << left;
  }
  auto g = db->lock();
  EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM audit_log WHERE action = 'reminder.sent' AND actor = 'system'",
                         [](db::Statement& s) { return s.int64(0); }),
            static_cast<std::int64_t>(cases.size()));
}

TEST_F(ReminderTest, NothingWithoutSmtpHostOrUser) {
  add(Delivery{});
  // The user is cleared first and stays cleared, so the second round runs with both settings
  // empty. Missing SMTP settings are no error: run() still returns an empty string.
  for (const char* key : {"smtp_user", "smtp_host"}) {
    {
      auto g = db->lock();
      settings::store::set_setting(g.conn(), key, "");
    }
    ASSERT_EQ(run(), "") << key;
    EXPECT_TRUE(new_mails().empty()) << key;
  }
}

TEST_F(ReminderTest, AnUnreachableServerIsTriedAgainAfterTenMinutes) {
  ClosedPort closed;
  use_smtp(closed.port());
  const std::string id = add(Delivery{});
  ASSERT_EQ(run(), "");  // a failed send is no error of the call
  // A send that failed leaves neither a stamp nor an activity entry, so the delivery stays due.
  EXPECT_EQ(stamp_of(id), std::nullopt);
  EXPECT_EQ(count_rows("activity_log"), 0);

  use_smtp(server->starttls_port);
  // The settings are right again, yet after 5 minutes nothing goes out: the wait counts from the
  // failed attempt. Another 5 minutes make exactly 10, and that is already enough.
  support::clock::testing::advance(5min);
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(new_mails().empty());
  support::clock::testing::advance(5min);
  ASSERT_EQ(run(), "");
  EXPECT_EQ(new_mails().size(), 1u);
  EXPECT_TRUE(stamp_of(id).has_value());
}

// The server can be reached but the password is wrong, which earns the longer wait: no attempt
// after 59 minutes, a mail after exactly 60.
TEST_F(ReminderTest, OtherFailuresWaitAnHour) {
  use_smtp(server->starttls_port, "yanlış-şifre");
  const std::string id = add(Delivery{});
  ASSERT_EQ(run(), "");
  // Counts connections and not mails, because during the wait the server must not even be
  // contacted.
  const auto logins = server->connections().size();
  use_smtp(server->starttls_port);
  support::clock::testing::advance(59min);
  ASSERT_EQ(run(), "");
  EXPECT_EQ(server->connections().size(), logins);
  support::clock::testing::advance(1min);
  ASSERT_EQ(run(), "");
  EXPECT_EQ(new_mails().size(), 1u);
  EXPECT_TRUE(stamp_of(id).has_value());
}

TEST_F(ReminderTest, ARejectedRecipientIsNotTriedAgain) {
  Delivery rejected;
  rejected.email = "red@vellano.test";
  const std::string id = add(rejected);
  Delivery placeholder_domain;
  // The part before the @ differs from the placeholder address in the window test, so here the
  // domain is what keeps the row out.
  placeholder_domain.email = "baska@vellano.invalid";
  const std::string id2 = add(placeholder_domain);
  const auto connections = server->connections().size();
  ASSERT_EQ(run(), "");
  EXPECT_EQ(server->connections().size(), connections + 1);  // the placeholder domain is never sent
  // Steps of two hours pass both the ten-minute and the one-hour wait, so a retry would show up as
  // another connection.
  for (int i = 0; i < 3; ++i) {
    support::clock::testing::advance(2h);
    ASSERT_EQ(run(), "");
  }
  EXPECT_EQ(server->connections().size(), connections + 1);
  EXPECT_TRUE(new_mails().empty());
  // A refused recipient does not count as reminded; its column stays NULL.
  EXPECT_EQ(stamp_of(id), std::nullopt);
  EXPECT_EQ(stamp_of(id2), std::nullopt);
}

// The mail goes out before the stamp is written, so a failing stamp must be remembered: later runs
// try only the write again, and the customer still gets one mail.
TEST_F(ReminderTest, AFailingStampIsRetriedWithoutMailingAgain) {
  const std::string id = add(Delivery{});
  {
    auto g = db->lock();
    // Makes only updates of reminder_sent_at fail, with a message that the test looks for in
    // stderr.
    g->exec(
        "CREATE TRIGGER refuse_stamp BEFORE UPDATE OF reminder_sent_at ON deliveries "
        "BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  }
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    // The failure is written to stderr with the delivery id and the database message; it does not
    // leave the call as an exception.
    EXPECT_EQ(run(), "");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Hatırlatma kaydedilemedi (teslimat " + id + "): disk dolu"));
    EXPECT_EQ(new_mails().size(), 1u);
    support::clock::testing::advance(30s);
  }
  EXPECT_EQ(count_rows("activity_log"), 0);  // rolled back with the stamp
  {
    auto g = db->lock();
    // With the trigger gone, the next run writes the stamp and both log entries, while the mail
    // count stays at 1.
    g->exec("DROP TRIGGER refuse_stamp");
  }
  support::clock::testing::advance(30s);
  ASSERT_EQ(run(), "");
  EXPECT_EQ(new_mails().size(), 1u);
  EXPECT_TRUE(stamp_of(id).has_value());
  EXPECT_EQ(count_rows("activity_log"), 1);
  EXPECT_EQ(count_rows("audit_log"), 1);
}

// A row whose stamp keeps failing holds back none of the rows after it.
TEST_F(ReminderTest, AStampThatKeepsFailingDoesNotStarveTheLaterRows) {
  const std::string stuck = add(Delivery{});
  Delivery other;
  other.email = "ikinci@vellano.test";
  const std::string later = add(other);
  {
    auto g = db->lock();
    // The WHEN clause limits the failure to the first delivery. SQLite accepts no bound parameters
    // in CREATE TRIGGER, so the id is formatted into the text.
    g->exec(fmt::format(
        "CREATE TRIGGER refuse_stamp BEFORE UPDATE OF reminder_sent_at ON deliveries WHEN OLD.id = '{}' "
        "BEGIN SELECT RAISE(ABORT, 'disk dolu'); END",
        stuck));
  }
  // Three passes: the stuck row fails in each, which the stderr check confirms, and the later row
  // must still be mailed and stamped.
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), "");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("disk dolu"));
    support::clock::testing::advance(30s);
  }
  EXPECT_EQ(stamp_of(stuck), std::nullopt);
  EXPECT_TRUE(stamp_of(later).has_value());
  auto to = new_recipients();
  std::sort(to.begin(), to.end());
  EXPECT_THAT(to, ElementsAre("ikinci@vellano.test", "musteri@vellano.test"));  // each mailed once
}

// The audit entry is not tied to the stamp: when its insert is refused, the stamp and the activity
// entry stay and the call reports no error. A failing stamp, by contrast, takes the activity entry
// back with it.
TEST_F(ReminderTest, AFailingLogEntryLeavesTheStamp) {
  const std::string id = add(Delivery{});
  {
    auto g = db->lock();
    g->exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'hayır'); END");
  }
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(stamp_of(id).has_value());
  EXPECT_EQ(count_rows("activity_log"), 1);
  EXPECT_EQ(count_rows("audit_log"), 0);
}

}  // namespace
}  // namespace vellano::testing
