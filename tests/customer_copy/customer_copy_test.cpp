// ctest-labels: mail delivery
#include "customer_copy/customer_copy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "wedding/records.h"

namespace cc = vellano::customer_copy;
using vellano::wedding::Wedding;
using vellano::wedding::gate::SearchGaps;

namespace {

// Builds a job with just the fields the customer texts read here; the others keep what Wedding's
// own construction gives them. The names stay optional so that a row can tell an absent name
// (nullopt) from a blank one ("  "), and the tests expect both to be treated alike.
Wedding job(std::string date, std::string venue, std::optional<std::string> bride, std::optional<std::string> groom) {
  Wedding w;
  w.date = std::move(date);
  w.venue = std::move(venue);
  w.bride_name = std::move(bride);
  w.groom_name = std::move(groom);
  return w;
}

// The rows fix two rules: blanks around a preset are ignored ("  photo  " is photo), but letter
// case is not, so "Photo" is as unknown as "bilinmeyen". Whatever is unknown or empty falls back
// to wedding.
TEST(CustomerCopy, PresetNormalisation) {
  struct Case {
    std::string raw, preset;
  };
  const std::vector<Case> cases = {
      {"", "wedding"},         {"Photo", "wedding"},          {"bilinmeyen", "wedding"},
      {"  photo  ", "photo"},  {"real_estate", "real_estate"}, {"generic", "generic"},
      {"architecture", "architecture"}, {"video", "video"},
  };
  // The raw text is streamed because several rows expect the same preset, so the expected value
  // alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(cc::customer_copy(c.raw).preset, c.preset) << c.raw;
  // The fallback must reach the wording as well as the preset field: an unknown preset speaks of a
  // wedding, not of a neutral project.
  EXPECT_EQ(cc::customer_copy("Photo").delivery_landing_title(), "Düğün Fotoğraflarınız Hazır");
}

// Wedding joins the couple with " & " and falls back to the venue only when neither name is there.
// The other presets join one client and the venue with " — ". When nothing usable is left, the
// preset's own noun stands in, so a name is never empty in these rows.
TEST(CustomerCopy, DisplayNames) {
  struct Case {
    std::string preset;
    Wedding w;
    std::string name;
  };
  // The order of choice shows in the photo rows. With Ayşe, Can and "Stüdyo" the second name is
  // dropped ("Ayşe — Stüdyo"). With Can and "Moda" the venue wins ("Moda"). Can appears only when
  // there is no venue, as in "Ayşe — Can" or plain "Can". A venue or name of blanks counts as
  // missing.
  const std::vector<Case> cases = {
      {"wedding", job("", " Grand Hotel ", " Ayşe ", "Mehmet"), "Ayşe & Mehmet"},
      {"wedding", job("", "Grand Hotel", "Ayşe", std::nullopt), "Ayşe"},
      {"wedding", job("", "Grand Hotel", "  ", "Mehmet"), "Mehmet"},
      {"wedding", job("", " Grand Hotel ", std::nullopt, std::nullopt), "Grand Hotel"},
      {"wedding", job("", "", std::nullopt, std::nullopt), "Düğün"},
      {"real_estate", job("", "Bağdat Cad. 12", "Ahmet Yılmaz", "Zeynep"), "Ahmet Yılmaz — Bağdat Cad. 12"},
      {"photo", job("", "", "Ayşe", "Can"), "Ayşe — Can"},
      {"photo", job("", "", "Ayşe", std::nullopt), "Ayşe"},
      {"photo", job("", "Moda", std::nullopt, "Can"), "Moda"},
      {"photo", job("", "", std::nullopt, "Can"), "Can"},
      {"generic", job("", "", std::nullopt, std::nullopt), "Proje"},
      {"real_estate", job("", "", std::nullopt, std::nullopt), "İlan"},
      {"real_estate", job("", "  ", std::nullopt, std::nullopt), "İlan"},
      {"photo", job("", "Stüdyo", "Ayşe", "Can"), "Ayşe — Stüdyo"},
      {"video", job("", "Proje X", std::nullopt, "Can"), "Proje X"},
  };
  for (const auto& c : cases) {
    // Preset and expected name are both streamed, since neither identifies a row alone.
    EXPECT_EQ(cc::customer_copy(c.preset).project_display_name(c.w), c.name) << c.preset << " " << c.name;
  }
}

// The subtitle stands under the display name, so it must not say the same thing twice. The count
// line below has a fixed shape for weddings and a shape that depends on the counts for photo.
TEST(CustomerCopy, SubtitlesAndCountLines) {
  const auto wedding = cc::customer_copy("wedding");
  // Both parts are there, so they are joined with " · "; the blanks around the date are dropped.
  EXPECT_EQ(wedding.delivery_page_subtitle(job(" 2026-06-24 ", "Grand Hotel", "Ayşe", "Mehmet")),
            "2026-06-24 · Grand Hotel");
  // Without names the venue already serves as the display name (see DisplayNames), so the subtitle
  // leaves it out and keeps the date alone.
  EXPECT_EQ(wedding.delivery_page_subtitle(job("2026-06-24", "Grand Hotel", std::nullopt, std::nullopt)), "2026-06-24");
  // The same rule without a date leaves nothing at all: an empty string, not a lone separator.
  EXPECT_EQ(wedding.delivery_page_subtitle(job("", "Grand Hotel", std::nullopt, std::nullopt)), "");
  // One name is enough to take the title, which brings the venue back into the subtitle.
  EXPECT_EQ(wedding.delivery_page_subtitle(job("", "Grand Hotel", "Ayşe", std::nullopt)), "Grand Hotel");
  EXPECT_EQ(wedding.delivery_page_subtitle(job("", "", "Ayşe", std::nullopt)), "");

  struct Case {
    std::string preset;
    // Signed, because a row passes -1: a count below zero must read like zero and not be printed.
    std::int64_t photos, videos;
    std::string line;
  };
  // Photo names the two kinds only when both are present: 4 and 2 give "4 fotoğraf · 2 video",
  // while 10 and 0 give "10 dosya" and 0 and 3 give "3 video dosyası". Wedding writes both counts
  // even at zero.
  const std::vector<Case> cases = {
      {"photo", 10, 0, "10 dosya"},       {"photo", 0, 3, "3 video dosyası"},   {"photo", 0, 0, "0 dosya"},
      {"photo", 4, 2, "4 fotoğraf · 2 video"}, {"photo", -1, 2, "2 video dosyası"}, {"wedding", 0, 0, "0 fotoğraf · 0 video"},
      {"wedding", 10, 0, "10 fotoğraf · 0 video"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cc::customer_copy(c.preset).delivery_media_stats_line(c.photos, c.videos), c.line) << c.preset;
  }
}

// Whole sentences are compared instead of fragments, because Turkish endings change with the noun:
// a text assembled from a preset's words can hold the right noun and still be wrong grammar.
TEST(CustomerCopy, PresetTexts) {
  struct Case {
    // The rows fill these members by position and all are strings, so two swapped texts still
    // compile and show up only as failed comparisons. A new member needs its text at the same
    // place in every row.
    std::string preset, title, subject, not_found, project_not_found, info_not_found, date_bullet, hint;
  };
  const std::vector<Case> cases = {
      {"wedding", "Düğün Fotoğraflarınız Hazır", "A - Düğün Fotoğraflarınız Hazır",
       "Merhaba! Düğün kaydınızı bulamadım. Lütfen düğün tarihini ve mekan bilgisini birlikte yazar mısınız?\n\n"
       "Örnek: \"24 haziran 2026 Grand Hotel\"",
       "Sistemde size ait düğün bulunamadı.", "Düğün bilgisi bulunamadı.", "Düğün tarihiniz (gün, ay, yıl)",
       "Sistemde size ait düğün bulunamadı. Lütfen önce düğün tarihinizi yazın."},
      {"real_estate", "İlan Dosyalarınız Hazır", "A - İlan Dosyalarınız Hazır",
       "Merhaba! İlan kaydınızı bulamadım. Lütfen ilan tarihini ve adres / ilan bilgisini birlikte yazar mısınız?\n\n"
       "Örnek: \"10 Haziran 2026 Bağdat Caddesi No:12 Daire 5\"",
       "Sistemde size ait ilan bulunamadı.", "İlan bilgisi bulunamadı.", "İlan tarihi (gün, ay, yıl)",
       "Sistemde size ait ilan bulunamadı. Lütfen önce ilan tarihinizi yazın."},
      {"photo", "Çekim Dosyalarınız Hazır", "A - Çekim Dosyalarınız Hazır",
       "Merhaba! Çekim kaydınızı bulamadım. Lütfen çekim tarihini ve çekim / lokasyon bilgisini birlikte yazar "
       "mısınız?\n\nÖrnek: \"15 Mart 2026 Stüdyo Çekimi Ayşe Yılmaz\"",
       "Sistemde size ait çekim bulunamadı.", "Çekim bilgisi bulunamadı.", "Çekim tarihi (gün, ay, yıl)",
       "Sistemde size ait çekim bulunamadı. Lütfen önce çekim tarihinizi yazın."},
      {"video", "Proje Dosyalarınız Hazır", "A - Proje Dosyalarınız Hazır",
       "Merhaba! Proje kaydınızı bulamadım. Lütfen proje tarihini ve proje adı bilgisini birlikte yazar mısınız?\n\n"
       "Örnek: \"1 Mayıs 2026 Kurumsal Tanıtım ABC Ltd.\"",
       "Sistemde size ait proje bulunamadı.", "Proje bilgisi bulunamadı.", "Proje tarihi (gün, ay, yıl)",
       "Sistemde size ait proje bulunamadı. Lütfen önce proje tarihinizi yazın."},
  };
  // No row label is streamed; the expected texts differ from row to row, so a failure shows its
  // preset by itself.
  for (const auto& c : cases) {
    const auto copy = cc::customer_copy(c.preset);
    EXPECT_EQ(copy.delivery_landing_title(), c.title);
    // The subject is the given name, " - " and the landing title, so a changed title must be
    // changed in both columns.
    EXPECT_EQ(copy.delivery_email_subject("A"), c.subject);
    EXPECT_EQ(copy.not_found_message(), c.not_found);
    EXPECT_EQ(copy.project_not_found_error(), c.project_not_found);
    EXPECT_EQ(copy.project_info_not_found_error(), c.info_not_found);
    EXPECT_EQ(copy.search_date_field_bullet(), c.date_bullet);
    EXPECT_EQ(copy.search_hint_after_not_found(), c.hint);
  }
  // "ilan" has a plain "i", no combining dot.
  const std::string hint = cc::customer_copy("real_estate").verify_phone_hint();
  EXPECT_EQ(hint, "İlan kaydınızdaki telefon numarasını girin; numaranız hiçbir yere kaydedilmez.");
  // Full Unicode lower-casing turns "İ" into "i" followed by U+0307, whose UTF-8 bytes are CC 87.
  // On screen that looks almost like "i", so this check names the cause where the comparison above
  // would only show two similar strings.
  EXPECT_EQ(hint.find("\xCC\x87"), std::string::npos);
  // Photo speaks of files and wedding of photographs, the same split as in their count lines.
  EXPECT_EQ(cc::customer_copy("photo").delivery_landing_download_label(), "Dosyaları İndir (ZIP)");
  EXPECT_EQ(cc::customer_copy("wedding").delivery_landing_download_label(), "Fotoğrafları İndir (ZIP)");
  EXPECT_EQ(cc::customer_copy("wedding").search_client_field_bullet(), "Gelin adı ve Damat adı adı soyadı");
  EXPECT_EQ(cc::customer_copy("photo").search_client_field_bullet(), "Müşteri adı");
  EXPECT_EQ(cc::customer_copy("wedding").search_location_field_bullet(), "Düğün mekanı adı");
  EXPECT_EQ(cc::customer_copy("architecture").search_location_field_bullet(), "Proje / lokasyon");
}

TEST(CustomerCopy, OwnerPhraseContactAndSignatures) {
  // The owner phrase is the preset's own Turkish, never the business noun with an ending
  // glued on ("fotoğrafçısınızın", "İşletmenızın").
  struct OwnerCase {
    // The preset key, its noun as used inside a sentence, and the possessive phrase that starts
    // the next sentence, which is why the noun is in lower case and the phrase has a capital.
    const char* preset;
    const char* noun;
    const char* owner;
  };
  // Video, architecture and generic share the noun "proje", so only the owner phrase tells their
  // messages apart.
  const OwnerCase owners[] = {
      {"wedding", "düğün", "Düğün fotoğrafçınızın"},
      {"photo", "çekim", "Fotoğraf stüdyonuzun"},
      {"video", "proje", "Video prodüksiyon stüdyonuzun"},
      {"architecture", "proje", "Mimari görselleştirme stüdyonuzun"},
      {"real_estate", "ilan", "Emlak medya işletmenizin"},
      {"generic", "proje", "İşletmenizin"},
  };
  for (const auto& o : owners) {
    EXPECT_EQ(cc::customer_copy(o.preset).no_records_message(),
              fmt::format("Merhaba! Henüz sistemde kayıtlı {} bulunmuyor. {} arşiv klasörünü sisteme bağlaması "
                          "gerekiyor.",
                          o.noun, o.owner))
        << o.preset;
  }
  // The copy is a value with open labels, so changing one here leaves the later
  // customer_copy("photo") calls with their own wording.
  cc::CustomerCopy blank = cc::customer_copy("photo");
  blank.labels.owner_phrase = " ";
  // A phrase of blanks counts as none and gives way to the general "Stüdyonuzun". The space in
  // front of the searched text makes sure that it starts a new word after the first sentence.
  EXPECT_NE(blank.no_records_message().find(" Stüdyonuzun arşiv klasörünü"), std::string::npos);
  // A blank studio name is replaced by the preset's own description of the business, so the
  // sentence never has a gap where the name belongs.
  EXPECT_EQ(cc::customer_copy("photo").missing_customer_contact_message("  "),
            "Kaydınızda geçerli bir e-posta tanımlı değil. Lütfen fotoğraf stüdyosu ile iletişime geçerek e-posta "
            "adresinizin sisteme işlenmesini isteyin.");
  // A real name is trimmed here because it stands in the middle of a sentence. The signatures
  // further down keep their blanks.
  EXPECT_EQ(cc::customer_copy("photo").missing_customer_contact_message(" Işık Foto "),
            "Kaydınızda geçerli bir e-posta tanımlı değil. Lütfen Işık Foto ile iletişime geçerek e-posta "
            "adresinizin sisteme işlenmesini isteyin.");
  const auto copy = cc::customer_copy("wedding");
  // Without a link the whole paragraph about the verification page is gone, and a signature of
  // blanks adds no line, so the mail ends with "Vellano" straight after the code's lifetime.
  EXPECT_EQ(copy.otp_email_body("123456", std::nullopt, " "),
            "Merhaba,\n\nDosyalarınızı güvenle almak için doğrulama kodunuz:\n\n  123456\n\nKod 5 dakika "
            "geçerlidir.\n\nVellano");
  // With a link the page paragraph appears, and the studio gets a line above "Vellano". Blanks
  // decide only whether there is a signature; the text itself is printed as given, " Stüdyo " with
  // both spaces.
  EXPECT_EQ(copy.otp_email_body("123456", std::string("https://l"), " Stüdyo "),
            "Merhaba,\n\nDosyalarınızı güvenle almak için doğrulama kodunuz:\n\n  123456\n\nKod 5 dakika "
            "geçerlidir.\n\nDoğrulama sayfası:\nhttps://l\n\nBu sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı "
            "telefon numaranızı girin.\n\n Stüdyo \nVellano");
  // Unlike in the code mail, the product name is only a substitute here: it signs when there is no
  // studio name.
  EXPECT_EQ(copy.studio_delivery_link_reminder("https://l", ""),
            "Merhaba,\n\nDosyalarınız hazır. Aşağıdaki güvenli indirme sayfasını kullanın:\n\nhttps://l\n\nVellano");
  // A studio name takes the place of "Vellano" instead of standing above it, again with its blanks
  // kept.
  EXPECT_EQ(copy.studio_delivery_link_reminder("https://l", " Foto "),
            "Merhaba,\n\nDosyalarınız hazır. Aşağıdaki güvenli indirme sayfasını kullanın:\n\nhttps://l\n\n Foto ");
  // The link's host brings in the NOT paragraph about the English warning page, placed before the
  // closing. With an empty studio name the body still ends with the newline after "İyi günler,".
  EXPECT_EQ(copy.delivery_email_body("A & B", 3, 1, "https://ab12.ngrok-free.app/indir?t=x", ""),
            "Merhaba,\n\nA & B düğününüze ait fotoğraf ve videolarınız hazır.\n\n3 fotoğraf, 1 video\n\nİndirme "
            "sayfanız (size özel bağlantı):\nhttps://ab12.ngrok-free.app/indir?t=x\n\nNOT: İngilizce bir güvenlik "
            "ekranı çıkarsa «Visit Site» / «Siteyi ziyaret et» deyin.\n\nİyi günler,\n");
  // The same call with another host: everything but the NOT paragraph must stay the same, blank
  // lines included.
  EXPECT_EQ(copy.delivery_email_body("A & B", 3, 1, "https://l", ""),
            "Merhaba,\n\nA & B düğününüze ait fotoğraf ve videolarınız hazır.\n\n3 fotoğraf, 1 video\n\nİndirme "
            "sayfanız (size özel bağlantı):\nhttps://l\n\nİyi günler,\n");
  // The note goes by the link's host only: every link carries "ngrok-skip-browser-warning".
  for (const auto& [link, noted] : std::vector<std::pair<std::string, bool>>{
           {"https://X.NGROK.io/indir?t=1", true},
           {"https://a.trycloudflare.com/indir?t=1&ngrok-skip-browser-warning=1", false},
           {"http://bore.pub:4321/indir?t=1", false},
           {"https://studio.example/ngrok/indir", false}}) {
    // "Visit Site" occurs only in the note, so finding it shows whether the note was added. The
    // rows expect the host to match in capitals too, and "ngrok" in the query or in the path to
    // count for nothing.
    EXPECT_EQ(copy.delivery_email_body("A", 1, 0, link, "").find("Visit Site") != std::string::npos, noted) << link;
  }
  // The job is named as in DisplayNames ("Ahmet — Bağdat"), followed by the preset's noun with its
  // ending, and the message tells which address the code went to.
  EXPECT_EQ(cc::customer_copy("real_estate").otp_sent_message(job("", "Bağdat", "Ahmet", std::nullopt), "a@b.c"),
            "Merhaba! Ahmet — Bağdat ilan kaydınızı buldum.\n\nGüvenlik için a@b.c adresine doğrulama kodu "
            "gönderildi.");
  // The archive link comes before the gallery link. Both arguments are plain strings, so swapping
  // them would compile and send the customer to the wrong page under each heading.
  EXPECT_EQ(copy.delivery_complete_message(job("", "", "A", "B"), 2, 1, "https://z", "https://g"),
            "Doğrulama tamamlandı!\n\nA & B düğününüze ait 2 fotoğraf ve 1 video hazır.\n\nTüm dosyalar "
            "(ZIP):\nhttps://z\n\nGaleri (önizleme + seçerek indir):\nhttps://g");
  EXPECT_EQ(copy.otp_pending_customer_nudge("whatsapp", "https://v"),
            "Merhaba,\n\nDosyalarınız için kısa bir doğrulama gerekiyor.\n\nDoğrulama sayfası:\nhttps://v\n\nBu "
            "sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin. Kod, kayıtlı e-posta "
            "adresine gelen «Vellano — dosya teslimi doğrulama kodu» e-postasındadır.");
  // The nudge names the code mail by the subject it really has.
  EXPECT_NE(copy.otp_pending_customer_nudge("email", "https://v").find("«Vellano — dosya teslimi doğrulama kodu»"),
            std::string::npos);
  // The code mail says who asked, and that the files need the code.
  const std::string asked = copy.otp_email_body("123456", std::nullopt, "", cc::CodeRequester{"whatsapp", "+90555\r\n1"});
  // The sender's number is given with a line break inside, "+90555\r\n1", and must come out as
  // "+905551" on one line; otherwise text from the sender could begin a line of its own in the
  // mail. The channel key "whatsapp" is written out as the name people know.
  EXPECT_NE(asked.find("Bu kod WhatsApp üzerinden +905551 numarasından istendi. Bu kod olmadan dosyalarınızı kimse "
                       "alamaz; isteği siz yapmadıysanız bu e-postayı yok sayabilirsiniz."),
            std::string::npos)
      << asked;
}

// The three SearchGaps flags stand, in order, for the date, the venue and the client, as the
// bullets in the rows below show. The last argument says that the candidate jobs share one date.
TEST(CustomerCopy, Clarifications) {
  const auto wedding = cc::customer_copy("wedding");
  // The same text is expected in the wedding row with shared date and venue of the look-alike test
  // below, so a change of wording has to be made in both places.
  const std::string same_date =
      "Aynı tarihte birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
      "bulabilmem için salonu ya da alanı ve gelin ile damadın adını yazar mısınız?";
  // Nothing missing and no shared date: the question claims nothing shared.
  EXPECT_EQ(wedding.targeted_clarification_message(SearchGaps{}, true, false),
            "Yazdıklarınızla kaydınızı kesin olarak eşleştiremedim.\n\nHangisi olduğunu bulabilmem için tarihi (gün, "
            "ay, yıl), mekânı ve gelin ile damadın adını yazar mısınız?");
  // Already implied by the comparison above, but kept as a rule of its own: it still holds the
  // message to it when the expected text is reworded.
  EXPECT_EQ(wedding.targeted_clarification_message(SearchGaps{}, true, false).find("Aynı tarihte"), std::string::npos);
  // A shared date wins over the gaps: all three are set, yet the customer gets the question that
  // tells jobs of one date apart and no bullet list.
  EXPECT_EQ(wedding.targeted_clarification_message(SearchGaps{true, true, true}, true, true), same_date);
  // Only what is missing is listed. The client flag is off, so there are two bullets, and the
  // example still shows a complete answer.
  EXPECT_EQ(wedding.targeted_clarification_message(SearchGaps{true, true, false}, true, false),
            "Kaydınızı netleştirmek için şu bilgiyi paylaşır mısınız?\n\n\u2022 Düğün tarihiniz (gün, ay, yıl)\n\u2022 "
            "Düğün mekanı adı\n\nÖrnek: \"24 Haziran 2026, Grand Hotel A Salonu, Ayşe Kaya & Mehmet Demir\"");
  // Photo adds its optional detail below the client bullet, and the example changes with the
  // preset.
  EXPECT_EQ(cc::customer_copy("photo").targeted_clarification_message(SearchGaps{false, false, true}, true, false),
            "Kaydınızı netleştirmek için şu bilgiyi paylaşır mısınız?\n\n\u2022 Müşteri adı\n\u2022 Detay (varsa)\n\n"
            "Örnek: \"15 Mart 2026, Portre Çekimi, Ayşe Yılmaz\"");
}

// The question reads right with every preset's words, with and without the detail.
TEST(CustomerCopy, TheQuestionBetweenJobsOfOneDateForEveryPreset) {
  // The flag says whether the question should ask for the finer detail, such as a hall, a floor or
  // a flat.
  struct Row {
    const char* preset;
    bool detail;
    const char* want;
  };
  // The detail replaces the place instead of joining it: wedding goes from "mekânı" to "salonu ya
  // da alanı", real_estate from "adresi ya da ilanı" to "detayı (daire, kat vb.)". The client part
  // stays the same either way. The last row checks that an unknown preset asks in wedding's words.
  const Row rows[] = {
      {"wedding", false, "mekânı ve gelin ile damadın adını"},
      {"wedding", true, "salonu ya da alanı ve gelin ile damadın adını"},
      {"photo", false, "çekimi ya da lokasyonu ve müşteri adını"},
      {"photo", true, "detayı ve müşteri adını"},
      {"video", false, "proje adını ve müşteri adını"},
      {"video", true, "detayı ve müşteri adını"},
      {"architecture", false, "projeyi ya da lokasyonu ve müşteri adını"},
      {"architecture", true, "detayı (kat, blok vb.) ve müşteri adını"},
      {"real_estate", false, "adresi ya da ilanı ve müşteri adını"},
      {"real_estate", true, "detayı (daire, kat vb.) ve müşteri adını"},
      {"generic", false, "projeyi ya da lokasyonu ve müşteri adını"},
      {"generic", true, "detayı ve müşteri adını"},
      {"bilinmeyen", false, "mekânı ve gelin ile damadın adını"},
  };
  for (const auto& r : rows) {
    // Each item already carries the object ending that "yazar mısınız" needs, so it fits the
    // sentence unchanged.
    EXPECT_EQ(cc::customer_copy(r.preset).disambiguation_hint(r.detail),
              fmt::format("Hangisi olduğunu bulabilmem için {} yazar mısınız?", r.want))
        << r.preset << " " << r.detail;
  }
}

// Jobs that still fit alike: the question says what they share ("Aynı tarihte" only for a
// shared date) and asks for what tells them apart, in every preset's words.
TEST(CustomerCopy, TheQuestionBetweenLookAlikesSaysWhatTheyShareForEveryPreset) {
  using L = cc::LookAlike;
  // Filled by position: whole date, day and month, venue, month. The flags build on each other, so
  // a shared date also sets day-and-month and month. The text must therefore follow the narrowest
  // match: testing the month first would turn the date rows into "Aynı ayda".
  const L date_venue{true, true, true, true}, date{true, true, false, true}, day_month{false, true, false, true},
      day_month_venue{false, true, true, true}, venue{false, false, true, false}, month{false, false, false, true},
      nothing{};
  struct Row {
    const char* preset;
    L alike;
    const char* want;
  };
  // What the jobs share is not asked again. With day, month and venue shared, the wedding question
  // wants only the year and the names; with the venue alone, the full date and the names. When
  // date and venue are both shared, it asks for the hall or area within the venue. Each preset
  // names the shared place in its own form, such as "Aynı adreste" or "Aynı proje adıyla".
  const Row rows[] = {
      {"wedding", date_venue,
       "Aynı tarihte birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem "
       "için salonu ya da alanı ve gelin ile damadın adını yazar mısınız?"},
      {"wedding", date,
       "Aynı tarihte birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem "
       "için mekânı ve gelin ile damadın adını yazar mısınız?"},
      {"wedding", day_month,
       "Aynı gün ve ayda, farklı yıllarda birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi "
       "olduğunu bulabilmem için yılı, mekânı ve gelin ile damadın adını yazar mısınız?"},
      {"wedding", day_month_venue,
       "Aynı gün ve ayda, farklı yıllarda birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi "
       "olduğunu bulabilmem için yılı ve gelin ile damadın adını yazar mısınız?"},
      {"wedding", venue,
       "Aynı mekânda birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem "
       "için tam tarihi (gün, ay, yıl) ve gelin ile damadın adını yazar mısınız?"},
      {"wedding", month,
       "Aynı ayda birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem için "
       "tam tarihi (gün, ay, yıl), mekânı ve gelin ile damadın adını yazar mısınız?"},
      {"wedding", nothing,
       "Yazdıklarınıza uyan birden fazla düğün var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
       "bulabilmem için tarihi (gün, ay, yıl), mekânı ve gelin ile damadın adını yazar mısınız?"},
      {"photo", venue,
       "Aynı lokasyonda birden fazla çekim var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
       "bulabilmem için tam tarihi (gün, ay, yıl) ve müşteri adını yazar mısınız?"},
      {"photo", day_month,
       "Aynı gün ve ayda, farklı yıllarda birden fazla çekim var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi "
       "olduğunu bulabilmem için yılı, çekimi ya da lokasyonu ve müşteri adını yazar mısınız?"},
      {"video", venue,
       "Aynı proje adıyla birden fazla proje var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
       "bulabilmem için tam tarihi (gün, ay, yıl) ve müşteri adını yazar mısınız?"},
      {"video", month,
       "Aynı ayda birden fazla proje var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem için "
       "tam tarihi (gün, ay, yıl), proje adını ve müşteri adını yazar mısınız?"},
      {"architecture", venue,
       "Aynı lokasyonda birden fazla proje var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
       "bulabilmem için tam tarihi (gün, ay, yıl) ve müşteri adını yazar mısınız?"},
      {"architecture", date,
       "Aynı tarihte birden fazla proje var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem "
       "için projeyi ya da lokasyonu ve müşteri adını yazar mısınız?"},
      {"real_estate", venue,
       "Aynı adreste birden fazla ilan var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu bulabilmem "
       "için tam tarihi (gün, ay, yıl) ve müşteri adını yazar mısınız?"},
      {"real_estate", nothing,
       "Yazdıklarınıza uyan birden fazla ilan var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
       "bulabilmem için tarihi (gün, ay, yıl), adresi ya da ilanı ve müşteri adını yazar mısınız?"},
      {"generic", venue,
       "Aynı lokasyonda birden fazla proje var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi olduğunu "
       "bulabilmem için tam tarihi (gün, ay, yıl) ve müşteri adını yazar mısınız?"},
      {"generic", day_month_venue,
       "Aynı gün ve ayda, farklı yıllarda birden fazla proje var; hangisi sizin olduğunu ayırt edemiyorum.\n\nHangisi "
       "olduğunu bulabilmem için yılı ve müşteri adını yazar mısınız?"},
  };
  for (const auto& r : rows) {
    const std::string text = cc::customer_copy(r.preset).lookalike_question(r.alike);
    EXPECT_EQ(text, r.want) << r.preset;
    // Checked in both directions: the phrase has to be there for a shared date and must be absent
    // in all other rows, where it would tell the customer something untrue.
    EXPECT_EQ(text.find("Aynı tarihte") != std::string::npos, r.alike.same_date) << r.preset;
  }
  // The studio-review text names no job and asks nothing.
  for (const char* preset : {"wedding", "photo", "video", "architecture", "real_estate", "generic"}) {
    const std::string review = cc::customer_copy(preset).studio_review_message();
    // The search is case-sensitive, so the word has to stand inside a sentence; "Ekibimiz" at the
    // start of one would not be found.
    EXPECT_NE(review.find("ekibimiz"), std::string::npos) << preset;
    EXPECT_EQ(review.find('?'), std::string::npos) << preset;
  }
}

TEST(CustomerCopy, TheClarificationQuestionJoinsItsItemsInTurkish) {
  // Items are lower-cased by Turkish rules: in "İLANI" the dotted capital becomes "i" and the
  // plain one "ı", giving "ilanı". The last two are joined with "ve" and earlier ones with a
  // comma; a single item stands alone.
  const std::pair<std::vector<std::string_view>, const char*> rows[] = {
      {{"Mekânı"}, "mekânı"},
      {{"mekânı", "İLANI"}, "mekânı ve ilanı"},
      {{"tarihi", "mekânı", "gelin ile damadın adını"}, "tarihi, mekânı ve gelin ile damadın adını"},
  };
  for (const auto& [items, want] : rows) {
    EXPECT_EQ(cc::clarification_question(items),
              fmt::format("Hangisi olduğunu bulabilmem için {} yazar mısınız?", want));
  }
}

// The name comes from the job's data and is placed inside markup, so its special characters must
// arrive as entities, while the <strong> and <br/> of the text itself stay as tags.
TEST(CustomerCopy, HtmlBodyEscapesTheName) {
  const std::string html =
      cc::customer_copy("photo").delivery_ready_body_html("<script>alert(1)</script> & \"x\"", 5, 2);
  EXPECT_EQ(html,
            "<strong>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;</strong> çekim kaydınıza ait<br/>5 "
            "fotoğraf · 2 video hazır.");
  // The usual "&" between a couple's names is escaped too, and zero counts are still written out.
  EXPECT_EQ(cc::customer_copy("wedding").delivery_ready_body_html("A & B", 0, 0),
            "<strong>A &amp; B</strong> düğününüze ait<br/>0 fotoğraf · 0 video hazır.");
}

// Only the first letter changes, and by Turkish rules: "i" gives "İ" and "ı" gives "I". The result
// can be longer than the input, as "ß" becomes "SS". A digit in front ends the matter: "5 dosya"
// does not become "5 Dosya".
TEST(CustomerCopy, Capitalize) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"işletme", "İşletme"}, {"ılık", "Ilık"}, {"çekim", "Çekim"}, {"abc def", "Abc def"},
      {"Zaten", "Zaten"}, {"ßa", "SSa"}, {"1a", "1a"}, {"proje dosyası", "Proje dosyası"}, {"5 dosya", "5 dosya"},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::capitalize(c.in), c.out) << c.in;
}

