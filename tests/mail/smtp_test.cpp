// ctest-labels: mail
#include "mail/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/error.h"
#include "support/http_test_server.h"
#include "support/smtp_server.h"
#include "support/temp_home.h"

namespace smtp = vellano::mail::smtp;
using vellano::settings::AppSettings;
using smtp::Origin;
using vellano::testing::ClosedPort;
using vellano::testing::SmtpServer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Expected word for word in two ways: from send_email when the server refuses the mailbox, and
// from human_smtp_error for raw refusal texts. A change of wording in the product has to be
// repeated here, down to the typographic characters.
const std::string kRow3 =
    "Alıcı e-posta adresi bulunamadı veya geçersiz. İlan/proje kaydındaki müşteri e-postasını kontrol edin "
    "(musteri-bekleniyor@… kullanılamaz).";
// Compared with equality, so a refused login must answer with exactly this hint and nothing
// appended from the server's reply.
const std::string kRow4 =
    "SMTP girişi başarısız. Gmail kullanıyorsanız normal şifre yerine uygulama şifresi girin (Ayarlar → SMTP).";
// Just the opening sentence is fixed here, because the message goes on with technical detail that
// varies with the port.
const std::string kClosedPortStart = "SMTP sunucusuna bağlanılamadı. ";

// The error text of a call that must fail.
template <typename Fn>
std::string error_of(Fn&& fn) {
  // Catches the project's own Error alone. An exception of another type leaves this helper and
  // fails the test through GoogleTest instead of being taken for the expected refusal.
  try {
    fn();
  } catch (const vellano::support::Error& e) {
    return e.what();
  }
  // Reached when fn returns normally. ADD_FAILURE is used because a fatal FAIL() needs a function
  // returning void; the test is marked failed and goes on with an empty text.
  ADD_FAILURE() << "no error";
  return {};
}

// Looks a header up by name without regard to ASCII case and returns its first value. A missing
// header gives an empty string and a count of 0, so absent and empty look alike unless the caller
// passes count.
std::string header(const nlohmann::json& mail, const std::string& name, int* count = nullptr) {
  std::string value;
  int n = 0;
  for (const auto& h : mail["headers"]) {
    if (vellano::support::ascii_iequals(h[0].get<std::string>(), name)) {
      // The first match is kept while n goes on counting: two To headers return the first value
      // and a count of 2, which is how a duplicate is noticed.
      if (n == 0) value = h[1].get<std::string>();
      ++n;
    }
  }
  if (count) *count = n;
  return value;
}

