// ctest-labels: mail
#include "mail/transport_text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace vellano::testing {
namespace {

using mail::MailServer;

// Every transport failure has its Turkish sentence, chosen by the code: a failure the
// server answered (a refused login, a refused recipient) and a local fault have none, so
// the server's own reason is told instead.
TEST(MailTransportText, SentenceByCode) {
  struct Case {
    CURLcode code;
    MailServer server;
    std::string starts;  // empty: no transport sentence
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, MailServer::imap, "IMAP sunucusu bulunamadı. Ayarlar → E-posta bölümündeki IMAP"},
      {CURLE_COULDNT_RESOLVE_HOST, MailServer::smtp, "SMTP sunucusu bulunamadı. Ayarlar → E-posta bölümündeki SMTP"},
      {CURLE_COULDNT_CONNECT, MailServer::imap, "IMAP sunucusuna bağlanılamadı. Sunucu adresini, port numarasını (SSL için genellikle 993)"},
      {CURLE_COULDNT_CONNECT, MailServer::smtp, "SMTP sunucusuna bağlanılamadı. Sunucu adresini, port numarasını (SSL için genellikle 465, STARTTLS için 587)"},
      {CURLE_OPERATION_TIMEDOUT, MailServer::smtp, "SMTP sunucusu zamanında yanıt vermedi."},
      {CURLE_SSL_CONNECT_ERROR, MailServer::imap, "IMAP sunucusuyla güvenli bağlantı kurulamadı."},
      {CURLE_RECV_ERROR, MailServer::imap, "IMAP sunucusuyla bağlantı yarıda kesildi."},
      {CURLE_GOT_NOTHING, MailServer::smtp, "SMTP sunucusuyla bağlantı yarıda kesildi."},
      {CURLE_LOGIN_DENIED, MailServer::imap, ""},
      {CURLE_LOGIN_DENIED, MailServer::smtp, ""},
      {CURLE_SEND_FAIL_REWIND, MailServer::smtp, ""},
      {CURLE_OUT_OF_MEMORY, MailServer::imap, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    const auto sentence = mail::transport_failure_sentence(c.code, c.server);
    if (c.starts.empty()) {
      EXPECT_FALSE(sentence.has_value());
      continue;
    }
    ASSERT_TRUE(sentence.has_value());
    EXPECT_EQ(sentence->rfind(c.starts, 0), 0u) << *sentence;
    EXPECT_EQ(sentence->back(), '.');
    EXPECT_EQ(sentence->find(".."), std::string::npos);
  }
}

TEST(MailTransportText, TechnicalPartFollowsOnce) {
  EXPECT_EQ(mail::with_technical("Bağlanılamadı.", "Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"),
            "Bağlanılamadı. Teknik: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server");
  // A cause with its own full stop keeps it; none is added.
  EXPECT_EQ(mail::with_technical("Giriş başarısız.", "Authentication failed.\r\n"),
            "Giriş başarısız. Teknik: Authentication failed.");
  EXPECT_EQ(mail::with_technical("Giriş başarısız.", ""), "Giriş başarısız.");
}

}  // namespace
}  // namespace vellano::testing
