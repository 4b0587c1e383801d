// ctest-labels: engine mail
// The texts of a code sent again and of where a code went, as pure functions: what the
// sender reads, which mailbox counts as the sender's own, and an address shown in part.
#include <gtest/gtest.h>

#include <string>

#include "customer_copy/customer_copy.h"
#include "mail/decision.h"
#include "wedding/records.h"

namespace vellano::mail::decision {
namespace {

constexpr const char* kLink = "https://teslim.example/dogrula?t=abc";

wedding::Wedding couple() {
  wedding::Wedding w;
  w.id = "j1";
  w.date = "2025-06-15";
  w.venue = "Grand Otel";
  w.bride_name = "Ayşe";
  w.groom_name = "Mehmet";
  w.email_primary = "musteri@example.com";
  w.email_secondary = "esi@example.com";
  w.phone_primary = "+905321234567";
  return w;
}

const customer_copy::CustomerCopy& copy() {
  static const auto c = customer_copy::customer_copy("wedding");
  return c;
}

TEST(FreshCodeWords, TheReplySaysWhyAndWhereWithoutTheAddressWhole) {
  const auto job = couple();
  const std::string own =
      fresh_code_reply(copy(), job, "email", "musteri@example.com", job.email_primary, kLink, false, Renewal::Expired);
  EXPECT_EQ(own, std::string(kCodeExpiredText) + " " + kFreshCodeSentText +
                     "\n\nKod, mu***@example.com adresine gönderildi; önceki kod artık geçerli değildir.\n\n«Vellano — "
                     "dosya teslimi doğrulama kodu» e-postası kayıtlı adresinize gönderildi. Bağlantıyı e-postadan "
                     "açın; kodu bu sohbete yazmanız gerekmez.");
  // The spouse asked: the code is in the other mailbox of the job.
  const std::string spouse =
      fresh_code_reply(copy(), job, "email", "esi@example.com", job.email_primary, kLink, false, Renewal::Asked);
  EXPECT_EQ(spouse.rfind(std::string(kFreshCodeSentText) + "\n\nKod, mu***@example.com adresine gönderildi;", 0), 0u)
      << spouse;
  EXPECT_NE(spouse.find("bu kayıttaki diğer adrese gönderildi"), std::string::npos);
  // A sender not on record learns no address; a failed mail says no code went.
  const std::string stranger =
      fresh_code_reply(copy(), job, "whatsapp", "+905559998877", job.email_primary, kLink, true, Renewal::Expired);
  EXPECT_EQ(stranger.rfind(std::string(kCodeExpiredText) + "\n\nGüvenlik için doğrulama kodu, bu kayıtta", 0), 0u)
      << stranger;
  EXPECT_EQ(stranger.find(kFreshCodeSentText), std::string::npos);
  EXPECT_NE(stranger.find("E-posta şu an gönderilemedi"), std::string::npos);
  for (const std::string& t : {own, spouse, stranger}) EXPECT_EQ(t.find("musteri@example.com"), std::string::npos) << t;
}

TEST(FreshCodeWords, OnlyTheMailboxTheCodeWentToIsTheSendersOwn) {
  EXPECT_TRUE(same_mailbox(" Musteri@Example.COM ", "musteri@example.com"));
  EXPECT_FALSE(same_mailbox("esi@example.com", "musteri@example.com"));
  EXPECT_FALSE(same_mailbox("", "musteri@example.com"));
}

TEST(FreshCodeWords, AnAddressShownInPart) {
  const struct {
    const char* email;
    const char* shown;
  } rows[] = {
      {"musteri@example.com", "mu***@example.com"},
      {"ab@example.com", "a***@example.com"},
      {"a@b.c", "a***@b.c"},
      {"çiğdem@örnek.com.tr", "çi***@örnek.com.tr"},  // whole characters
      {"@example.com", "***@example.com"},
      {"adres-yok", "***"},
  };
  for (const auto& r : rows) EXPECT_EQ(customer_copy::partly_hidden_address(r.email), r.shown) << r.email;
}

}  // namespace
}  // namespace vellano::mail::decision
