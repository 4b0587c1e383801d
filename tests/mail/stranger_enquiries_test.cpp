// ctest-labels: engine jobs
// Strangers' enquiries and couples' own messages through the real engine (the front end's
// command, the SMTP test server, the customer server on 127.0.0.1 as the public address,
// real SQLite) over a studio's register: two seasons in which every venue hosts a wedding
// each weekend, couples with the common Turkish names. A stranger who names a venue whole
// with a day, however long the text, is asked a question that tells nothing of the
// register, and no couple is mailed anything; the couples, from their own address or
// another, with or without Turkish letters, suffixes or the year, still reach their code
// mail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/time.h"
#include "mail/engine_fixture.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace vellano::testing {
namespace {

using nlohmann::json;

// The studio's venues; each hosts a wedding on every Saturday of the two seasons. Some
// are named with everyday words («Bahar», «Güneş», «Pembe», «Yıldız», «Sevgi», «Tarihi»).
const char* const kVenues[] = {
    "Bahar Düğün Salonu", "Güneş Balo Salonu", "Pembe Köşk",       "Yıldız Sarayı",   "Sevgi Bahçesi",
    "Tarihi Gümrük Binası", "Kristal Otel",    "Çırağan Sarayı",   "Feriye Lokantası", "Hidiv Kasrı",
};
// The weekly couples' names; the couples the table speaks of have names of their own.
const char* const kBrides[] = {"Fatma", "Merve", "Esra", "Büşra", "Selin", "Gizem", "Özge", "Derya", "Ebru", "İrem"};
const char* const kGrooms[] = {"Mustafa", "Ahmet", "Hüseyin", "Burak", "Murat", "Oğuz", "Kerem", "Serkan", "Onur", "Barış"};

struct Couple {
  const char* date;
  const char* venue;
  const char* bride;
  const char* groom;
  const char* email;
};
// The couples of the table, beside the weekly ones (on weekdays too, as the issue's
// enquiries name them).
const Couple kCouples[] = {
    {"2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet", "ayse.mehmet@example.com"},
    {"2025-06-14", "Tarihi Gümrük Binası", "Elif", "Can", "elif.can@example.com"},
    {"2025-06-21", "Yıldız Sarayı", "Zeynep", "Emre", "zeynep.emre@example.com"},
    {"2025-06-14", "Kristal Otel", "Ayşe", "Ali", "ayse.ali@example.com"},
    {"2025-07-07", "Güneş Balo Salonu", "Hatice", "İbrahim", "hatice@example.com"},
    {"2025-10-05", "Pembe Köşk", "Şule", "Çağrı", "sule@example.com"},
    {"2025-08-03", "Sevgi Bahçesi", "Canan", "Görkem", "canan@example.com"},
};

class StrangerEnquiries : public MailServers {
 protected:
  void SetUp() override {
    MailServers::SetUp();
    if (HasFatalFailure()) return;
    fill_register();
  }

