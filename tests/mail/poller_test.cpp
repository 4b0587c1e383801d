// ctest-labels: intake mail
// The poller's loop, its error lines, the IMAP connection test and the IMAP session
// against a real dovecot and against servers that never answer.
#include "mail/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <stop_token>
#include <thread>

#include "app/bridge_fixture.h"
#include "mail/imap.h"
#include "mail/relay_stub.h"
#include "settings/settings.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/http_test_server.h"
#include "support/imap_server.h"

namespace vellano::testing {
namespace {

namespace poller = mail::poller;
namespace imap = mail::imap;
using settings::AppSettings;
using ::testing::HasSubstr;
using ::testing::Not;

// Only support::Error is caught; another exception type leaves the helper and fails the test. When
// nothing is thrown, the failure is recorded without stopping the test and the caller compares
// against an empty string.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const support::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The search restarts one byte after each hit, so overlapping hits count too: "aa" in "aaa" gives
// 2. The needle must not be empty, or every position would match.
int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The id becomes the Message-ID, which lets a fetched mail be told from another. Lines end in
// CRLF, and the empty line parts the headers from the body.
std::string plain_mail(const std::string& id) {
  return "From: Ali <ali@example.com>\r\nMessage-ID: <" + id + "@example.com>\r\nSubject: Merhaba\r\n\r\nSelam\r\n";
}

// Starts from a default AppSettings, so assigning the result over loaded settings also resets the
// fields not set here. Set other fields after that assignment. The port is narrowed to 16 bits and
// must fit in them.
AppSettings imap_settings(const std::string& host, int port, const std::string& password = ImapServer::kPassword) {
  AppSettings s;
  s.imap_host = host;
  s.imap_port = static_cast<std::uint16_t>(port);
  s.imap_user = ImapServer::kUser;
  s.imap_password = password;
  return s;
}

class ImapTransport {
 public:
  // The transport is set through a free function, not on a session, so the object must outlive
  // each connection that should use it. The short limits some tests pass keep waits on silent
  // servers brief.
  explicit ImapTransport(const std::filesystem::path& ca, long connect_ms = 15000, long command_ms = 60000) {
    imap::testing::Transport t;
    t.ca_file = ca.string();
    t.connect_timeout_ms = connect_ms;
    t.command_timeout_ms = command_ms;
    imap::testing::set_transport(t);
  }
  // Goes back to the defaults, not to what an earlier ImapTransport had set: with two alive, the
  // later one rules, and once it is gone neither does.
  ~ImapTransport() { imap::testing::reset_transport(); }
};

TEST(ImapDate, EnglishMonthsWhateverTheLocale) {
  // The window sets the process locale from the desktop; the suite runs under tr_TR.
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
  std::tm tm{};
  // Months count from 0 and years from 1900, so this is 1 August 2026. August is spelled
  // differently in Turkish and English, so the check below proves that the locale is active;
  // without it the English dates would prove nothing.
  tm.tm_mon = 7;
  tm.tm_mday = 1;
  tm.tm_year = 126;
  char buf[32];
  std::strftime(buf, sizeof buf, "%b", &tm);
  EXPECT_EQ(std::string(buf), "Ağu") << "the test locale is not in effect";

  using namespace std::chrono;
  const struct {
    sys_days day;
    const char* text;
  } cases[] = {
      {sys_days{year{2026} / January / 1}, "01-Jan-2026"},   {sys_days{year{2026} / February / 28}, "28-Feb-2026"},
      {sys_days{year{2024} / February / 29}, "29-Feb-2024"}, {sys_days{year{2026} / August / 9}, "09-Aug-2026"},
      {sys_days{year{2026} / December / 31}, "31-Dec-2026"},
  };
  for (const auto& c : cases) {
    // One minute before midnight the date must still be that day: 31 December 2026 at 23:59 gives
    // "31-Dec-2026", neither rounded up nor carrying the time.
    EXPECT_EQ(imap::imap_date(c.day + hours(23) + minutes(59)), c.text);
  }
}

TEST(TestImap, RequiredFieldsInOrder) {
  // Fields are filled one at a time, so each call gets past the previous check and stops at the
  // next. No server is needed, as a required field is still missing in all three calls.
  AppSettings s;
  EXPECT_EQ(error_of([&] { poller::test_imap(s); }), "IMAP sunucu adresi gerekli");
  s.imap_host = "127.0.0.1";
  EXPECT_EQ(error_of([&] { poller::test_imap(s); }), "IMAP kullanıcı adı gerekli");
  s.imap_user = "u";
  EXPECT_EQ(error_of([&] { poller::test_imap(s); }), "IMAP şifresi gerekli (Gmail için uygulama şifresi)");
}

TEST(TestImap, CountsUnseenMailAndQuotesARefusedLoginWithoutThePassword) {
  ImapServer server;
  ImapTransport transport(server.ca_file);
  // The password holds a quote, a backslash, a space and "ş".
  EXPECT_EQ(poller::test_imap(imap_settings("127.0.0.1", server.port)),
            "IMAP bağlantısı başarılı. Gelen kutuda 0 okunmamış mail var.");

  server.deliver("a", plain_mail("a"));
  server.deliver("b", plain_mail("b"));
  server.deliver("old", plain_mail("old"), std::chrono::hours(24 * 400));  // no date limit here
  EXPECT_EQ(poller::test_imap(imap_settings("localhost", server.port)),
            "IMAP bağlantısı başarılı. Gelen kutuda 3 okunmamış mail var.");
  // Counting reads nothing: the mails stay unseen.
  EXPECT_EQ(server.flags("a"), "");

  // The middle word has no character that quoting would change, so looking for "parola" finds a
  // leak even where the quotes around it were escaped.
  const std::string wrong = "yanlış \"parola\" 77";
  ::testing::internal::CaptureStderr();
  // Standard error is captured around the attempt because the password must be absent from the log
  // as well as from the error returned.
  const std::string refused = error_of([&] { poller::test_imap(imap_settings("127.0.0.1", server.port, wrong)); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(refused, ::testing::StartsWith("Giriş başarısız. IMAP kullanıcı adını ve şifresini kontrol edin; Gmail "
                                             "için uygulama şifresi kullanın. Teknik: "));
  EXPECT_THAT(refused, HasSubstr("Authentication failed"));
  // Catches a doubled full stop, as would come from adding one after quoted text that already ends
  // in one.
  EXPECT_THAT(refused, Not(HasSubstr("..")));
  EXPECT_THAT(refused, Not(HasSubstr("parola")));
  EXPECT_THAT(err, Not(HasSubstr("parola")));
}

// A server that is not there is told in Turkish with what to check, by libcurl's code;
// libcurl's own words follow "Teknik:".
TEST(TestImap, AClosedPortSaysWhatToCheck) {
  ImapServer server;
  ImapTransport transport(server.ca_file);
  // The running server only lends its CA file here; the connection goes to the closed port.
  const ClosedPort closed;
  const std::string e = error_of([&] { poller::test_imap(imap_settings("127.0.0.1", closed.port())); });
  EXPECT_THAT(e, ::testing::StartsWith("IMAP sunucusuna bağlanılamadı. Sunucu adresini, port numarasını (SSL için "
                                       "genellikle 993) ve internet bağlantınızı kontrol edin. Teknik: "));
  // The fixed Turkish opening names only 993, so the port tried has to come from the technical
  // part after it.
  EXPECT_THAT(e, HasSubstr(std::to_string(closed.port())));
}

TEST(TestImap, AnUntrustedCertificateFails) {
  ImapServer server;
  // No CA seam: the self-made certificate is not trusted.
  // Answered in Turkish with what to do, not with the transport's English text.
  const std::string e = error_of([&] { poller::test_imap(imap_settings("127.0.0.1", server.port)); });
  // Compared whole, not by its beginning, so no technical text may be added after the constant.
  EXPECT_EQ(e, imap::kImapCertificateText);
}

TEST(ImapTimeouts, SilentServersAreCutOff) {
  // The two passes stall at different points: without TLS the client waits for a greeting, with
  // TLS the handshake completes first and the silence follows.
  for (const bool tls : {false, true}) {
    SilentServer silent(tls);
    ImapTransport transport(silent.ca_file, 1000, 1500);
    // A steady clock, so a change of the system time cannot bend the measured wait.
    const auto start = std::chrono::steady_clock::now();
    const std::string e = error_of([&] { poller::test_imap(imap_settings("127.0.0.1", silent.port)); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(e, HasSubstr("IMAP")) << (tls ? "after the handshake" : "before the greeting");
    // Far below the real time-outs (15 s to connect, 60 s a command).
    EXPECT_LT(took, std::chrono::seconds(10)) << (tls ? "after the handshake" : "before the greeting");
  }
}

TEST(ImapSession, ALongLineArrivesWholeAndUidsAreStable) {
  ImapServer server;
  ImapTransport transport(server.ca_file);
  std::string big = "From: Ali <ali@example.com>\r\nMessage-ID: <big@example.com>\r\nSubject: Büyük\r\n\r\n";
  // One line of 614,400 bytes without a break. The short line added after it shows that reading
  // carries on past the long one.
  big += std::string(600 * 1024, 'x');
  big += "\r\nson\r\n";
  server.deliver("small", plain_mail("small"));
  server.deliver("big", big);
  imap::Session s({"127.0.0.1", static_cast<std::uint16_t>(server.port), ImapServer::kUser, ImapServer::kPassword});
  const auto uids = s.search_uids("UNSEEN");
  // Stops the test here on a wrong count, since front() and back() below must not be called on an
  // empty list.
  ASSERT_EQ(uids.size(), 2u);
  std::optional<std::string> got_big;
  for (auto uid : uids) {
    auto m = s.fetch(uid);
    ASSERT_TRUE(m);
    // The mails are told apart by Message-ID, so the test does not depend on the order of the
    // UIDs.
    if (m->find("big@example.com") != std::string::npos) got_big = m;
  }
  ASSERT_TRUE(got_big);
  EXPECT_EQ(got_big->size(), big.size());
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both 600 KB texts; the
  // size check above gives the useful numbers.
  EXPECT_TRUE(*got_big == big);
  // A UID that is not there (never was, or expunged) answers none and the session goes on.
  EXPECT_FALSE(s.fetch(uids.back() + 100));
  // Both mails count as seen because fetching them set the flag; nothing else in this test did.
  EXPECT_EQ(s.search_uids("SEEN").size(), 2u);
  // Taking the flag off one mail must bring back exactly the UID of the first search, which shows
  // that the number still means the same mail.
  s.store(uids.front(), "-FLAGS (\\Seen)");
  EXPECT_EQ(s.search_uids("UNSEEN"), std::vector<std::uint32_t>{uids.front()});
}

class PollerTest : public AppFixture {
 protected:
  // Loading, editing and saving happen under one lock, and fields the callback leaves alone keep
  // their stored values. The callback runs with the lock held, so it should only touch the
  // settings it is given.
  void save(const std::function<void(AppSettings&)>& edit) {
    auto g = db->lock();
    AppSettings s = settings::load_settings(g.conn());
    edit(s);
    settings::save_settings(g.conn(), s);
  }
};

TEST_F(PollerTest, RepeatedErrorLinesAreWrittenOnce) {
  SilentServer silent(false);
  ImapTransport transport(silent.ca_file, 300, 500);
  save([&](AppSettings& s) { s = imap_settings("127.0.0.1", silent.port); });
  // One state goes through all the cycles below, because whether a line is new depends on the
  // cycles before it.
  poller::PollerState ps;
  ::testing::internal::CaptureStderr();
  poller::poll_once(mail::services_of(state()), ps);
  poller::poll_once(mail::services_of(state()), ps);
  poller::poll_once(mail::services_of(state()), ps);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "IMAP poll error: "), 1) << err;
  EXPECT_THAT(err, Not(HasSubstr(ImapServer::kPassword)));

  // A locked keyring: a new line once, not every cycle.
  secrets->fail_reads(true);
  ::testing::internal::CaptureStderr();
  // The cause differs from the time-out reported earlier, so the first of these two cycles writes
  // a line and the second stays quiet.
  poller::poll_once(mail::services_of(state()), ps);
  poller::poll_once(mail::services_of(state()), ps);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "IMAP poll error: "), 1) << err;
  EXPECT_THAT(err, HasSubstr("anahtar deposu kilitli"));

  // A success in between: the same failure is written again when it comes back.
  secrets->fail_reads(false);
  ImapServer server;
  // Replaces the silent server's CA file and its limits of 300 and 500 ms, which would otherwise
  // still apply to the working server.
  ImapTransport good(server.ca_file);
  save([&](AppSettings& s) { s = imap_settings("127.0.0.1", server.port); });
  ::testing::internal::CaptureStderr();
  poller::poll_once(mail::services_of(state()), ps);
  secrets->fail_reads(true);
  poller::poll_once(mail::services_of(state()), ps);
  err = ::testing::internal::GetCapturedStderr();
  // The count spans both cycles: the successful one adds nothing, and the locked keyring is
  // reported again although its text was already written before the success.
  EXPECT_EQ(count_of(err, "IMAP poll error: "), 1) << err;
  secrets->fail_reads(false);
}

TEST_F(PollerTest, WithoutHostOrUserNoConnectionIsMade) {
  SilentServer silent(false);
  ImapTransport transport(silent.ca_file, 60000, 60000);
  // Were a connection tried, the silent server would hold the cycle for a minute.
  for (const auto& [host, user] : {std::pair<std::string, std::string>{"", "u@x"}, {"127.0.0.1", ""}}) {
    // Each pass empties one of the two fields and keeps the password, so the blank field alone
    // must prevent the connection. The SMTP user is emptied as well, leaving no user name in
    // either place.
    save([&](AppSettings& s) {
      s = imap_settings("127.0.0.1", silent.port);
      s.imap_host = host;
      s.imap_user = user;
      s.smtp_user = "";
    });
    poller::PollerState ps;
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    poller::poll_once(mail::services_of(state()), ps);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A mailbox that is not set up is skipped without a word by the poller, whereas test_imap
    // reports the missing field as an error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(PollerTest, TestImapRunsOnThePoolWithTheStoredSettings) {
  ImapServer server;
  ImapTransport transport(server.ca_file);
  // Nothing has been saved yet, so the default settings with their empty host apply. Through the
  // bridge the failure arrives as a result with ok false, not as an exception.
  auto empty = call("test_imap");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "IMAP sunucu adresi gerekli");
  save([&](AppSettings& s) { s = imap_settings("127.0.0.1", server.port); });
  server.deliver("a", plain_mail("a"));
  auto good = call("test_imap");
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.value, "IMAP bağlantısı başarılı. Gelen kutuda 1 okunmamış mail var.");
  // Only the password changes; host, port and user stay as stored by the previous save.
  save([&](AppSettings& s) { s.imap_password = "yanlis-Parola-31"; });
  auto refused = call("test_imap");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error, ::testing::StartsWith("Giriş başarısız. "));
  EXPECT_THAT(refused.error, Not(HasSubstr("yanlis-Parola-31")));
}