// One server serves the whole suite, while the transport settings are renewed for each test. What
// the server records therefore piles up across tests, and checks on new mail or connections work
// against the baseline taken by mark().
class SmtpTest : public ::testing::Test {
 protected:
  // The listed mailbox is the one the unknown-recipient tests send to and expect to be refused;
  // other recipients used here are accepted.
  static void SetUpTestSuite() { server = new SmtpServer({"nobody@vellano.test"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // An empty list means no rerouting, so a test begins with direct connections and the test
  // server's CA file, whatever the previous test had installed.
  void SetUp() override { use_transport({}); }
  // The transport override lives outside the fixture object, so it has to be undone here or it
  // would carry over into tests that run later in the same process.
  void TearDown() override { smtp::testing::reset_transport(); }

  // Builds a fresh Transport and replaces the installed one whole. A second call in one test drops
  // the reroutes of the first, and the CA file is set again each time.
  void use_transport(std::vector<std::string> connect_to, long total_ms = 20000) {
    smtp::testing::Transport t;
    t.ca_file = server->ca_file.string();
    // Entries read as host:port:target host:target port, matched on the name and port from the
    // mail settings. They let a test ask for port 465 or 587 while the server listens on another
    // port.
    t.connect_to = std::move(connect_to);
    t.connect_timeout_ms = 5000;
    t.total_timeout_ms = total_ms;
    smtp::testing::set_transport(t);
  }

  // STARTTLS on the configured port, by host name.
  static AppSettings settings(int port) {
    // A complete, working account. Tests copy it and spoil one or two fields, so a failure can be
    // put down to the changed field.
    AppSettings s;
    s.smtp_host = "localhost";
    s.smtp_port = static_cast<std::uint16_t>(port);
    s.smtp_user = SmtpServer::kUser;
    s.smtp_password = SmtpServer::kPassword;
    s.smtp_from = "Vellano Stüdyo <studio@vellano.test>";
    // Comes back as the signature line above the product name in the code mail checked further
    // down.
    s.photographer_name = "Ayşe Işık";
    return s;
  }

  // Baselines for the shared server's running totals; they mean nothing until mark() has been
  // called in the current test.
  std::size_t mails_before_ = 0;
  std::size_t connections_before_ = 0;
  // Call this right before the action under test. If the server already holds 3 mails, mark()
  // stores 3 and only_new_mail() then expects 4. Without a fresh mark before a second send, the
  // count would be off by one.
  void mark() {
    mails_before_ = server->mails().size();
    connections_before_ = server->connections().size();
  }
  // Returns the tail recorded since mark(), each entry being the kind of listener and the peer
  // address. Comparing the whole list with one entry also rules out a second attempt.
  std::vector<std::string> new_connections() {
    auto all = server->connections();
    return {all.begin() + static_cast<long>(connections_before_), all.end()};
  }
  // Checks that exactly one mail arrived since mark() and returns it parsed. The check is
  // non-fatal because an ASSERT cannot be used in a function that returns a value. Some tests call
  // it for the count alone and drop the result.
  nlohmann::json only_new_mail() {
    auto all = server->mails();
    EXPECT_EQ(all.size(), mails_before_ + 1);
    return SmtpServer::read_back(all.back());
  }
  // Not tied to mark(): it gives the newest envelope on the shared server, so it belongs after a
  // send that is known to have arrived.
  nlohmann::json last_envelope() { return server->envelopes().back(); }

  static SmtpServer* server;
};

// The static member needs this one definition outside the class. It stays null until
// SetUpTestSuite has run.
SmtpServer* SmtpTest::server = nullptr;

TEST_F(SmtpTest, StarttlsOnTheConfiguredPortDeliversOneWellFormedMail) {
  mark();
  // Leading dots are special in SMTP, where a lone dot ends the message: the sender doubles a
  // leading dot and the receiver removes one. Lines starting with one and two dots would come back
  // changed if that step were left out. The Turkish letters exercise the quoted-printable
  // encoding.
  const std::string body = "Merhaba,\n.bu satır noktayla başlıyor\n..iki nokta\nşğüöçı İ\n";
  // The blanks around the recipient are deliberate input; the envelope and the To header are both
  // expected without them.
  smtp::send_email(settings(server->starttls_port), "  musteri@example.com  ", "Düğün fotoğrafları — hazır", body,
                   Origin::Personal);
  EXPECT_EQ(new_connections(), std::vector<std::string>{"starttls 127.0.0.1"});
  const auto mail = only_new_mail();
  EXPECT_EQ(last_envelope()["to"], nlohmann::json::array({"musteri@example.com"}));
  // The envelope carries the bare address, although the configured sender has a display name,
  // which belongs in the From header alone.
  EXPECT_EQ(last_envelope()["from"], "studio@vellano.test");
  int to_count = 0;
  EXPECT_EQ(header(mail, "To", &to_count), "musteri@example.com");
  // header() returns the first match, so a repeated header would go unseen without the count.
  EXPECT_EQ(to_count, 1);
  EXPECT_EQ(header(mail, "From"), "Vellano Stüdyo <studio@vellano.test>");
  EXPECT_EQ(header(mail, "Subject"), "Düğün fotoğrafları — hazır");
  EXPECT_EQ(mail["content_type"], "text/plain");
  EXPECT_EQ(mail["charset"], "utf-8");
  EXPECT_EQ(mail["cte"], "quoted-printable");
  EXPECT_TRUE(mail["crlf_only"].get<bool>());
  EXPECT_EQ(mail["defects"], nlohmann::json::array());
  // The text was handed over with bare line feeds and travels with CRLF, so equality here covers
  // line endings, dots and character encoding in one round trip.
  EXPECT_EQ(mail["body"], body);
  // The domain is that of the sender address, not of the configured SMTP host, which is localhost
  // here.
  EXPECT_THAT(header(mail, "Message-ID"), HasSubstr("@vellano.test>"));
  int mime_versions = 0, content_types = 0;
  EXPECT_EQ(header(mail, "MIME-Version", &mime_versions), "1.0");
  header(mail, "Content-Type", &content_types);
  const std::string raw = vellano::testing::read_file(server->mails().back());
  // Searches the raw bytes because parsing hides spacing and folding. The line breaks on both
  // sides pin the header as one complete, unfolded line.
  EXPECT_NE(raw.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << raw;
  EXPECT_EQ(mime_versions, 1);
  EXPECT_EQ(content_types, 1);
  EXPECT_FALSE(header(mail, "Date").empty());
  // A mail of Personal origin must not carry this header; header() answers with an empty string
  // when it is absent.
  EXPECT_EQ(header(mail, "Auto-Submitted"), "");
}

TEST_F(SmtpTest, ImplicitTlsOnPort465AndTheDefaultPort587) {
  // Port 465 means implicit TLS; the connect-to seam sends it to the test listener.
  use_transport({std::string(SmtpServer::kHost) + ":465:127.0.0.1:" + std::to_string(server->smtps_port)});
  AppSettings s = settings(465);
  // The host has to be the name used in the reroute entry. With localhost from settings() the
  // entry would not match, and the connection would go to the real port 465.
  s.smtp_host = SmtpServer::kHost;
  mark();
  smtp::send_email(s, "musteri@example.com", "Konu", "Gövde", Origin::Personal);
  EXPECT_EQ(new_connections(), std::vector<std::string>{"smtps 127.0.0.1"});
  only_new_mail();

  // A record without a stored port uses 587, with STARTTLS.
  AppSettings d = s;
  // Takes the port from a default-constructed record instead of writing 587, so the test follows
  // the product's own default.
  d.smtp_port = AppSettings{}.smtp_port;
  // Fatal on purpose: the reroute below is keyed to 587, and with another default the send would
  // bypass it.
  ASSERT_EQ(d.smtp_port, 587);
  use_transport({std::string(SmtpServer::kHost) + ":587:127.0.0.1:" + std::to_string(server->starttls_port)});
  mark();
  smtp::send_email(d, "musteri@example.com", "Konu", "Gövde", Origin::Personal);
  EXPECT_EQ(new_connections(), std::vector<std::string>{"starttls 127.0.0.1"});
  only_new_mail();
}

TEST_F(SmtpTest, ServerWithoutStarttlsIsRefused) {
  mark();
  const std::string err = error_of([&] {
    smtp::send_email(settings(server->plain_port), "musteri@example.com", "Konu", "Gövde", Origin::Personal);
  });
  EXPECT_THAT(err, Not(HasSubstr(SmtpServer::kPassword)));
  EXPECT_FALSE(err.empty());
  // The connection is recorded, which shows the refusal comes after the server has been contacted,
  // once it offers no STARTTLS.
  EXPECT_EQ(new_connections(), std::vector<std::string>{"plain 127.0.0.1"});
  EXPECT_EQ(server->mails().size(), mails_before_);
}

TEST_F(SmtpTest, TransferFailuresBecomeTheirHints) {
  AppSettings wrong = settings(server->starttls_port);
  wrong.smtp_password = "yanlis-Parola-123";
  const std::string login = error_of([&] { smtp::send_email(wrong, "musteri@example.com", "K", "G", Origin::Personal); });
  EXPECT_EQ(login, kRow4);
  EXPECT_THAT(login, Not(HasSubstr("yanlis-Parola-123")));

  // The login data are right here, so the refusal comes from the recipient step and gets the
  // address hint, not the login hint.
  const std::string unknown = error_of(
      [&] { smtp::send_email(settings(server->starttls_port), "nobody@vellano.test", "K", "G", Origin::Personal); });
  EXPECT_EQ(unknown, kRow3);

  const ClosedPort closed;
  const std::string refused = error_of(
      [&] { smtp::send_email(settings(closed.port()), "musteri@example.com", "K", "G", Origin::Personal); });
  EXPECT_THAT(refused, ::testing::StartsWith("SMTP sunucusuna bağlanılamadı. Sunucu adresini, port numarasını (SSL "
                                             "için genellikle 465, STARTTLS için 587) ve internet bağlantınızı kontrol "
                                             "edin. Teknik: "));
  // The technical part has to name the port that was tried, so a user can spot a mistyped one.
  EXPECT_THAT(refused, HasSubstr(std::to_string(closed.port())));

  // A server that accepts and never greets is given up after the exchange time-out.
  use_transport({}, 1500);
  // Connecting succeeds at once, so the 5000 ms connect limit does not help; the total limit of
  // 1500 ms ends the wait.
  const std::string silent = error_of(
      [&] { smtp::send_email(settings(server->silent_port), "musteri@example.com", "K", "G", Origin::Personal); });
  EXPECT_THAT(silent, ::testing::StartsWith("SMTP sunucusu zamanında yanıt vermedi. Port numarasını (SSL için "
                                            "genellikle 465, STARTTLS için 587) ve internet bağlantınızı kontrol edip "
                                            "tekrar deneyin. Teknik: "));
}

// The kind on each failure is what the reminder mail goes by: a refused recipient is not
// mailed again, an unreachable server is tried again sooner.
TEST_F(SmtpTest, FailuresCarryTheirKind) {
  using vellano::support::ErrorKind;
  // Counterpart of error_of() that keeps the error's kind instead of its text.
  auto kind_of = [](auto&& fn) {
    try {
      fn();
    } catch (const vellano::support::Error& e) {
      return e.kind();
    }
    // Needed because the fallback below is also an expected value: two rows expect Unclassified,
    // and a send that wrongly succeeded would otherwise pass them.
    ADD_FAILURE() << "no error";
    return ErrorKind::Unclassified;
  };
  AppSettings wrong = settings(server->starttls_port);
  wrong.smtp_password = "yanlis-Parola-123";
  const ClosedPort closed;
  // The kind does not simply follow the field at fault: a placeholder address counts as a rejected
  // recipient, while a malformed one stays Unclassified, as does a refused login.
  const struct {
    const char* name;
    AppSettings settings;
    const char* recipient;
    ErrorKind kind;
  } cases[] = {
      {"refused login", wrong, "musteri@example.com", ErrorKind::Unclassified},
      {"unknown mailbox", settings(server->starttls_port), "nobody@vellano.test", ErrorKind::RecipientRejected},
      {"placeholder address", settings(server->starttls_port), "musteri-bekleniyor@vellano.invalid",
       ErrorKind::RecipientRejected},
      {"malformed address", settings(server->starttls_port), "a@@example.com", ErrorKind::Unclassified},
      {"closed port", settings(closed.port()), "musteri@example.com", ErrorKind::MailServerUnreachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of([&] { smtp::send_email(c.settings, c.recipient, "K", "G", Origin::Personal); }), c.kind)
        << c.name;
  }
}

// A certificate the system does not trust (here: no CA given for the test server's own)
// is answered in Turkish with what to do, on both kinds of TLS.
TEST_F(SmtpTest, AnUntrustedCertificateIsAnsweredWithItsHint) {
  // Filled in by hand because use_transport() would supply the CA file, and this test depends on
  // it being absent.
  smtp::testing::Transport t;
  t.connect_timeout_ms = 5000;
  t.total_timeout_ms = 20000;
  t.connect_to = {std::string(SmtpServer::kHost) + ":465:127.0.0.1:" + std::to_string(server->smtps_port)};
  smtp::testing::set_transport(t);
  AppSettings implicit = settings(465);
  implicit.smtp_host = SmtpServer::kHost;
  // The first record goes straight to the STARTTLS listener on localhost; the second matches the
  // reroute and reaches the implicit TLS one.
  for (const AppSettings& s : {settings(server->starttls_port), implicit}) {
    const std::string e = error_of([&] { smtp::send_email(s, "musteri@example.com", "K", "G", Origin::Personal); });
    EXPECT_EQ(e, smtp::kSmtpCertificateText) << s.smtp_port;
  }
  // The transport's own words for it get the same answer wherever they come from.
  EXPECT_EQ(smtp::human_smtp_error("SSL peer certificate or SSH remote key was not OK: SSL certificate problem"),
            smtp::kSmtpCertificateText);
  // Translating an already translated text must leave it as it is, so a message may pass through
  // the function twice.
  EXPECT_EQ(smtp::human_smtp_error(smtp::kSmtpCertificateText), smtp::kSmtpCertificateText);
}

TEST_F(SmtpTest, UnusableAddressesAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string recipient;
    std::string error;
  };
  const std::string placeholder =
      "Bu adrese e-posta gönderilemez (musteri-bekleniyor@…). Önce kayda gerçek müşteri e-postası girin.";
  // Rows with several faults fix the order of the checks. An address list with a comma, a space
  // and two @ signs reports the comma; with the comma gone it reports the space; the @ count comes
  // after both. The placeholder rows show that blanks and letter case are ignored and that the
  // whole reserved domain is refused, not one mailbox.
  const std::vector<Case> cases = {
      {"   ", "Geçerli bir alıcı e-posta adresi gerekli"},
      {"musteri.example.com", "Geçerli bir alıcı e-posta adresi gerekli"},
      {"musteri-bekleniyor@vellano.invalid", placeholder},
      {" Musteri-Bekleniyor@Vellano.INVALID ", placeholder},
      {"baska@vellano.invalid", placeholder},
      {"a@example.com, b@example.com", "E-posta adresinde <, >, virgül veya noktalı virgül olamaz"},
      {"a@example.com b@example.com", "E-posta adresinde boşluk veya kontrol karakteri olamaz"},
      {"a@example.com;b@x", "E-posta adresinde <, >, virgül veya noktalı virgül olamaz"},
      {"a@example.com\r\nBcc: x@y.com", "E-posta adresinde boşluk veya kontrol karakteri olamaz"},
      {"<a@example.com>", "E-posta adresinde <, >, virgül veya noktalı virgül olamaz"},
      {"a,b@example.com", "E-posta adresinde <, >, virgül veya noktalı virgül olamaz"},
      {"a@@example.com", "E-posta adresinde tek bir @ bulunmalı"},
      {"@example.com", "E-posta adresinin @ öncesi geçersiz"},
      {"a@", "E-posta adresinin alan adı geçersiz"},
      {"a@exa_mple.com", "E-posta adresinin alan adı geçersiz"},
      {"a@example..com", "E-posta adresinin alan adı geçersiz"},
  };
  // One mark covers both tables; the check at the end of the test then proves that none of these
  // refusals opened a connection.
  mark();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                smtp::send_email(settings(server->starttls_port), c.recipient, "K", "G", Origin::Personal);
              }),
              c.error)
        << c.recipient;
  }
  // A recipient check comes before the settings checks.
  EXPECT_EQ(error_of([&] { smtp::send_email(AppSettings{}, " ", "K", "G", Origin::Personal); }),
            "Geçerli bir alıcı e-posta adresi gerekli");

  struct SettingsCase {
    std::string host, user, from, error;
  };
  // Host, user and sender are checked in that order. In the third row the sender is empty, so the
  // user name stands in for it and is refused for lacking an @.
  const std::vector<SettingsCase> settings_cases = {
      {"", "u@vellano.test", "", "SMTP ayarları yapılandırılmamış"},
      {"localhost", "", "", "SMTP kullanıcı adı gerekli"},
      {"localhost", "studio", "", "Geçersiz gönderen adresi: E-posta adresinde tek bir @ bulunmalı"},
      {"localhost", "u@vellano.test", "Stüdyo\r\nBcc: x@y.com <u@vellano.test>",
       "Geçersiz gönderen adresi: Gönderen adında kontrol karakteri veya <, >, \" olamaz"},
      {"localhost", "u@vellano.test", "a@vellano.test, b@vellano.test",
       "Geçersiz gönderen adresi: E-posta adresinde <, >, virgül veya noktalı virgül olamaz"},
      {"localhost", "u@vellano.test", "Ad <a@vellano.test",
       "Geçersiz gönderen adresi: E-posta adresi «Ad <adres>» biçiminde olmalı"},
  };
  for (const auto& c : settings_cases) {
    // Starts from a working account on a live listener, so a case that slipped past the checks
    // would show up as a connection.
    AppSettings s = settings(server->starttls_port);
    s.smtp_host = c.host;
    s.smtp_user = c.user;
    s.smtp_from = c.from;
    EXPECT_EQ(error_of([&] { smtp::send_email(s, "musteri@example.com", "K", "G", Origin::Personal); }), c.error)
        << c.from;
  }
  EXPECT_EQ(new_connections(), std::vector<std::string>{});
}