// Two questions are put to the same text: does it use the preset's own words, and does it ask
// about a delivery. In these rows a preset hit always comes with a delivery hit, but not the
// reverse: "Albüm ne zaman" is about a delivery without naming a shoot.
TEST(CustomerCopy, KeywordTests) {
  struct Case {
    std::string text, preset;
    bool preset_hit, delivery_hit;
  };
  // Endings do not prevent a match ("Projeler" hits generic), and capitals outside ASCII are
  // lowered ("DÜĞÜN"). "İLAN" misses for the reason noted at "GELİN": its lower-case form holds a
  // combining dot that the plain keyword lacks. "hazır" alone is not enough, as the "Projeler" row
  // under wedding shows.
  const std::vector<Case> cases = {
      {"DÜĞÜN FOTOĞRAFLARIM", "wedding", true, true},
      {"GELİN VE DAMAT", "wedding", true, true},  // "DAMAT" matches; "GELİN" lower-cases with a combining dot
      {"GELİN", "wedding", false, false},
      {"İLAN", "real_estate", false, false},
      {"ilan fotoğrafları", "real_estate", true, true},
      {"Projeler hazır mı", "generic", true, true},
      {"Projeler hazır mı", "wedding", false, false},
      {"Albüm ne zaman", "photo", false, true},
      {"Videoları indirebilir miyim", "video", false, true},
      {"Merhaba, nasılsınız", "photo", false, false},
      {"KURGU bitti mi", "video", true, true},
  };
  for (const auto& c : cases) {
    // Only the text is streamed. "Projeler hazır mı" stands in two rows, but their expected values
    // are opposite, so a failure still points to one of them.
    EXPECT_EQ(cc::text_has_preset_intent_keywords(c.text, c.preset), c.preset_hit) << c.text;
    EXPECT_EQ(cc::text_has_customer_delivery_intent(c.text, c.preset), c.delivery_hit) << c.text;
  }
}