TEST_F(PollerTest, ARefusedLoginIsOneLineWithoutThePassword) {
  ImapServer server;
  ImapTransport transport(server.ca_file);
  save([&](AppSettings& s) { s = imap_settings("127.0.0.1", server.port, "yanlis-Parola-31"); });
  server.deliver("a", plain_mail("a"));
  poller::PollerState ps;
  ::testing::internal::CaptureStderr();
  poller::poll_once(mail::services_of(state()), ps);
  poller::poll_once(mail::services_of(state()), ps);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The text after the prefix is the poller's own wording for a refused login, different from the
  // one test_imap gives. Two refused cycles make one line.
  EXPECT_EQ(count_of(err, "IMAP poll error: IMAP girişi reddedildi: "), 1) << err;
  EXPECT_THAT(err, Not(HasSubstr("yanlis-Parola-31")));
  EXPECT_EQ(server.flags("a"), "");
}

TEST_F(PollerTest, AFailingStepNeverStopsTheOthers) {
  RelayStub relay;
  // The relay's job list answers well once, with no jobs, and then with a 500, so its failure
  // starts one cycle later than the inbox's.
  relay.script({{"POST /api/client/register", {{200, R"({"client_id":"istemci-1"})"}}},
                {"GET /api/client/jobs", {{200, R"({"jobs":[]})"}, {500, "bozuk"}}}});
  SilentServer silent(false);
  ImapTransport transport(silent.ca_file, 300, 500);
  save([&](AppSettings& s) {
    s = imap_settings("127.0.0.1", silent.port);
    // The relay and WhatsApp fields must follow the assignment above, which replaces the whole
    // settings object and would wipe them.
    s.relay_url = relay.base();
    s.relay_api_key = "relay-anahtari-123";
    s.whatsapp_phone_id = "telefon-1";
    s.whatsapp_token = "wa-token-456";
  });
  poller::PollerState ps;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) poller::poll_once(mail::services_of(state()), ps);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The inbox fails every cycle and the relay from the second on: each line once, and the
  // relay is still asked every cycle.
  EXPECT_EQ(relay.requests("GET", "/api/client/jobs").size(), 3u);
  EXPECT_EQ(count_of(err, "IMAP poll error: "), 1) << err;
  EXPECT_EQ(count_of(err, "WhatsApp poll error: "), 1) << err;
  EXPECT_EQ(count_of(err, "Reminder error: "), 0) << err;
  EXPECT_THAT(err, Not(HasSubstr("relay-anahtari-123")));
  EXPECT_THAT(err, Not(HasSubstr("wa-token-456")));
}

TEST_F(PollerTest, AStopInTheWaitEndsTheThreadBeforeAnotherCycle) {
  // The counter is compared with its starting value, since cycles begun earlier in the process may
  // already be in it.
  const int before = poller::testing::cycles_begun();
  std::atomic<bool> ended{false};
  std::stop_source stop;
  // The thread uses local variables by reference, so it has to be joined before they go out of
  // scope.
  std::thread t([&] {
    poller::start_mail_poller(mail::services_of(state()), stop.get_token());
    ended = true;
  });
  while (poller::testing::cycles_begun() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside the 30 s wait
  stop.request_stop();
  const auto stop_at = std::chrono::steady_clock::now();
  // The wait is capped at 5 s so that a poller that ignores the stop is reported below before the
  // join blocks on it.
  while (!ended && std::chrono::steady_clock::now() - stop_at < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT and not ASSERT: returning early would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_TRUE(ended);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(2500));
  // Exactly one cycle: a stop that woke the wait but let the loop go round again would give before
  // + 2.
  EXPECT_EQ(poller::testing::cycles_begun(), before + 1);
}

}  // namespace
}  // namespace vellano::testing
