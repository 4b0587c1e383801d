// ctest-labels: jobs
// The search of a customer's message by its words: dates as people write them (with and
// without a year), the couple's names wherever they stand and however they are typed, the
// venue's short forms, and the look-alikes between which the lead decides.
#include "wedding/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/clock.h"
#include "turkish/text.h"
#include "wedding/gate.h"
#include "wedding/records.h"

namespace vellano::wedding::search {
namespace {


Wedding job(const std::string& id, const std::string& date, const std::string& venue, const std::string& bride,
            const std::string& groom, std::optional<std::string> hall = std::nullopt) {
  Wedding w;
  w.id = id;
  w.date = date;
  w.venue = venue;
  w.hall = std::move(hall);
  w.bride_name = bride;
  w.groom_name = groom;
  w.email_primary = id + "@example.com";
  return w;
}

std::vector<std::string> ids(const std::vector<WeddingSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.wedding.id);
  return out;
}

TEST(MatchWords, LettersAndDigitsFoldedToWhatAKeyboardWithoutTurkishLettersGives) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"Ayşe'nin", {"ayse", "nin"}},
      {"ÇIRAĞAN Sarayı'nda", {"ciragan", "sarayi", "nda"}},
      {"İrem & Işık, Görkem–Şule Üzüm", {"irem", "isik", "gorkem", "sule", "uzum"}},
      {"14.06.2026 14/06", {"14", "06", "2026", "14", "06"}},
      {"Kâmil ve Hâle’nin", {"kamil", "ve", "hale", "nin"}},
      {"HAZİRAN", {"haziran"}},  // a capital dotted I lower-cased without its combining dot
      {"  ", {}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(turkish::match_words(text), want) << text;
}