// What a proved customer reads while the link cannot be issued, and what a sender reads
// whose job holds no contact yet: where the link will go, and never the job or an address.
TEST(CustomerCopy, TheLinkFollowsAndTheStudioWritesBack) {
  // Whether the link goes to the address on record, which channel gets it as well, and the words
  // expected for that destination.
  struct Row {
    bool to_record;
    const char* also;
    const char* where;
  };
  // Mail as the extra channel adds nothing once the link goes to the recorded address, so "" and
  // "email" read the same there. WhatsApp is a second destination and is joined with "ve".
  const std::vector<Row> rows = {
      {false, "email", "e-posta ile"},
      {false, "whatsapp", "WhatsApp'tan"},
      {true, "", "kayıtlı e-posta adresinize"},
      {true, "email", "kayıtlı e-posta adresinize"},
      {true, "whatsapp", "kayıtlı e-posta adresinize ve WhatsApp'tan"},
  };
  // The expected texts do not depend on the preset, so no preset's noun may slip into either
  // message.
  for (const char* preset : {"wedding", "photo", "video", "architecture", "real_estate", "generic"}) {
    const auto copy = cc::customer_copy(preset);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(preset) + " " + r.also);
      EXPECT_EQ(copy.link_follows_message(r.to_record, r.also),
                std::string("Kodunuz doğrulandı. İndirme bağlantınızı şu an hazırlayamıyoruz; hazır olur olmaz ") +
                    r.where + " göndereceğiz. Yeniden kod girmenize veya bize tekrar yazmanıza gerek yok.");
    }
    // The studio name is trimmed because it opens a sentence and is followed by more words.
    EXPECT_EQ(copy.details_to_confirm_message(" Işık Stüdyo "),
              "Mesajınızı aldık, teşekkürler. Işık Stüdyo bilgilerinizi doğrulayıp size dönüş yapacak; bu arada "
              "tekrar yazmanıza gerek yok.");
    // Without a studio name "Ekibimiz" becomes the subject, so the sentence stays complete.
    EXPECT_EQ(copy.details_to_confirm_message(""),
              "Mesajınızı aldık, teşekkürler. Ekibimiz bilgilerinizi doğrulayıp size dönüş yapacak; bu arada tekrar "
              "yazmanıza gerek yok.");
  }
}

}  // namespace