  // Every Saturday from April to October of 2025 and 2026 at every venue, and the couples
  // of the table (whose day takes the place of that Saturday's couple at their venue).
  void fill_register() {
    std::mt19937 rng(51);
    std::set<std::pair<std::string, std::string>> taken;
    for (const Couple& c : kCouples) taken.insert({c.date, c.venue});
    auto g = db->lock();
    db::Transaction tx(g.conn());
    auto insert = g->prepare(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ready', ?8, ?8)");
    const std::string now = db::format_iso(support::clock::unix_now(), 0);
    auto add = [&](const std::string& date, const std::string& venue, const std::string& bride,
                   const std::string& groom, const std::string& email) {
      const std::string id = support::new_uuid_v4();
      insert.bind_all(id, date, venue, bride, groom, email, std::string("+905321234567"), now);
      insert.run();
      insert.reset();
      ids_[email] = id;
      ++jobs_;
    };
    for (int y : {2025, 2026}) {
      // 2025-04-05 and 2026-04-04 are Saturdays.
      const int first = y == 2025 ? 5 : 4;
      for (int week = 0; week < 30; ++week) {
        const std::chrono::sys_days day = std::chrono::sys_days{std::chrono::year{y} / 4 / first} + std::chrono::days{7 * week};
        const std::chrono::year_month_day ymd{day};
        const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        for (const char* venue : kVenues) {
          if (taken.count({date, venue})) continue;
          add(date, venue, kBrides[rng() % std::size(kBrides)], kGrooms[rng() % std::size(kGrooms)],
              fmt::format("cift{}@example.com", jobs_));
        }
      }
    }
    for (const Couple& c : kCouples) add(c.date, c.venue, c.bride, c.groom, c.email);
    tx.commit();
  }

  nlohmann::ordered_json say(const std::string& channel, const std::string& sender, const std::string& text) {
    auto r = call("process_inbound_message", json{{"channel", channel}, {"senderId", sender}, {"content", text}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }

  // Every recipient of every mail the outbox got, in order (from the envelopes: the
  // couples' addresses on record get nothing but a code mail here).
  std::vector<std::string> recipients() {
    std::vector<std::string> out;
    for (const auto& m : smtp_->envelopes())
      for (const auto& to : m["to"]) out.push_back(to);
    return out;
  }

  std::map<std::string, std::string> ids_;  // job id by the address on record
  int jobs_ = 0;
};

// One conversation: its channel and sender, the messages in order, and what the last one
// leads to: a question (no job taken, nothing mailed but the answer to the sender) or the
// code mail to the couple with this address on record. `twin`: the first message with a
// day on which the register has no job at all, which gets the very same answer.
struct Conversation {
  const char* name;
  const char* channel;
  const char* sender;
  std::vector<const char*> messages;
  const char* code_to = nullptr;
  const char* twin = nullptr;
};

TEST_F(StrangerEnquiries, StrangersAreAskedAndMailNoCoupleWhileCouplesReachTheirCodeMail) {
  ASSERT_GT(jobs_, 500);
  const Conversation table[] = {
      // Strangers: a venue named whole with a day and a month, five words and more, nobody named.
      {"price, another year", "email", "fiyat@example.com",
       {"Henüz evlenmedik, sadece fiyat soruyorum. Bahar Düğün Salonu'nu düşünüyoruz, 12 Nisan 2027 için."}, nullptr,
       "Henüz evlenmedik, sadece fiyat soruyorum. Bahar Düğün Salonu'nu düşünüyoruz, 12 Ocak 2027 için."},
      {"a wedding to come", "email", "gunes@example.com",
       {"Güneş Balo Salonu'nda 7 Temmuz'da düğünümüz var, fotoğrafçı arıyoruz."}, nullptr,
       "Güneş Balo Salonu'nda 7 Ocak'ta düğünümüz var, fotoğrafçı arıyoruz."},
      {"are you free", "email", "pembe@example.com", {"Pembe Köşk'te 5 Ekim'de düğünümüz olacak, müsait misiniz?"},
       nullptr, "Pembe Köşk'te 5 Ocak'ta düğünümüz olacak, müsait misiniz?"},
      {"a place like it", "email", "yildiz@example.com",
       {"Yıldız Sarayı gibi tarihi bir mekanda çekim yapar mısınız? 21 Haziran için bakıyoruz."}, nullptr,
       "Yıldız Sarayı gibi tarihi bir mekanda çekim yapar mısınız? 21 Ocak için bakıyoruz."},
      {"a style of garden", "email", "sevgi@example.com",
       {"Sevgi bahçesi tarzında bir dış çekim düşünüyoruz, 3 Ağustos müsait misiniz?"}, nullptr,
       "Sevgi bahçesi tarzında bir dış çekim düşünüyoruz, 3 Ocak müsait misiniz?"},
      {"a friend's wedding", "email", "arkadas@example.com",
       {"Tarihi Gümrük Binası'ndaki arkadaşımızın düğününde sizi gördük, 14 Haziran…"}, nullptr,
       "Tarihi Gümrük Binası'ndaki arkadaşımızın düğününde sizi gördük, 14 Ocak…"},
      {"a past job's day, next year", "email", "gelecek@example.com",
       {"Merhaba, Kristal Otel'de 14 Haziran 2026 için fiyat alabilir miyim? Geçen yıl aynı gün orada sizi gördük."},
       nullptr,
       "Merhaba, Kristal Otel'de 14 Ocak 2026 için fiyat alabilir miyim? Geçen yıl aynı gün orada sizi gördük."},
      {"no year, no Turkish letters", "email", "ascii@example.com",
       {"ciragan sarayi 14 haziran dugun fotografcisi ariyoruz, fiyat bilgisi verir misiniz"}, nullptr,
       "ciragan sarayi 14 ocak dugun fotografcisi ariyoruz, fiyat bilgisi verir misiniz"},
      {"the one who recommended us", "email", "tavsiye@example.com",
       {"Ayşe Hanım sizi önerdi, 14 Haziran Çırağan Sarayı düğünü için fiyat istiyoruz."}},
      {"a short form with a day", "email", "feriye@example.com",
       {"Feriye'de 21 Haziran'da bir davetimiz var, çekim için müsait misiniz acaba?"}},
      {"a stranger on WhatsApp", "whatsapp", "+905551112233", {"Hidiv Kasrı 28 Haziran düğün, fiyat nedir?"}},
      {"asked twice", "email", "tekrar@example.com",
       {"Çırağan Sarayı 14 Haziran düğünü için yazıyorum", "Çırağan Sarayı, 14 Haziran, lütfen bakar mısınız"}},

      // Couples: from their own address the text's length still stands for the names.
      {"own address, no names", "email", "ayse.mehmet@example.com",
       {"Merhaba, 14 Haziran 2025 Çırağan Sarayı düğünümüzün fotoğrafları ne zaman hazır olur?"},
       "ayse.mehmet@example.com"},
      // From another address the couple names themselves, as they write.
      {"another address, no Turkish letters, no year", "email", "ayse.kisisel@example.com",
       {"merhaba, 14 haziran ciragan dugunumuz, ayse ve mehmet"}, "ayse.mehmet@example.com"},
      {"another address, suffixes, short form", "email", "can.is@example.com",
       {"Elif'le Can'ın 14 Haziran'daki Gümrük düğünü için yazıyoruz"}, "elif.can@example.com"},
      {"another address, a venue word and both names", "email", "zeynep.is@example.com",
       {"21 Haziran Yıldız'daki düğünümüz, Zeynep & Emre"}, "zeynep.emre@example.com"},
      {"another address, a day before the hour", "email", "ali.is@example.com",
       {"Kristal Otel Ayşe Ali, Haziran 14 saat 19:00"}, "ayse.ali@example.com"},
      {"another address, asked for the names once", "email", "elif.is@example.com",
       {"14 Haziran Tarihi Gümrük Binası'ndaki düğünümüzün fotoğrafları için yazıyoruz", "Elif ve Can"},
       "elif.can@example.com"},
      {"on WhatsApp from another number, names", "whatsapp", "+905441112233",
       {"5 Ekim Pembe Köşk, Şule ile Çağrı'nın düğünü"}, "sule@example.com"},
  };
  for (const Conversation& c : table) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recipients().size();
    nlohmann::ordered_json last;
    std::string first_reply;
    for (const char* m : c.messages) {
      last = say(c.channel, c.sender, m);
      if (first_reply.empty()) first_reply = last["reply"].get<std::string>();
    }
    std::vector<std::string> mailed = recipients();
    mailed.erase(mailed.begin(), mailed.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.code_to) {
      EXPECT_EQ(last["state"], "OTP_PENDING") << last.dump();
      EXPECT_EQ(last["wedding_id"], ids_.at(c.code_to)) << last.dump();
      EXPECT_EQ(std::count(mailed.begin(), mailed.end(), c.code_to), 1);
      for (const auto& to : mailed) EXPECT_TRUE(to == c.code_to || to == c.sender) << to;
      continue;
    }
    EXPECT_TRUE(last["wedding_id"].is_null()) << last.dump();
    EXPECT_NE(last["state"], "OTP_PENDING") << last.dump();
    EXPECT_FALSE(first_reply.empty());
    // Nothing is mailed but the answers to the sender, and the answers neither find nor
    // deny a job, nor say what the jobs that fit share.
    for (const auto& to : mailed) EXPECT_EQ(to, c.channel == std::string("email") ? c.sender : "") << to;
    for (const char* told : {"bulamadım", "buldum", "birden fazla", "Aynı", "gönderildi"})
      EXPECT_EQ(first_reply.find(told), std::string::npos) << told << " in: " << first_reply;
    if (c.twin) {
      const auto twin = say(c.channel, std::string("ikiz.") + c.sender, c.twin);
      EXPECT_EQ(twin["reply"], first_reply) << c.twin;
    }
  }
  // The second question of the same words was not sent again: the studio looks instead.
  const auto again = say("email", "tekrar@example.com", "Çırağan Sarayı 14 Haziran düğünü için yazıyorum");
  EXPECT_EQ(again["state"], "STUDIO_REVIEW") << again.dump();
  EXPECT_EQ(again["reply"], "");
}

}  // namespace
}  // namespace vellano::testing