TEST_F(SmtpTest, SenderFallsBackToTheUserAndSubjectControlsBecomeSpaces) {
  AppSettings s = settings(server->starttls_port);
  s.smtp_from = "";
  mark();
  // The carriage return and the line feed each become one space, hence the two spaces in the
  // expected subject. The rest stays as plain subject text and forms no header of its own.
  smtp::send_email(s, "musteri@example.com", "Düğün\r\nBcc: x@y.com", "G", Origin::Automatic);
  const auto mail = only_new_mail();
  EXPECT_EQ(header(mail, "From"), "studio@vellano.test");
  EXPECT_EQ(header(mail, "Subject"), "Düğün  Bcc: x@y.com");
  EXPECT_EQ(header(mail, "Bcc"), "");
  EXPECT_EQ(header(mail, "Auto-Submitted"), "auto-generated");
  EXPECT_EQ(last_envelope()["to"], nlohmann::json::array({"musteri@example.com"}));
}

TEST_F(SmtpTest, CodeDeliveryAndReplyMails) {
  AppSettings s = settings(server->starttls_port);
  s.workspace_preset = "photo";
  mark();
  EXPECT_TRUE(smtp::deliver_otp(s, "musteri@example.com", "482913", std::string("https://x.test/v/abc")));
  auto mail = only_new_mail();
  EXPECT_EQ(header(mail, "Subject"), "Vellano — dosya teslimi doğrulama kodu");
  EXPECT_EQ(header(mail, "Auto-Submitted"), "auto-generated");
  // The code stands on a line of its own, indented by two spaces; the line break after it rules
  // out trailing characters.
  EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("  482913\n"));
  EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("https://x.test/v/abc"));
  EXPECT_THAT(mail["body"].get<std::string>(), ::testing::EndsWith("\n\nAyşe Işık\nVellano\n"));

  mark();
  smtp::send_delivery_email(s, "musteri@example.com", "Ayşe Yılmaz — Moda", 12, 0, "https://x.test/d/1");
  mail = only_new_mail();
  EXPECT_EQ(header(mail, "Subject"), "Ayşe Yılmaz — Moda - Çekim Dosyalarınız Hazır");
  EXPECT_EQ(header(mail, "Auto-Submitted"), "auto-generated");
  EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("Ayşe Yılmaz — Moda çekim kaydınıza ait"));

  // Labels come from folder names: a line break in one adds no header.
  mark();
  // The label ends up in the subject, so it needs the same treatment of control characters as a
  // subject passed to send_email.
  smtp::send_delivery_email(s, "musteri@example.com", "Ayşe\r\nBcc: x@y.com", 1, 1, "https://x.test/d/2");
  mail = only_new_mail();
  EXPECT_EQ(header(mail, "Bcc"), "");
  EXPECT_EQ(header(mail, "Subject"), "Ayşe  Bcc: x@y.com - Çekim Dosyalarınız Hazır");
  EXPECT_EQ(last_envelope()["to"], nlohmann::json::array({"musteri@example.com"}));

  mark();
  // The reply text goes through the same rewriting as email_reply_text(): the on-screen
  // instruction becomes the mail wording, and a final line break is added.
  smtp::send_customer_reply(s, "musteri@example.com", "Kodu aşağıdaki alana girin.", Origin::Personal);
  mail = only_new_mail();
  EXPECT_EQ(header(mail, "Subject"), "Vellano");
  EXPECT_EQ(header(mail, "Auto-Submitted"), "");
  EXPECT_EQ(mail["body"], "Doğrulama için e-postanızdaki bağlantıyı açın.\n");
  mark();
  smtp::send_customer_reply(s, "musteri@example.com", "Tamam", Origin::Automatic);
  EXPECT_EQ(header(only_new_mail(), "Auto-Submitted"), "auto-generated");
}

