// ctest-labels: mail
// The settings screen's SMTP test through the command bridge: it runs on the blocking
// pool with the settings read under the database mutex and the mail sent without it.
#include <gtest/gtest.h>

#include "app/bridge_fixture.h"
#include "settings/settings.h"
#include "mail/smtp.h"
#include "support/smtp_server.h"

namespace smtp = vellano::mail::smtp;
using vellano::testing::SmtpServer;

namespace {

class SmtpCommandTest : public vellano::testing::AppFixture {};

TEST_F(SmtpCommandTest, TestSmtpRunsOnThePool) {
  SmtpServer server;
  smtp::testing::Transport t;
  t.ca_file = server.ca_file.string();
  smtp::testing::set_transport(t);

  // Nothing configured: no sender, no connection.
  auto empty = call("test_smtp");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "Gönderen adresi veya SMTP kullanıcısı gerekli");

  {
    auto g = db->lock();
    vellano::settings::AppSettings s = vellano::settings::load_settings(g.conn());
    s.smtp_host = "127.0.0.1";
    s.smtp_port = static_cast<std::uint16_t>(server.starttls_port);
    s.smtp_user = SmtpServer::kUser;
    s.smtp_password = SmtpServer::kPassword;
    s.smtp_from = "";
    vellano::settings::save_settings(g.conn(), s);
  }
  EXPECT_EQ(server.connections().size(), 0u);
  auto sent = call("test_smtp");
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value, "Test e-postası studio@vellano.test adresine gönderildi");
  EXPECT_EQ(server.mails().size(), 1u);

  // A refused login answers with the hint, never the password.
  {
    auto g = db->lock();
    vellano::settings::AppSettings s = vellano::settings::load_settings(g.conn());
    s.smtp_password = "yanlis-Parola-77";
    vellano::settings::save_settings(g.conn(), s);
  }
  auto refused = call("test_smtp");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "SMTP girişi başarısız. Gmail kullanıyorsanız normal şifre yerine uygulama şifresi girin (Ayarlar → SMTP).");
  smtp::testing::reset_transport();
}

}  // namespace