TEST(FindMessageDate, DatesAsPeopleWriteThem) {
  using D = MessageDate;
  const std::pair<const char*, std::optional<D>> rows[] = {
      {"14 Haziran", D{14, 6, std::nullopt}},
      {"Merhaba, 14 Haziran'daki Çırağan düğünümüz", D{14, 6, std::nullopt}},
      {"14 haziranda evlendik", D{14, 6, std::nullopt}},
      {"14 HAZİRAN 2026 Çırağan", D{14, 6, 2026}},
      {"14 Haziran 2025'te", D{14, 6, 2025}},
      {"Haziran 14, 2026", D{14, 6, 2026}},
      {"haziranın 14'ü", D{14, 6, std::nullopt}},
      {"14/06 Feriye", D{14, 6, std::nullopt}},
      {"14.06", D{14, 6, std::nullopt}},
      {"14-06 tarihli", D{14, 6, std::nullopt}},
      {"14.06.2026", D{14, 6, 2026}},
      {"14/06/26", D{14, 6, 2026}},
      {"2026-06-14", D{14, 6, 2026}},
      {"7 Eylül", D{7, 9, std::nullopt}},
      {"Haziran 2025 düğünümüz", D{0, 6, 2025}},
      // Not dates: a time, a phone number, "çekim" holding "ekim", a day that is none.
      {"saat 15.30'da", std::nullopt},
      {"0532-123-45-67", std::nullopt},
      {"çekimimiz güzeldi", std::nullopt},
      {"31.02.2026", std::nullopt},
      {"32/06", std::nullopt},
      {"Merhaba", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(find_message_date(text), want) << text;
}

// A size, a duration, a percentage or a time is no day and month, whatever its digits;
// the dates written beside them still are.
TEST(FindMessageDate, SizesDurationsPercentagesAndTimesAreNoDates) {
  using D = MessageDate;
  const std::pair<const char*, std::optional<D>> rows[] = {
      {"dosyalar 2.5 GB", std::nullopt},
      {"dosyalar 2,5 GB", std::nullopt},
      {"2.5GB'lık dosya", std::nullopt},
      {"toplam 10.6 MB", std::nullopt},
      {"arşiv 1.2 TB", std::nullopt},
      {"indirme 1.5 saat sürdü", std::nullopt},
      {"1,5 saatlik video", std::nullopt},
      {"video 3.10 dk", std::nullopt},
      {"12.5 dakika", std::nullopt},
      {"klip 2.15 sn", std::nullopt},
      {"saat 10.05", std::nullopt},
      {"Saat: 10.05'te", std::nullopt},
      {"düğün saati 9.06", std::nullopt},
      {"%20", std::nullopt},
      {"%20 indirim", std::nullopt},
      {"yüzde 20 indirim", std::nullopt},
      {"Haziran %5 indirim", D{0, 6, std::nullopt}},
      {"Haziranda 2,5 GB indirdim", D{0, 6, std::nullopt}},
      // The dates beside them.
      {"14.06", D{14, 6, std::nullopt}},
      {"14/06", D{14, 6, std::nullopt}},
      {"14 Haziran", D{14, 6, std::nullopt}},
      {"14 Haziran'daki", D{14, 6, std::nullopt}},
      {"dosyalar 2.5 GB, düğün 14.06", D{14, 6, std::nullopt}},
      {"14.06 saat 10.05", D{14, 6, std::nullopt}},
      {"14.06 saat 15:00", D{14, 6, std::nullopt}},
      {"14 Haziran saat 10.05'te", D{14, 6, std::nullopt}},
      {"14 Haziran 2026 saat 19.30", D{14, 6, 2026}},
      {"%20 indirim, 14/06 düğünü", D{14, 6, std::nullopt}},
      {"2 saat sürdü, 14.06.2026", D{14, 6, 2026}},
      {"Düğün tarihi ve saati: 14.06.2026 19:00", D{14, 6, 2026}},
      {"14.06.2026 Sn. Ayşe Hanım", D{14, 6, 2026}},
      {"14.06 %20 indirimli paket", D{14, 6, std::nullopt}},
      {"düğün 14/06 %10 indirim", D{14, 6, std::nullopt}},
      {"20% indirim", std::nullopt},
      {"20 % indirim", std::nullopt},
      // A day before "saat" and a time is a day and its hour, not a number of hours.
      {"Kristal Otel Ayşe Ali, Haziran 14 saat 19:00", D{14, 6, std::nullopt}},
      {"haziran 14 saat 19.00", D{14, 6, std::nullopt}},
      {"Haziran 14 saatte 9.30 gibi", D{14, 6, std::nullopt}},
      {"Haziran, 14 saat sürdü", D{0, 6, std::nullopt}},
      {"Haziran, 3 saat 30 dakika sürdü", D{0, 6, std::nullopt}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(find_message_date(text), want) << text;
  // The whole message is read so too: the day, the venue and the names are all there.
  const auto gaps = gate::analyze_search_gaps("Kristal Otel Ayşe Ali, Haziran 14 saat 19:00");
  EXPECT_FALSE(gaps.missing_date);
  EXPECT_EQ(parse_customer_message("Kristal Otel Ayşe Ali, Haziran 14 saat 19:00").date,
            std::optional<std::string>(fmt::format("{}-06-14", support::clock::utc_year())));
  EXPECT_EQ(job_fit(job("k", "2025-06-14", "Kristal Otel", "Ayşe", "Ali"), "Kristal Otel Ayşe Ali, Haziran 14 saat 19:00")
                .date,
            kSameDatePoints);
  // Nor does a job of that day and month take a date's points for them.
  const Wedding may = job("m", "2025-05-02", "Çırağan Sarayı", "Ayşe", "Mehmet");
  const Wedding may10 = job("t", "2026-05-10", "Çırağan Sarayı", "Zeynep", "Emre");
  EXPECT_EQ(job_fit(may, "dosyalar 2.5 GB, indiremedim").date, 0);
  EXPECT_EQ(job_fit(may10, "saat 10.05 gibi yazdım").date, 0);
  EXPECT_EQ(job_fit(may10, "10.05 Çırağan").date, kSameDatePoints);
}

// A name counts as a word of the message, with a Turkish ending or after an apostrophe, in
// any case, with or without the Turkish letters; not inside another name.
TEST(JobFit, NamesAlwaysCountWhereverTheyStand) {
  const Wedding ayse = job("a", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet");
  const Wedding cagri = job("c", "2025-06-14", "Feriye Lokantası", "Şule", "Çağrı");
  const Wedding can = job("n", "2025-06-14", "Hidiv Kasrı", "Ece", "Can");
  struct Row {
    const Wedding* w;
    const char* message;
    bool bride, groom;
  };
  const Row rows[] = {
      {&ayse, "14 Haziran Çırağan Sarayı Ayşe Mehmet", true, true},  // the venue takes nothing from the names
      {&ayse, "Ayşe'nin ve Mehmet'in düğünü", true, true},
      {&ayse, "Ayşe ile Mehmet'in düğünü", true, true},
      {&ayse, "Ayşenin düğünü, Mehmetle birlikte", true, true},
      {&ayse, "AYŞE & MEHMET", true, true},
      {&ayse, "ayse mehmet", true, true},
      {&ayse, "Kayşe ve Mehmetcan", false, false},
      {&cagri, "Cagri ve Sule, Feriye", true, true},
      {&cagri, "ÇAĞRI'yla ŞULE", true, true},
      {&can, "Canan'ın düğünü", false, false},   // "Can" is not «Canan»
      {&can, "Ecem'in düğünü", false, false},    // "Ece" is not «Ecem»
      {&can, "Can'ın ve Ece'nin", true, true},
      {&can, "Canın düğünü", false, true},
      // A name the message gives in the bride's place contradicts the job's bride.
      {&ayse, "gelin Zeynep, damat Mehmet; Ayşe'nin arkadaşıyız", false, true},
      {&ayse, "gelinimiz Ayşe, damadımız Mehmet", true, true},
      {&ayse, "Ayşe; damat Emre, Mehmet değil", true, false},
  };
  for (const auto& r : rows) {
    const JobFit f = job_fit(*r.w, r.message);
    EXPECT_EQ(f.bride > 0, r.bride) << r.message;
    EXPECT_EQ(f.groom > 0, r.groom) << r.message;
  }
}

// A given name with a title right after it («Ali Bey», «Ayşe Hanım'a», «Mehmet Beyin»)
// is someone the customer speaks of, the one who recommended the studio or a guest: it
// is no name of the couple, neither for the job nor against it. The couple's own names,
// written bare or with an ending, still count, also beside such a name.
TEST(JobFit, ANameWithATitleAfterItIsSomeoneElse) {
  const Wedding ayse = job("a", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet");
  const Wedding ali = job("z", "2025-06-14", "Feriye Lokantası", "Zeynep", "Ali");
  struct Row {
    const Wedding* w;
    const char* message;
    bool bride, groom;
  };
  const Row rows[] = {
      {&ali, "sizi Ali Bey önerdi, 14 haziranda evlendik", false, false},
      {&ali, "SİZİ ALİ BEY ÖNERDİ", false, false},
      {&ali, "Ali Bey'in önerisiyle yazıyorum", false, false},
      {&ali, "ali beye sorduk, ali beyden duyduk", false, false},
      {&ali, "Sayın Ali Beyefendi", false, false},
      {&ayse, "Ayşe Hanım tavsiye etti", false, false},
      {&ayse, "ayse hanim tavsiye etti", false, false},
      {&ayse, "Ayşe Hanımın önerisi, Ayşe Hanım'a teşekkürler", false, false},
      {&ayse, "Ayşe Hanımefendi'nin tavsiyesiyle", false, false},
      {&ayse, "Mehmet Beyin önerisiyle yazıyorum", false, false},
      {&ayse, "Mehmet Bey ve Ayşe Hanım sizi önerdi", false, false},
      // The couple's own names still count: alone, joined, with an ending, and beside a
      // name with a title.
      {&ayse, "Ayşe & Mehmet", true, true},
      {&ayse, "Ayşe ile Mehmet", true, true},
      {&ayse, "Ayşenin düğünü", true, false},
      {&ayse, "Ayşe ile Mehmet'in düğünü; bizi Ali Bey yönlendirdi", true, true},
      {&ayse, "Mehmet Bey önerdi; Ayşe ve Mehmet olarak evlendik", true, true},
      {&ali, "Ali ile evlendik, Ali Bey'in oğlu", false, true},
      // Nor does such a name contradict the job: the bride here is the lady's daughter.
      {&ayse, "Ayşe ile Mehmet'in düğünü; gelin Zeynep Hanımın kızı", true, true},
  };
  for (const auto& r : rows) {
    const JobFit f = job_fit(*r.w, r.message);
    EXPECT_EQ(f.bride > 0, r.bride) << r.message;
    EXPECT_EQ(f.groom > 0, r.groom) << r.message;
  }
  // The register's search gives such a message its day and month only: never a firm score.
  const std::vector<Wedding> jobs = {ayse, ali};
  for (const char* message : {"sizi Ali Bey önerdi, 14 haziranda evlendik", "Ayşe Hanım tavsiye etti, 14.06",
                              "Mehmet Beyin önerisiyle yazıyorum, 14 Haziran"}) {
    const auto hits = search_jobs_from_message(jobs, message);
    for (const auto& h : hits) EXPECT_LT(h.score, gate::kWeakestFirmScore) << message << " " << h.wedding.id;
  }
}

// The venue as people type it: the whole, its short form (a word no other venue has and
// no generic word), with suffixes, without Turkish letters; a word sharing a few letters
// is no match.
TEST(SearchByWords, VenuesAsPeopleTypeThem) {
  const std::vector<Wedding> jobs = {
      job("ciragan", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet"),
      job("adile", "2025-06-21", "Adile Sultan Sarayı", "Zeynep", "Emre"),
      job("feriye", "2025-06-28", "Feriye Lokantası", "Elif", "Burak"),
      job("kir", "2025-07-05", "Polonezköy Kır Bahçesi", "Selin", "Onur"),
      job("kir2", "2025-07-12", "Beykoz Kır Bahçesi", "Gizem", "Kerem"),
  };
  struct Row {
    const char* message;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"Çırağan Sarayı", {"ciragan"}},
      {"Çırağan'daki düğün", {"ciragan"}},
      {"ciragan", {"ciragan"}},
      {"Çırağandaki", {"ciragan"}},
      {"Feriye'de", {"feriye"}},
      {"feriye lokantasi", {"feriye"}},
      {"Adile Sultan Sarayı'nda", {"adile"}},
      // "Sarayı" is two venues' word: no short form, a part of each.
      {"Sarayı'nda", {}},
      // Generic words are no short form.
      {"Kır Bahçesi", {}},
      {"Polonezköy", {"kir"}},
      // A few shared letters are no word of the venue.
      {"Çıra", {}},
      {"Ferhat", {}},
  };
  for (const auto& r : rows) {
    // The venue alone scores kVenuePoints for the job it names.
    std::vector<std::string> found;
    for (const auto& h : search_jobs_from_message(jobs, r.message))
      if (h.score >= kVenuePoints) found.push_back(h.wedding.id);
    EXPECT_EQ(found, r.want) << r.message;
  }
}

// Words of a venue's name that a customer writes in their everyday sense (dates,
// qualities, colours, titles, kinds of place) and given names are no sign of the venue:
// the venue counts by a word of its own, or by its whole name written together.
TEST(SearchByWords, EverydayWordsAndNamesAreNoVenue) {
  const std::vector<Wedding> jobs = {
      job("gumruk", "2025-06-14", "Tarihi Gümrük Binası", "Elif", "Can"),
      job("alibey", "2025-06-15", "Ali Bey Köşkü", "Zeynep", "Emre"),
      job("guzel", "2025-06-21", "Güzel Sanatlar Kulübü", "Selin", "Onur"),
      job("beyaz", "2025-06-22", "Beyaz Köşk", "Gizem", "Kerem"),
      job("degirmen", "2025-06-28", "Eski Değirmen Bahçesi", "Merve", "Burak"),
      job("kristal", "2025-07-05", "Kristal Balo Salonu", "Esra", "Murat"),
      job("hanim", "2025-07-06", "Ayşe Hanım Konağı", "Büşra", "Oğuz"),
      job("sapanca", "2025-07-12", "Sapanca Göl Evi", "Derya", "Tolga", "Beyaz"),
  };
  struct Row {
    const char* message;
    std::vector<std::string> want;  // the jobs whose venue (or hall) the message names
  };
  const Row rows[] = {
      {"Merhaba, düğün tarihi neydi", {}},
      {"dugun tarihi degisti", {}},
      {"sizi Ali Bey önerdi", {}},
      {"Ali Bey'in tavsiyesiyle", {}},
      {"güzel fotoğraflar için teşekkürler", {}},
      {"Güzel sanatlar fakültesinden", {}},
      {"beyaz gelinlik", {}},
      {"beyaz gelinliğim ve köşkteki bahçe", {}},  // the words, scattered
      {"eski mesajım", {}},
      {"Ayşe Hanım sizi tavsiye etti", {}},
      {"bahçesi çok güzeldi", {}},
      {"göl kenarı", {}},
      // A word of its own, with or without an ending or the Turkish letters.
      {"Gümrük'teki düğün", {"gumruk"}},
      {"gumrukte", {"gumruk"}},
      {"Tarihi Gümrük Binası", {"gumruk"}},
      {"Değirmen'de", {"degirmen"}},
      {"Kristal'deki düğün", {"kristal"}},
      {"Sapanca", {"sapanca"}},
      // The whole name written together.
      {"Ali Bey Köşkü'ndeki düğün", {"alibey"}},
      {"ali bey koskunde", {"alibey"}},
      {"Güzel Sanatlar Kulübü'nde", {"guzel"}},
      {"Beyaz Köşk'te evlendik", {"beyaz"}},
      {"Ayşe Hanım Konağı'nda", {"hanim"}},
      // A hall named only by such a word counts beside its venue.
      {"Sapanca Beyaz salonu", {"sapanca"}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> found;
    for (const Wedding& w : jobs) {
      const JobFit f = job_fit(w, r.message);
      if (f.venue >= kVenuePoints || f.hall > 0) found.push_back(w.id);
    }
    EXPECT_EQ(found, r.want) << r.message;
    // The register's search gives the same venue points.
    std::vector<std::string> searched;
    for (const auto& h : search_jobs_from_message(jobs, r.message))
      if (h.score >= kVenuePoints) searched.push_back(h.wedding.id);
    std::sort(searched.begin(), searched.end());
    std::vector<std::string> want = r.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(searched, want) << r.message;
  }
  // A name the register's couples have is read as a person too, listed or not.
  const std::vector<Wedding> named = {
      job("kosk", "2025-06-14", "Nermin Köşkü", "Elif", "Can"),
      job("nermin", "2025-06-21", "Feriye Lokantası", "Nermin", "Burak"),
  };
  auto venue_named = [&](const char* message) {
    std::vector<std::string> out;
    for (const auto& h : search_jobs_from_message(named, message))
      if (h.score >= kVenuePoints) out.push_back(h.wedding.id);
    return out;
  };
  EXPECT_EQ(venue_named("sizi Nermin Hanım önerdi"), std::vector<std::string>{});
  EXPECT_EQ(venue_named("Nermin Köşkü'nde evlendik"), std::vector<std::string>{"kosk"});
  // The hall "Beyaz" alone is no sign of the job.
  EXPECT_EQ(job_fit(jobs[7], "beyaz gelinlik").hall, 0);
  EXPECT_EQ(job_fit(jobs[7], "Sapanca'da beyaz salonda").hall, kHallFoundPoints);
}

// A date without a year fits every year's job of that day and month alike; with a year the
// year decides. The lead decides only between real look-alikes.
TEST(SearchByWords, TheYearIsReadOnlyWhenWritten) {
  const std::vector<Wedding> jobs = {
      job("this", "2026-06-14", "Çırağan Sarayı", "Zeynep", "Emre"),
      job("last", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet"),
  };
  const auto no_year = search_jobs_from_message(jobs, "14 Haziran Çırağan");
  ASSERT_EQ(no_year.size(), 2u);
  EXPECT_EQ(no_year[0].score, no_year[1].score);
  // With a name the other couple does not have, the other job is no look-alike.
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14 Haziran Çırağan Ayşe")), std::vector<std::string>{"last"});
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14/06 Çırağan Ayşe")), std::vector<std::string>{"last"});
  // The year written picks its job; the other year's job fits less in every part.
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14.06.2026 Çırağan")), std::vector<std::string>{"this"});
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14 Haziran 2025 Çırağan")), std::vector<std::string>{"last"});
}

// Two jobs of one day at one venue: one name tells them apart; a name both couples share
// does not, and jobs that fit equally stay side by side.
TEST(SearchByWords, ASameVenuePairOfOneDayIsToldApartByAName) {
  const std::vector<Wedding> jobs = {
      job("am", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet", "Kristal"),
      job("ae", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Emre", "Zümrüt"),
  };
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14 Haziran Çırağan, Ayşe ve Mehmet")), std::vector<std::string>{"am"});
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14 Haziran Çırağan, Emre'yle evlendik")),
            std::vector<std::string>{"ae"});
  EXPECT_EQ(ids(search_jobs_from_message(jobs, "14 Haziran Çırağan Zümrüt salonu")), std::vector<std::string>{"ae"});
  const auto alike = search_jobs_from_message(jobs, "14 Haziran Çırağan, Ayşe");
  ASSERT_EQ(alike.size(), 2u);
  EXPECT_LT(alike[0].score - alike[1].score, kClearLeadPoints);
}

// What the search derives from the register (the venues' short forms, the couples'
// names) follows every change of the job list: an edited name or venue, a deleted job, a
// restored one, another order; and searches of two registers on several threads at once
// each get their own register's answer.
TEST(SearchByWords, WhatTheRegisterGivesFollowsItsChanges) {
  std::vector<Wedding> jobs = {
      job("a", "2025-06-14", "Kristal Balo Salonu", "Ayşe", "Mehmet"),
      job("b", "2025-06-21", "Kristal Otel", "Zeynep", "Emre"),
  };
  const std::string text = "14 Haziran Kristal, Elif";
  // "Kristal" is a word of two venues: the short form of neither.
  EXPECT_EQ(search_jobs_from_message(jobs, "14 Haziran Kristal").front().score, kSameDatePoints + kVenuePartPoints);
  // The other venue renamed: "Kristal" now tells the place.
  jobs[1].venue = "Deniz Otel";
  EXPECT_EQ(search_jobs_from_message(jobs, "14 Haziran Kristal").front().score, kSameDatePoints + kVenuePoints);
  // A bride renamed is found by her new name.
  EXPECT_EQ(search_jobs_from_message(jobs, text).front().score, kSameDatePoints + kVenuePoints);
  jobs[0].bride_name = "Elif";
  EXPECT_EQ(job_fit(jobs[0], text).bride, kNamePoints);
  const auto renamed = search_jobs_from_message(jobs, text);
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(renamed.front().wedding.id, "a");
  EXPECT_EQ(renamed.front().score, kSameDatePoints + kVenuePoints + kNamePoints);
  // Deleted, then restored at the other end of the list.
  const Wedding a = jobs[0];
  jobs.erase(jobs.begin());
  EXPECT_TRUE(search_jobs_from_message(jobs, text).empty());
  jobs.push_back(a);
  EXPECT_EQ(ids(search_jobs_from_message(jobs, text)), std::vector<std::string>{"a"});
  // A hall added to the job counts where it is named.
  jobs[1].hall = "Zümrüt";
  EXPECT_EQ(search_jobs_from_message(jobs, "14 Haziran Zümrüt salonu").front().score, kSameDatePoints + kHallFoundPoints);

  const std::vector<Wedding> one = {job("x", "2025-07-05", "Moda Sahil", "Selin", "Kerem")};
  const std::vector<Wedding> other = {job("y", "2025-07-05", "Feriye Lokantası", "Selin", "Kerem"),
                                      job("z", "2025-07-05", "Moda Sahil", "Ece", "Onur")};
  const std::string asked = "5 Temmuz Moda, Selin & Kerem";
  const auto want_one = ids(search_jobs_from_message(one, asked));
  const auto want_other = ids(search_jobs_from_message(other, asked));
  ASSERT_NE(want_one, want_other);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool first = (i + t) % 2 == 0;
        if (ids(search_jobs_from_message(first ? one : other, asked)) != (first ? want_one : want_other)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JobFit, Dominance) {
  const JobFit full{40, 30, 0, 15, 0};
  EXPECT_TRUE(full.dominates(JobFit{40, 30, 0, 0, 0}));
  EXPECT_TRUE(full.dominates(JobFit{35, 30, 0, 15, 0}));
  EXPECT_FALSE(full.dominates(full));
  EXPECT_FALSE(full.dominates(JobFit{40, 30, 0, 0, 15}));  // another name: a real look-alike
}

// The gaps of a text against the job it found: the names count when one of the couple's
// is there (from a sender on record also as the text reads them), the venue when it is
// named for that job (else as the text reads; without names asked only its whole name),
// the date only when its day and month fit, and no other year is written.
TEST(GapsForJob, TheDetailsAreJudgedForTheJobFound) {
  const Wedding w = job("a", "2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet");
  using G = gate::SearchGaps;
  struct Row {
    const char* text;
    const char* preset;
    bool on_record;
    G want;
  };
  const Row rows[] = {
      {"14 Haziran Çırağan Ayşe", "wedding", true, G{false, false, false}},
      {"14 Haziran Çırağan", "wedding", true, G{false, false, true}},
      {"Çırağan Ayşe Mehmet", "wedding", true, G{true, false, false}},
      {"14 Haziran Ayşe Mehmet", "wedding", true, G{false, false, false}},
      {"20 Haziran Çırağan Ayşe", "wedding", true, G{true, false, false}},
      {"14 Haziran 2026 Çırağan Ayşe", "wedding", true, G{true, false, false}},
      {"14 Haziran 2025 Çırağan Ayşe", "wedding", true, G{false, false, false}},
      {"14 Haziran Zeynep", "wedding", true, G{false, false, true}},
      {"14 Haziran Feriye Lokantası Zeynep", "wedding", true, G{false, false, false}},
      // A sender not on record names the couple, whatever else the text holds.
      {"14 Haziran Feriye Lokantası Zeynep", "wedding", false, G{false, false, true}},
      {"14 Haziran Çırağan Sarayı'ndaki düğünün fotoğrafları için yazıyoruz", "wedding", true, G{false, false, false}},
      {"14 Haziran Çırağan Sarayı'ndaki düğünün fotoğrafları için yazıyoruz", "wedding", false, G{false, false, true}},
      {"14 Haziran Çırağan Sarayı'ndaki düğünümüzün fotoğrafları, Ayşe ile Mehmet", "wedding", false,
       G{false, false, false}},
      // Without names asked, the venue's whole name is needed, its short form is none.
      {"14 Haziran Çırağan Sarayı", "architecture", false, G{false, false, true}},
      {"14 Haziran Çırağan", "architecture", true, G{false, true, true}},
      {"14 Haziran Çırağan", "real_estate", false, G{false, true, true}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(gate::gaps_for_job(r.text, w, r.preset, r.on_record), r.want) << r.text << " / " << r.preset << " / "
                                                                            << r.on_record;
  }
}

}  // namespace
}  // namespace vellano::wedding::search