TEST_F(SmtpTest, DeliverOtpFailureWritesOneLineWithoutTheCode) {
  const ClosedPort closed;
  AppSettings s = settings(closed.port());
  ::testing::internal::CaptureStderr();
  // Unlike send_email, this call reports failure by returning false and writing to stderr, so no
  // exception is expected here.
  const bool sent = smtp::deliver_otp(s, "musteri@example.com", "917364", std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sent);
  EXPECT_THAT(err, ::testing::StartsWith("OTP e-posta gönderilemedi: " + kClosedPortStart));
  // A single line feed means the transport's technical text adds no further log lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_THAT(err, Not(HasSubstr("917364")));
}

TEST_F(SmtpTest, TestMailGoesToTheAccountItself) {
  AppSettings s = settings(server->starttls_port);
  mark();
  // The answer repeats the sender as configured, display name included, while the envelope checked
  // below holds the bare address.
  EXPECT_EQ(smtp::test_smtp(s), "Test e-postası Vellano Stüdyo <studio@vellano.test> adresine gönderildi");
  const auto mail = only_new_mail();
  EXPECT_EQ(header(mail, "Subject"), "Vellano SMTP Testi");
  EXPECT_EQ(header(mail, "Auto-Submitted"), "");
  // The message ends its last line, as every mail does.
  EXPECT_EQ(mail["body"], "SMTP ayarlarınız doğru çalışıyor!\n");
  EXPECT_EQ(last_envelope()["to"], nlohmann::json::array({"studio@vellano.test"}));

  // Both fields have to be emptied, because the user name serves as the sender when the sender
  // field is blank.
  AppSettings none = s;
  none.smtp_from = "";
  none.smtp_user = "";
  mark();
  EXPECT_EQ(error_of([&] { smtp::test_smtp(none); }), "Gönderen adresi veya SMTP kullanıcısı gerekli");
  EXPECT_EQ(new_connections(), std::vector<std::string>{});
}

