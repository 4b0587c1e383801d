// Job search from a customer's message against the plain job listing on the same data.
//
// Builds 1,000 and 10,000 jobs in a temporary database (Turkish venues, halls and names,
// many jobs sharing a date) and prints the median time of search_weddings_from_message for
// a short message the first search finds, for a 20 KB e-mail (greeting, the details, a
// signature and the quoted earlier mails) and for one that falls through to the free-text
// fallback, beside the median time of wedding::repository::list_weddings, as ratios. A
// 256 KB mail of distinct words is searched the way the engine searches a message (the
// part the search reads, wedding::search::searched_part) and compared with the short
// message's search in the same run; the parse of the whole 256 KB is timed beside it.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace {

namespace fs = std::filesystem;
using namespace vellano;

// Keeps the measured calls from being optimised away.
volatile size_t g_sink = 0;

constexpr std::array kVenues{
    "Grand Otel",        "Çırağan Sarayı",   "Kır Bahçesi",      "Sait Halim Paşa Yalısı",
    "Feriye Lokantası",  "Esma Sultan",      "Hilton Bomonti",   "Swissôtel Bosphorus",
    "Divan Otel",        "Polonezköy Kır Evi", "Kuruçeşme Davet", "Boğaziçi Balo Salonu",
    "Ağva Orman Evi",    "Bebek Sahil Villa", "Marmara Palace",  "Lütfi Kırdar Kongre",
    "Adile Sultan Kasrı", "Moda Deniz Kulübü", "Kalamış Garden",  "Beykoz Korusu",
};
constexpr std::array kHalls{"Kristal", "Zümrüt", "İnci", "Safir", "Lale", "Yakut", "Mercan", "Gül Bahçesi"};
constexpr std::array kBrides{"Ayşe", "Elif", "Zeynep", "Şeyma", "Büşra", "İrem", "Gökçe", "Özge", "Merve", "Çağla",
                             "Derya", "Ece", "Nazlı", "Buket", "Sıla"};
constexpr std::array kGrooms{"Mehmet", "Ahmet", "Mustafa", "Emre", "Burak", "Oğuz", "Çağrı", "Serkan", "İlker",
                             "Umut", "Tolga", "Barış", "Kerem", "Gökhan", "Onur"};

// One message per path through the search.
constexpr const char* kFoundFirst = "15 Haziran 2025 Grand Otel Ayşe Mehmet";
constexpr const char* kFreeText = "Nazlı ve Tolga fotoğrafları";

// A customer's reply as a mail client sends it: a greeting, the details, a signature, then
// the earlier mails quoted below it, one level deeper each, up to about 20 KB.
std::string long_mail() {
  const std::string reply =
      "Merhaba,\n\n"
      "Geçen hafta telefonda konuştuğumuz gibi düğün fotoğraflarımızı ve videomuzu bekliyoruz. "
      "Düğünümüz 15 Haziran 2025 tarihinde Grand Otel'in Kristal salonunda yapıldı; gelin Ayşe, "
      "damat Mehmet. Albüm için seçtiğimiz kareleri de ayrıca iletmek istiyoruz, uygun olduğunuzda "
      "indirme bağlantısını bu adrese gönderebilir misiniz? Dış çekimde Moda sahilinde çekilen "
      "kareler de bizim için çok önemli.\n\n"
      "Şimdiden çok teşekkür ederiz, emeğinize sağlık.\n\n"
      "Saygılarımızla,\nAyşe Yılmaz\nTel: +90 532 123 45 67\n"
      "Bu e-posta ve ekleri yalnızca alıcısına yöneliktir; yanlışlıkla size ulaştıysa lütfen "
      "göndericiye bildirip siliniz.\n";
  const std::string earlier =
      "Sayın Ayşe Hanım,\n"
      "Çekim planınızı aldık. Hazırlık çekimi öğleden sonra saat 14.00'te evde başlayacak, "
      "ardından Moda sahilinde dış çekim yapılacak, akşam 19.30'da Grand Otel'de tören ve yemek. "
      "Drone çekimi için otelden izin alınması gerekiyor; sözleşmenin ikinci sayfasını imzalayıp "
      "bize geri göndermeniz yeterli. Teslim süresi albüm seçimi dahil altı ile sekiz hafta arasıdır. "
      "Kapora ödemeniz hesabımıza ulaşmıştır, teşekkür ederiz.\n"
      "İyi çalışmalar dileriz,\nStüdyo ekibi\n";
  std::string mail = reply;
  std::string quoted = earlier;
  for (int level = 1; mail.size() < 20000; ++level) {
    mail += fmt::format("\n{} tarihinde Stüdyo şunu yazdı:\n", fmt::format("{} Mayıs 2025 Pzt 10:{:02}", level, level));
    std::string prefix(static_cast<size_t>(std::min(level, 6)), '>');
    size_t from = 0;
    while (from < quoted.size()) {
      const size_t end = quoted.find('\n', from);
      const size_t stop = end == std::string::npos ? quoted.size() : end;
      mail += prefix + " " + quoted.substr(from, stop - from) + "\n";
      from = stop + 1;
    }
    quoted = level % 2 == 0 ? earlier : reply;
  }
  return mail.substr(0, std::max<size_t>(20000, mail.rfind('\n', 20480)));
}

