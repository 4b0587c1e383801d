/*
 * Builds the Turkish sentences customers read from a fixed table of words per preset and the
 * values passed in by the caller. customer_copy() normalises the preset and puts that preset's
 * labels into a CustomerCopy; the methods fill their sentences from those labels and return to the
 * table through texts_of(preset) for phrases the struct does not carry, such as examples and
 * accusative forms. Where a wedding needs its own wording, is_wedding() picks it and the other
 * presets share a sentence built around the job noun. The clarification texts build on one
 * another: lookalike_question may hand over to targeted_clarification_message, and the questions
 * end in clarification_question. The keyword tests at the end use separate word lists and build no
 * text. The tables are constant and calls share no changing state, so no order of calls is needed.
 */
#include "customer_copy/customer_copy.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "turkish/text.h"
#include "wedding/records.h"

namespace vellano::customer_copy {

namespace {

// Signs the code e-mail, under the studio's name or alone, and stands in for a blank studio name
// in the link reminder.
constexpr std::string_view kProduct = "Vellano";
constexpr std::string_view kDash = " \u2014 ";
constexpr std::string_view kDot = " \u00b7 ";
// What a clarification asks for when it asks for the date, in the accusative.
constexpr std::string_view kDateAcc = "tarihi (gün, ay, yıl)";
// Asked for when the jobs share a venue or a month: a rough date would not separate them, so the
// wording insists on the exact one.
constexpr std::string_view kExactDateAcc = "tam tarihi (gün, ay, yıl)";
// Enough when the day and month already agree and only the year differs.
constexpr std::string_view kYearAcc = "yılı";

// One preset's row of words. The accusative and locative forms are stored ready-made because
// Turkish endings change with the word ("detay" gives "detayı", "proje adı" gives "proje adını"),
// so they are not derived from the labels. The members are views, so a row must point at text that
// lives as long as the program, as the literals below do.
struct PresetTexts {
  std::string_view preset;
  std::string_view location, client, second_contact, detail, media;
  std::string_view short_example, full_example;
  // The labels as the object of "… yazar mısınız?", in lower case: the location, the
  // customer's name (for a wedding the couple's), the detail.
  std::string_view location_acc, names_acc, detail_acc;
  // "Aynı …" for jobs at one place, in the locative of the preset's place word.
  std::string_view same_place;
};

// The values are matched to the fields of PresetTexts by position and have one type, so two
// swapped texts still compile and simply appear in the wrong sentence. The wedding row must stay
// first: texts_of falls back to element 0.
constexpr std::array<PresetTexts, 6> kTexts{{
    {"wedding", "Mekan", "Gelin adı", "Damat adı", "Salon / alan", "fotoğraf ve videolarınız",
     "24 haziran 2026 Grand Hotel", "24 Haziran 2026, Grand Hotel A Salonu, Ayşe Kaya & Mehmet Demir", "mekânı",
     "gelin ile damadın adını", "salonu ya da alanı", "Aynı mekânda"},
    {"photo", "Çekim / lokasyon", "Müşteri adı", "İkinci iletişim", "Detay", "fotoğraflarınız",
     "15 Mart 2026 Stüdyo Çekimi Ayşe Yılmaz", "15 Mart 2026, Portre Çekimi, Ayşe Yılmaz", "çekimi ya da lokasyonu",
     "müşteri adını", "detayı", "Aynı lokasyonda"},
    {"video", "Proje adı", "Müşteri adı", "İkinci iletişim", "Detay", "video dosyalarınız",
     "1 Mayıs 2026 Kurumsal Tanıtım ABC Ltd.", "1 Mayıs 2026, Kurumsal Tanıtım, ABC Ltd.", "proje adını",
     "müşteri adını", "detayı", "Aynı proje adıyla"},
    {"architecture", "Proje / lokasyon", "Müşteri adı", "İkinci iletişim", "Detay (kat, blok vb.)",
     "proje dosyalarınız", "1 Mayıs 2026 Yunus Market", "1 Mayıs 2026, Yunus Market, ABC İnşaat",
     "projeyi ya da lokasyonu", "müşteri adını", "detayı (kat, blok vb.)", "Aynı lokasyonda"},
    {"real_estate", "Adres / ilan", "Müşteri adı", "İkinci iletişim", "Detay (daire, kat vb.)", "ilan medyalarınız",
     "10 Haziran 2026 Bağdat Caddesi No:12 Daire 5", "10 Haziran 2026, Bağdat Cad. No:12, Ahmet Yılmaz",
     "adresi ya da ilanı", "müşteri adını", "detayı (daire, kat vb.)", "Aynı adreste"},
    {"generic", "Proje / lokasyon", "Müşteri adı", "İkinci iletişim", "Detay", "dosyalarınız",
     "1 Mayıs 2026 Proje Adı Müşteri Adı", "1 Mayıs 2026, Proje Adı, Müşteri Adı", "projeyi ya da lokasyonu",
     "müşteri adını", "detayı", "Aynı lokasyonda"},
}};

// Finds the row by exact match, so the preset should already be normalised, as
// CustomerCopy::preset is. The reference points into the constant table and stays valid; an
// unmatched preset gets the wedding row instead of an error.
const PresetTexts& texts_of(std::string_view preset) {
  for (const auto& t : kTexts) {
    if (t.preset == preset) return t;
  }
  // Relies on the wedding row being the first one in kTexts.
  return kTexts[0];
}

// The words that hint at a job of one preset. They must be written in lower case, because only the
// customer's text is lower-cased before the search.
struct Keywords {
  std::string_view preset;
  std::vector<std::string_view> words;
};

// Built on the first call and only read afterwards; the language makes that first initialisation
// thread-safe. Many words appear both with Turkish letters and in plain ASCII, since customers
// type either. The ASCII form also catches capitals: plain Unicode rules turn "SATILIK" into
// "satilik", not "satılık". The architecture and generic lists are equal but separate, so a word
// meant for both has to be added twice.
const std::vector<Keywords>& preset_keywords() {
  static const std::vector<Keywords> k = {
      {"wedding", {"düğün", "dugun", "gelin", "damat", "nikah", "düğünüm", "dugunum"}},
      {"photo", {"stüdyo", "studyo", "portre", "çekim", "cekim"}},
      {"video", {"prodüksiyon", "produksiyon", "kurgu", "montaj", "klip"}},
      {"real_estate", {"ilan", "emlak", "adres", "daire", "konut", "satılık", "satilik"}},
      {"architecture", {"render", "mimari", "proje", "görselleştirme", "gorsellestirme", "3d", "villa", "cephe"}},
      {"generic", {"render", "mimari", "proje", "görselleştirme", "gorsellestirme", "3d", "villa", "cephe"}},
  };
  return k;
}

// Words that count for any preset, in addition to its own list. They follow the same rule: lower
// case, with an ASCII spelling beside the Turkish one where the two differ.
constexpr std::array<std::string_view, 10> kDeliveryWords = {
    "fotoğraf", "fotograf", "fotolar", "video", "albüm", "album", "teslim", "indir", "çekim", "cekim"};

std::string trimmed(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }
// A missing value becomes the empty text, so the callers treat absent and blank names alike. With
// this overload present, a plain std::string argument would convert equally well to either
// parameter and be ambiguous; that is why callers wrap such fields in std::string_view first.
std::string trimmed(const std::optional<std::string>& s) { return s ? trimmed(std::string_view(*s)) : std::string(); }


// Substring search, so a word is also found with endings attached: "düğün" matches inside
// "düğünümüz". An empty word in the list would match any text.
bool contains_any(const std::string& haystack, const std::vector<std::string_view>& words) {
  for (auto w : words) {
    if (haystack.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Goes through the input once and writes to a separate string, so the "&" of an entity it has just
// produced is not escaped again. An entity already in the input is treated as text: "&lt;" becomes
// "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CustomerCopy::job_noun() const { return turkish::lowercase(labels.singular); }

// Decodes one whole UTF-8 character, since the first letter may take several bytes ("ç" takes
// two), and leaves the bytes after it untouched. The two Turkish i letters are handled by hand
// because the root locale used for the others would turn "i" into "I" without the dot.
std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  int32_t i = 0;
  UChar32 c = 0;
  // Moves i past the first character and sets c to its code point, or to a negative value when the
  // bytes are not valid UTF-8. The text is not empty here, which the macro needs.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  const std::string_view rest = text.substr(static_cast<std::size_t>(i));
  if (c < 0) return std::string(text);  // an invalid first byte stays as it is
  std::string first;
  if (c == U'i') {
    first = "\u0130";
  } else if (c == U'\u0131') {
    first = "I";
  } else {
    icu::UnicodeString u(c);
    // Full case mapping can yield more than one character ("ß" becomes "SS"), so the result is
    // collected as a string rather than a single code point.
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(first);
  }
  return first + std::string(rest);
}

// The struct owns its copy of the preset name, while the label views point into the constant
// table, so a CustomerCopy can be copied and returned freely. The initialisers follow the order of
// the struct's fields.
CustomerCopy customer_copy(std::string_view preset) {
  const std::string_view p = branding::normalize_preset(preset);
  const PresetTexts& t = texts_of(p);
  return CustomerCopy{std::string(p), branding::preset_labels(p), t.location, t.client, t.second_contact, t.detail,
                      t.media};
}

namespace {

// Keeps the label's own capitals after the first letter, unlike capitalize(job_noun()), which
// lower-cases the whole noun first.
std::string singular_cap(const CustomerCopy& c) { return capitalize(c.labels.singular); }

}  // namespace

// The parts are trimmed first, so a field of spaces counts as not given. For other presets
// bride_name holds the customer and groom_name the second contact, and the venue outranks the
// second contact: with "Ayşe", "Ali" and "Stüdyo" the result is "Ayşe — Stüdyo" and "Ali" is left
// out. The result is plain text; HTML callers must escape it.
std::string CustomerCopy::project_display_name(const wedding::Wedding& job) const {
  const std::string venue = trimmed(std::string_view(job.venue));
  const std::string bride = trimmed(job.bride_name);
  const std::string groom = trimmed(job.groom_name);
  if (is_wedding()) {
    if (!bride.empty() && !groom.empty()) return bride + " & " + groom;
    if (!bride.empty()) return bride;
    if (!groom.empty()) return groom;
    if (!venue.empty()) return venue;
  } else {
    if (!bride.empty() && !venue.empty()) return bride + std::string(kDash) + venue;
    if (!bride.empty() && !groom.empty()) return bride + std::string(kDash) + groom;
    if (!bride.empty()) return bride;
    if (!venue.empty()) return venue;
    if (!groom.empty()) return groom;
  }
  return std::string(labels.singular);
}

std::string CustomerCopy::delivery_page_subtitle(const wedding::Wedding& job) const {
  const std::string date = trimmed(std::string_view(job.date));
  const std::string venue = trimmed(std::string_view(job.venue));
  // When no name is given the display name falls back to the venue, and repeating it here would
  // show it twice. A wedding with only the venue "Grand Hotel" and a date therefore gets just the
  // date as its subtitle.
  const bool show_venue = !venue.empty() && venue != project_display_name(job);
  if (!date.empty()) return show_venue ? date + std::string(kDot) + venue : date;
  return show_venue ? venue : std::string();
}

// For other presets the video count is tested first, so 0 photos and 0 videos give "0 dosya". With
// both counts above zero they fall through to the wedding form: 12 and 3 give "12 fotoğraf · 3
// video". Negative counts are not clamped, so a wedding prints them as they are.
std::string CustomerCopy::delivery_media_stats_line(std::int64_t photos, std::int64_t videos) const {
  if (!is_wedding()) {
    if (videos <= 0) return fmt::format("{} dosya", photos);
    if (photos <= 0) return fmt::format("{} video dosyası", videos);
  }
  return fmt::format("{} fotoğraf · {} video", photos, videos);
}

std::string CustomerCopy::delivery_landing_title() const {
  if (is_wedding()) return "Düğün Fotoğraflarınız Hazır";
  return fmt::format("{} Dosyalarınız Hazır", singular_cap(*this));
}

std::string CustomerCopy::delivery_landing_download_label() const {
  return is_wedding() ? "Fotoğrafları İndir (ZIP)" : "Dosyaları İndir (ZIP)";
}

std::string CustomerCopy::delivery_ready_body_html(std::string_view display_name, std::int64_t photos,
                                                   std::int64_t videos) const {
  // The name is the one free text in this fragment; the statistics come from numbers and the noun
  // from the preset's labels. Any further free text added here needs the same escaping.
  const std::string name = html_escape(display_name);
  const std::string stats = delivery_media_stats_line(photos, videos);
  if (is_wedding()) return fmt::format("<strong>{}</strong> düğününüze ait<br/>{} hazır.", name, stats);
  return fmt::format("<strong>{}</strong> {} kaydınıza ait<br/>{} hazır.", name, job_noun(), stats);
}

std::string CustomerCopy::verify_phone_hint() const {
  // The code alone is the proof: the number typed beside it decides nothing and is stored
  // nowhere.
  if (is_wedding()) return "Düğün kaydınızdaki telefon numarasını girin; numaranız hiçbir yere kaydedilmez.";
  return fmt::format("{} kaydınızdaki telefon numarasını girin; numaranız hiçbir yere kaydedilmez.",
                     capitalize(job_noun()));
}

std::string CustomerCopy::delivery_email_subject(std::string_view display_name) const {
  if (is_wedding()) return fmt::format("{} - Düğün Fotoğraflarınız Hazır", display_name);
  return fmt::format("{} - {} Dosyalarınız Hazır", display_name, singular_cap(*this));
}

namespace {

// Only ngrok's free addresses put an English warning page in front of the customer's
// link; the note about it would only puzzle everyone else.
bool link_has_ngrok_warning(std::string_view link) {
  const auto scheme = link.find("://");
  std::string_view host = scheme == std::string_view::npos ? link : link.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("ngrok") != std::string::npos;
}

}  // namespace

// The part after the greeting is the same for each preset and is formatted first. It prints both
// counts directly instead of using delivery_media_stats_line, so a zero shows as "0 video". The
// link and signature are inserted as given.
std::string CustomerCopy::delivery_email_body(std::string_view display_name, std::int64_t photos,
                                              std::int64_t videos, std::string_view link,
                                              std::string_view signature) const {
  constexpr std::string_view kNgrokNote =
      "\n\nNOT: İngilizce bir güvenlik ekranı çıkarsa «Visit Site» / «Siteyi ziyaret et» deyin.";
  const std::string tail =
      fmt::format("\n\n{} fotoğraf, {} video\n\nİndirme sayfanız (size özel bağlantı):\n{}{}\n\nİyi günler,\n{}",
                  photos, videos, link, link_has_ngrok_warning(link) ? kNgrokNote : std::string_view(), signature);
  if (is_wedding()) return fmt::format("Merhaba,\n\n{} düğününüze ait fotoğraf ve videolarınız hazır.", display_name) + tail;
  return fmt::format("Merhaba,\n\n{} {} kaydınıza ait dosyalarınız hazır.", display_name, job_noun()) + tail;
}

std::string CustomerCopy::otp_email_body(std::string_view code, const std::optional<std::string>& verify_link,
                                         std::string_view studio_name,
                                         const std::optional<CodeRequester>& requester) const {
  // The five minutes here and the six digits mentioned further down are fixed wording, not taken
  // from the code passed in. They must be changed together with the code's real lifetime and
  // length.
  std::string out = fmt::format(
      "Merhaba,\n\nDosyalarınızı güvenle almak için doğrulama kodunuz:\n\n  {}\n\nKod 5 dakika geçerlidir.", code);
  // Without a requester the mail names nobody and also leaves out the notes about a replaced code
  // and an unexpected request.
  if (requester) {
    // Control characters of an outside sender never shape the mail.
    std::string who;
    // Works byte by byte: dropping values below 0x20 and 0x7f removes line breaks that could fake
    // extra lines in the mail. The cast matters where char is signed, because the bytes of a
    // letter such as "ş" would otherwise be negative and be dropped too.
    for (char c : requester->sender)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) who += c;
    who = trimmed(std::string_view(who));
    // The page cases come first because a request from the verification page still carries the
    // channel of its conversation; testing the channel alone would claim the code was asked for in
    // the chat. From the page with some other channel, the sentence leaves the sender out.
    if (requester->from_page && requester->channel == "whatsapp")
      out += fmt::format(
          "\n\nBu kod, WhatsApp üzerinden {} numarasıyla başlayan görüşmenin doğrulama sayfasından istendi "
          "(girilen kodun süresi dolmuştu).",
          who);
    else if (requester->from_page && requester->channel == "email")
      out += fmt::format(
          "\n\nBu kod, e-posta ile {} adresiyle başlayan görüşmenin doğrulama sayfasından istendi (girilen kodun "
          "süresi dolmuştu).",
          who);
    else if (requester->from_page)
      out += "\n\nBu kod doğrulama sayfasından istendi (girilen kodun süresi dolmuştu).";
    else if (requester->channel == "whatsapp")
      out += fmt::format("\n\nBu kod WhatsApp üzerinden {} numarasından istendi.", who);
    else if (requester->channel == "email")
      out += fmt::format("\n\nBu kod e-posta ile {} adresinden istendi.", who);
    else
      out += fmt::format("\n\nBu kod {} kanalından {} tarafından istendi.", trimmed(std::string_view(requester->channel)), who);
    // Follows the sentence on who asked, within the same paragraph, hence the leading space
    // instead of a line break.
    if (requester->replaces_earlier) out += " Daha önce gönderilen kod artık geçerli değildir.";
    out += " Bu kod olmadan dosyalarınızı kimse alamaz; isteği siz yapmadıysanız bu e-postayı yok sayabilirsiniz.";
  }
  if (verify_link) {
    out += fmt::format(
        "\n\nDoğrulama sayfası:\n{}\n\nBu sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin.",
        *verify_link);
  }
  // Trimming only decides whether there is a name to sign with; the name itself is printed as
  // passed.
  if (!turkish::trim_unicode_space(studio_name).empty()) {
    out += fmt::format("\n\n{}\n{}", studio_name, kProduct);
  } else {
    out += fmt::format("\n\n{}", kProduct);
  }
  return out;
}

std::string CustomerCopy::delivery_complete_message(const wedding::Wedding& job, std::int64_t photos,
                                                    std::int64_t videos, std::string_view link,
                                                    std::string_view gallery_link) const {
  constexpr std::string_view kTail =
      " {} fotoğraf ve {} video hazır.\n\nTüm dosyalar (ZIP):\n{}\n\nGaleri (önizleme + seçerek indir):\n{}";
  // fmt::runtime switches off the compile-time check of the format, so the four placeholders in
  // kTail must be kept in step with the four arguments by hand; a placeholder without an argument
  // would throw at run time. The tail begins with a space because it continues the sentence that
  // ends in "ait".
  const std::string tail = fmt::format(fmt::runtime(kTail), photos, videos, link, gallery_link);
  const std::string name = project_display_name(job);
  if (is_wedding()) return fmt::format("Doğrulama tamamlandı!\n\n{} düğününüze ait", name) + tail;
  return fmt::format("Doğrulama tamamlandı!\n\n{} kaydınıza ait", name) + tail;
}

// Splits at the last "@", so an earlier one counts as part of the local part. Counting whole
// characters keeps the cut from falling inside a multi-byte letter.
std::string partly_hidden_address(std::string_view email) {
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos) return "***";
  const std::string_view local = email.substr(0, at);
  // Whole UTF-8 characters: count the bytes that start one.
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. "şule" has five bytes but
  // counts as 4.
  for (unsigned char c : local) chars += (c & 0xC0) != 0x80;
  // At least one character of a two-letter local part stays hidden; a single letter is shown,
  // followed by the stars.
  const std::size_t keep = chars < 3 ? 1 : 2;
  std::size_t end = 0, seen = 0;
  while (end < local.size()) {
    // Stops at the first byte of the character after the last one kept; seen grows only on such
    // starting bytes. For "şule" with keep 2, "ş" and "u" pass, "l" stops the loop at end 3, and
    // the result starts "şu***".
    if ((static_cast<unsigned char>(local[end]) & 0xC0) != 0x80 && seen++ == keep) break;
    ++end;
  }
  // With no starting byte the loop never stops early and end covers the whole local part, so
  // malformed bytes would be shown in full; the test for zero characters prevents that.
  return std::string(local.substr(0, chars == 0 ? 0 : end)) + "***" + std::string(email.substr(at));
}

// The address is printed exactly as passed. A caller that wants the shortened form has to pass the
// result of partly_hidden_address.
std::string CustomerCopy::otp_sent_message(const wedding::Wedding& job, std::string_view email) const {
  const std::string name = project_display_name(job);
  if (is_wedding()) {
    return fmt::format("Merhaba! {} düğününüzü buldum.\n\nGüvenlik için {} adresine doğrulama kodu gönderildi.", name,
                       email);
  }
  return fmt::format("Merhaba! {} {} kaydınızı buldum.\n\nGüvenlik için {} adresine doğrulama kodu gönderildi.", name,
                     job_noun(), email);
}

// Both texts name the subject of the code e-mail so the customer can find it in the inbox. The
// placeholders are positional and the two sentences order them differently: subject then link for
// e-mail, link then subject otherwise.
std::string CustomerCopy::otp_pending_customer_nudge(std::string_view channel, std::string_view link) const {
  if (channel == "email") {
    return fmt::format(
        "Merhaba,\n\n«{}» başlıklı e-postadaki bağlantıyı açın; 6 haneli kodu ve telefon numaranızı "
        "oraya girin. Bu e-posta zincirine kod yazmanız gerekmez.\n\nBağlantı:\n{}\n\nGelen kutusu ve spam klasörünü "
        "kontrol edin.",
        kCodeMailSubject, link);
  }
  return fmt::format(
      "Merhaba,\n\nDosyalarınız için kısa bir doğrulama gerekiyor.\n\nDoğrulama sayfası:\n{}\n\nBu sayfada e-postanıza "
      "gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin. Kod, kayıtlı e-posta adresine gelen «{}» "
      "e-postasındadır.",
      link, kCodeMailSubject);
}

std::string CustomerCopy::studio_delivery_link_reminder(std::string_view link, std::string_view studio_name) const {
  // Only the blank test trims; a name that is not blank is printed as given.
  const std::string_view signer = turkish::trim_unicode_space(studio_name).empty() ? kProduct : studio_name;
  return fmt::format(
      "Merhaba,\n\nDosyalarınız hazır. Aşağıdaki güvenli indirme sayfasını kullanın:\n\n{}\n\n{}", link, signer);
}

std::string CustomerCopy::missing_customer_contact_message(std::string_view studio_name) const {
  std::string who = trimmed(studio_name);
  // The fallback has to fit before "ile iletişime geçerek", so it is the preset's bare noun for
  // the business, without an ending.
  if (who.empty()) who = std::string(labels.business_noun);
  return fmt::format(
      "Kaydınızda geçerli bir e-posta tanımlı değil. Lütfen {} ile iletişime geçerek e-posta adresinizin sisteme "
      "işlenmesini isteyin.",
      who);
}

std::string CustomerCopy::details_to_confirm_message(std::string_view studio_name) const {
  std::string who = trimmed(studio_name);
  // Here the name is the subject of the sentence, so the fallback is "Ekibimiz" rather than the
  // business noun used in missing_customer_contact_message.
  if (who.empty()) who = "Ekibimiz";
  return fmt::format(
      "Mesajınızı aldık, teşekkürler. {} bilgilerinizi doğrulayıp size dönüş yapacak; bu arada tekrar yazmanıza gerek "
      "yok.",
      who);
}

// The `where` text must already carry its Turkish ending, since "göndereceğiz" follows it
// directly. With to_record and "whatsapp" it reads "kayıtlı e-posta adresinize ve WhatsApp'tan".
std::string CustomerCopy::link_follows_message(bool to_record, std::string_view also_by) const {
  auto by = [](std::string_view channel) -> std::string {
    if (channel == "whatsapp") return "WhatsApp'tan";
    if (channel == "email") return "e-posta ile";
    return "";
  };
  std::string where;
  if (to_record) {
    where = "kayıtlı e-posta adresinize";
    // Only WhatsApp is added: "email" would name e-mail a second time beside the address on
    // record.
    if (also_by == "whatsapp") where += " ve WhatsApp'tan";
  } else {
    where = by(also_by);
    // An empty or unknown channel would leave a gap in the sentence, so the address on record is
    // named even though to_record is false.
    if (where.empty()) where = "kayıtlı e-posta adresinize";
  }
  return fmt::format(
      "Kodunuz doğrulandı. İndirme bağlantınızı şu an hazırlayamıyoruz; hazır olur olmaz {} göndereceğiz. Yeniden "
      "kod girmenize veya bize tekrar yazmanıza gerek yok.",
      where);
}

// Uses the plain location label, not the accusative, because "bilgisini" after it carries the
// ending: "Mekan" gives "mekan bilgisini".
std::string CustomerCopy::not_found_message() const {
  return fmt::format(
      "Merhaba! {} kaydınızı bulamadım. Lütfen {} tarihini ve {} bilgisini birlikte yazar mısınız?\n\nÖrnek: \"{}\"",
      singular_cap(*this), job_noun(), turkish::lowercase(location_label), texts_of(preset).short_example);
}

std::string CustomerCopy::no_records_message() const {
  // The preset's whole phrase: the possessive changes the business noun's own ending
  // ("fotoğrafçısı" → "fotoğrafçınızın"), so no ending is appended to the noun.
  std::string owner = trimmed(labels.owner_phrase);
  if (owner.empty()) owner = "Stüdyonuzun";
  return fmt::format(
      "Merhaba! Henüz sistemde kayıtlı {} bulunmuyor. {} arşiv klasörünü sisteme bağlaması gerekiyor.", job_noun(),
      owner);
}

std::string CustomerCopy::targeted_clarification_message(const wedding::gate::SearchGaps& gaps, bool ask_for_detail,
                                                         bool same_date) const {
  // Tested before the gaps, which are ignored in this case: when several jobs share the date, the
  // useful question is what tells them apart, not what was left out.
  if (same_date) {
    return fmt::format("Aynı tarihte birden fazla {} var; hangisi sizin olduğunu ayırt edemiyorum.\n\n{}",
                       job_noun(), disambiguation_hint(ask_for_detail));
  }
  // Nothing is known to be missing, so a bullet list would be empty apart from the optional
  // detail. The date, place and names are asked for again, and ask_for_detail has no effect here.
  if (!gaps.any()) {
    const PresetTexts& t = texts_of(preset);
    return fmt::format("Yazdıklarınızla kaydınızı kesin olarak eşleştiremedim.\n\n{}",
                       clarification_question({kDateAcc, t.location_acc, t.names_acc}));
  }
  std::vector<std::string> bullets;
  if (gaps.missing_date) bullets.push_back(search_date_field_bullet());
  if (gaps.missing_venue) bullets.push_back(search_location_field_bullet());
  if (gaps.missing_names) bullets.push_back(search_client_field_bullet());
  // The detail is asked for only once the venue is known, as it is a place within it. With the
  // date and names missing and ask_for_detail set, the list holds the date, the names and the
  // detail marked "(varsa)".
  if (ask_for_detail && !gaps.missing_venue) bullets.push_back(fmt::format("{} (varsa)", detail_label));
  std::string list;
  for (const auto& b : bullets) {
    if (!list.empty()) list += "\n";
    list += "\u2022 " + b;
  }
  return fmt::format("Kaydınızı netleştirmek için şu bilgiyi paylaşır mısınız?\n\n{}\n\nÖrnek: \"{}\"", list,
                     texts_of(preset).full_example);
}

// Goes from the strongest shared fact to the weakest and names only the first that holds, so the
// order of the tests decides the wording. What the jobs share is not asked for again, since the
// answer would not separate them; the names are asked for in each case.
std::string CustomerCopy::lookalike_question(const LookAlike& alike) const {
  const PresetTexts& t = texts_of(preset);
  if (alike.same_date) {
    // The shared venue is passed as ask_for_detail: jobs with the same date and venue can differ
    // only in the room or unit and the names. The empty gaps are not read, because same_date is
    // true.
    return targeted_clarification_message({}, alike.same_venue, true);
  }
  std::string shared;
  std::vector<std::string_view> asked;
  // Comes before the venue test, so jobs on one day and month at one venue are asked for the year
  // and the names. At different venues a wedding is asked for "yılı, mekânı ve gelin ile damadın
  // adını".
  if (alike.same_day_month) {
    shared = "Aynı gün ve ayda, farklı yıllarda";
    asked = {kYearAcc};
    if (!alike.same_venue) asked.push_back(t.location_acc);
  } else if (alike.same_venue) {
    shared = t.same_place;
    asked = {kExactDateAcc};
  } else if (alike.same_month) {
    shared = "Aynı ayda";
    asked = {kExactDateAcc, t.location_acc};
  } else {
    shared = "Yazdıklarınıza uyan";
    asked = {kDateAcc, t.location_acc};
  }
  // Added last in each branch, so clarification_question puts " ve " in front of the names.
  asked.push_back(t.names_acc);
  return fmt::format("{} birden fazla {} var; hangisi sizin olduğunu ayırt edemiyorum.\n\n{}", shared, job_noun(),
                     clarification_question(asked));
}

std::string CustomerCopy::studio_review_message() const {
  return "Mesajınızı aldık. Kaydınızı yazdıklarınızdan kesin olarak bulamadığımız için ekibimiz konuşmanıza bakıp "
         "size en kısa sürede buradan dönüş yapacak; ayrıca bir şey yapmanız gerekmiyor.";
}

// Asks for two things, never both the place and the detail, so the result reads "mekânı ve gelin
// ile damadın adını" or the same with "salonu ya da alanı".
std::string CustomerCopy::disambiguation_hint(bool ask_for_detail) const {
  const PresetTexts& t = texts_of(preset);
  return clarification_question({ask_for_detail ? t.detail_acc : t.location_acc, t.names_acc});
}

// Needs at least one item: an empty list would leave a gap in the middle of the sentence. The
// callers here pass two or three.
std::string clarification_question(const std::vector<std::string_view>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item is recognised by i + 1 equal to the size. Two items give "a ve b", three give
    // "a, b ve c", and a single one gets no joiner.
    if (i > 0) list += i + 1 == items.size() ? " ve " : ", ";
    list += turkish::lowercase(items[i]);
  }
  return fmt::format("Hangisi olduğunu bulabilmem için {} yazar mısınız?", list);
}

std::string CustomerCopy::search_date_field_bullet() const {
  if (is_wedding()) return "Düğün tarihiniz (gün, ay, yıl)";
  return fmt::format("{} tarihi (gün, ay, yıl)", singular_cap(*this));
}

std::string CustomerCopy::search_location_field_bullet() const {
  if (is_wedding()) return "Düğün mekanı adı";
  return std::string(location_label);
}

std::string CustomerCopy::search_client_field_bullet() const {
  if (is_wedding()) return fmt::format("{} ve {} adı soyadı", client_label, second_contact_label);
  return std::string(client_label);
}

std::string CustomerCopy::project_not_found_error() const {
  if (is_wedding()) return "Sistemde size ait düğün bulunamadı.";
  return fmt::format("Sistemde size ait {} bulunamadı.", job_noun());
}

std::string CustomerCopy::project_info_not_found_error() const {
  if (is_wedding()) return "Düğün bilgisi bulunamadı.";
  return fmt::format("{} bilgisi bulunamadı.", singular_cap(*this));
}

std::string CustomerCopy::search_hint_after_not_found() const {
  if (is_wedding()) return "Sistemde size ait düğün bulunamadı. Lütfen önce düğün tarihinizi yazın.";
  return fmt::format("Sistemde size ait {} bulunamadı. Lütfen önce {} tarihinizi yazın.", job_noun(),
                     job_noun());
}

std::string CustomerCopy::empty_folder_after_verify() const {
  if (is_wedding()) {
    return "Doğrulama başarılı! Ancak düğün klasöründe henüz fotoğraf/video bulunamadı.\n\nDiskler sayfasından "
           "klasörü tarayıp klasöre dosya ekledikten sonra tekrar deneyin.";
  }
  return fmt::format(
      "Doğrulama başarılı! Ancak {} klasöründe henüz dosya bulunamadı.\n\nDiskler sayfasından klasörü tarayıp dosya "
      "ekledikten sonra tekrar deneyin.",
      job_noun());
}

// The text is lowered once and compared with the list of the normalised preset only, so "gelin"
// does not count for a photo studio here. Matches inside longer words count too, which makes this
// a hint about the message and not proof.
bool text_has_preset_intent_keywords(std::string_view text, std::string_view preset) {
  const std::string lower = turkish::unicode_lowercase(text);
  const std::string_view p = branding::normalize_preset(preset);
  for (const auto& k : preset_keywords()) {
    if (k.preset == p) return contains_any(lower, k.words);
  }
  return false;
}

// Widens the preset test with the general words, so a message such as "video ne zaman hazır"
// passes for any preset. Extending kDeliveryWords therefore affects the result for each preset at
// once.
bool text_has_customer_delivery_intent(std::string_view text, std::string_view preset) {
  if (text_has_preset_intent_keywords(text, preset)) return true;
  const std::string lower = turkish::unicode_lowercase(text);
  for (auto w : kDeliveryWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vellano::customer_copy