TEST(SmtpText, ReplyPhrasesAreRewrittenForMail) {
  struct Case {
    std::string in, out;
  };
  // The rows show that a phrase is replaced at each occurrence, that text and line breaks around
  // it survive, that a link after the phrase is kept, and that other text passes unchanged.
  const std::vector<Case> cases = {
      {"Kodu aşağıdaki alana girin. Sonra Kodu aşağıdaki alana girin.",
       "Doğrulama için e-postanızdaki bağlantıyı açın. Sonra Doğrulama için e-postanızdaki bağlantıyı açın."},
      {"Lütfen kodu bu e-postayı yanıtlayarak gönderin.",
       "Doğrulama kodu ve bağlantı kayıtlı e-posta adresinize gönderildi."},
      {"Merhaba\nDoğrulama kodunuzu bekliyorum.", "Merhaba\nDoğrulama adımını tamamlamanız gerekiyor."},
      {"Kodu girmek için bu bağlantıyı açın: https://x", "Doğrulama sayfası: https://x"},
      {"Değişmeyen metin", "Değişmeyen metin"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp::email_reply_text(c.in), c.out) << c.in;
}

TEST(SmtpText, HumanErrorTable) {
  struct Case {
    std::string in, out;
  };
  // Left open on purpose: the expected text is this opening, then the input unchanged, then a
  // closing bracket.
  const std::string row5 = "E-posta sunucusuna bağlanılamadı. İnternet ve SMTP sunucu adresini kontrol edin. (Teknik: ";
  const std::vector<Case> cases = {
      {"SMTP ayarları yapılandırılmamış", "SMTP ayarları yapılandırılmamış"},
      {"SMTP kullanıcı adı gerekli", "SMTP kullanıcı adı gerekli"},
      {"Geçersiz gönderen adresi: x",
       "Gönderen e-posta adresi geçersiz. Ayarlar → SMTP bölümünde «Kimden» alanını kontrol edin."},
      {"Failure sending data: RCPT failed: 550 (550 5.1.1 User unknown)", kRow3},
      {"Mailbox not found", kRow3},
      {"Mailbox full", "E-posta gönderilemedi: Mailbox full"},
      {"Recipient address rejected: blocked", kRow3},
      {"to MUSTERI-BEKLENIYOR@x", kRow3},
      {"no such user here", kRow3},
      {"authentication failed: Login denied (535 5.7.8 Authentication credentials invalid)", kRow4},
      {"550 Username and Password not accepted", kRow4},
      {"connection failed: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server",
       row5 + "connection failed: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server)"},
      // The codes' digits inside a port, an address or a time are no reply code.
      {"connection failed: Failed to connect to localhost port 53512 after 0 ms: Couldn't connect to server",
       row5 + "connection failed: Failed to connect to localhost port 53512 after 0 ms: Couldn't connect to server)"},
      {"connection failed: Failed to connect to 10.5.1.1 port 587: Couldn't connect to server",
       row5 + "connection failed: Failed to connect to 10.5.1.1 port 587: Couldn't connect to server)"},
      {"timed out: Connection timed out after 1535 milliseconds",
       row5 + "timed out: Connection timed out after 1535 milliseconds)"},
      {"RCPT failed: 550 5.1.1. Bu adres yok", kRow3},
      {"DNS lookup failed: Could not resolve host: smtp.yok.test",
       row5 + "DNS lookup failed: Could not resolve host: smtp.yok.test)"},
      {"timed out: Operation timed out after 1500 milliseconds", row5 + "timed out: Operation timed out after 1500 milliseconds)"},
      {"Requested SSL level failed", "E-posta gönderilemedi: Requested SSL level failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp::human_smtp_error(c.in), c.out) << c.in;
}

}  // namespace