// A mail of about 256 KB of distinct words ("100000 100001 ..."), the date at its top.
std::string distinct_words_mail() {
  std::string mail = "15 Haziran 2025 Grand Otel Ayşe Mehmet\n";
  for (int n = 100000; mail.size() < 256 * 1024; ++n) mail += fmt::format("{} ", n);
  return mail;
}

void fill(db::Connection& conn, int count) {
  std::mt19937 rng(20250615);
  auto pick = [&](const auto& list) { return std::string(list[rng() % list.size()]); };
  // About 200 distinct dates over two seasons, so many jobs share each date.
  std::vector<std::string> dates;
  for (int year : {2024, 2025}) {
    for (int month = 5; month <= 10; ++month) {
      for (int day = 1; day <= 28; day += 2) dates.push_back(fmt::format("{}-{:02}-{:02}", year, month, day));
    }
  }
  db::Transaction tx(conn);
  auto st = conn.prepare(
      "INSERT INTO weddings (id, date, venue, hall, bride_name, groom_name, email_primary, phone_primary, "
      "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?9)");
  for (int i = 0; i < count; ++i) {
    const std::string bride = pick(kBrides);
    const std::string groom = pick(kGrooms);
    std::optional<std::string> hall;
    if (rng() % 2 == 0) hall = pick(kHalls);
    st.bind_all(fmt::format("job-{:05}", i), dates[rng() % dates.size()], pick(kVenues), hall, bride, groom,
                fmt::format("musteri{}@ornek.com.tr", i), fmt::format("+90555{:07}", i),
                std::string("2025-01-01T00:00:00+00:00"));
    st.run();
    st.reset();
  }
  tx.commit();
}

template <typename Fn>
double median_ms(int runs, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void run(const fs::path& dir, int count, int runs) {
  db::Database database((dir / fmt::format("jobs-{}.db", count)).string());
  db::Connection& conn = database.conn();
  fill(conn, count);

  // The second message must miss the first search and be found by the free-text match.
  const auto parsed = wedding::search::parse_customer_message(kFreeText);
  const bool falls_through =
      wedding::search::search_weddings(conn, parsed.date_raw, parsed.venue, parsed.names).empty() &&
      !wedding::search::search_weddings_from_message(conn, kFreeText).empty();
  const bool first_finds = !wedding::search::search_weddings_from_message(conn, kFoundFirst).empty();
  const std::string mail = long_mail();
  const bool mail_finds = !wedding::search::search_weddings_from_message(conn, mail).empty();

  size_t sink = 0;
  const double list = median_ms(runs, [&] { sink += wedding::repository::list_weddings(conn, std::nullopt).size(); });
  const double first =
      median_ms(runs, [&] { sink += wedding::search::search_weddings_from_message(conn, kFoundFirst).size(); });
  const double long_message =
      median_ms(runs, [&] { sink += wedding::search::search_weddings_from_message(conn, mail).size(); });
  const double fallback =
      median_ms(runs, [&] { sink += wedding::search::search_weddings_from_message(conn, kFreeText).size(); });
  const std::string big = distinct_words_mail();
  const std::string_view big_searched = wedding::search::searched_part(big);
  const bool big_finds = !wedding::search::search_weddings_from_message(conn, big_searched).empty();
  const double big_search =
      median_ms(runs, [&] { sink += wedding::search::search_weddings_from_message(conn, big_searched).size(); });
  const double big_parse = median_ms(std::max(3, runs / 4), [&] {
    sink += wedding::search::parse_customer_message(big).venue.value_or("").size();
  });

  fmt::print("{:>6} jobs  list_weddings {:8.2f} ms\n", count, list);
  fmt::print("{:>6} jobs  search, found by first search {:8.2f} ms  ({:.2f} x listing){}\n", count, first,
             first / list, first_finds ? "" : "  [message found nothing]");
  fmt::print("{:>6} jobs  search, {:5.1f} KB e-mail           {:8.2f} ms  ({:.2f} x listing){}\n", count,
             static_cast<double>(mail.size()) / 1000.0, long_message, long_message / list,
             mail_finds ? "" : "  [message found nothing]");
  fmt::print("{:>6} jobs  search, free-text fallback    {:8.2f} ms  ({:.2f} x listing){}\n", count, fallback,
             fallback / list, falls_through ? "" : "  [message did not take the fallback path]");
  fmt::print("{:>6} jobs  search, {:5.0f} KB distinct words  {:8.2f} ms  ({:.2f} x short search){}\n", count,
             static_cast<double>(big.size()) / 1024.0, big_search, big_search / first,
             big_finds ? "" : "  [message found nothing]");
  fmt::print("{:>6} jobs  parse of the whole {:3.0f} KB mail  {:8.2f} ms\n", count,
             static_cast<double>(big.size()) / 1024.0, big_parse);
  g_sink = sink;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vellano-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  fmt::print("median of repeated runs; the listing reads every job with its file figures once\n");
  try {
    run(dir, 1000, 31);
    run(dir, 10000, 11);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_job_search: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
