// Every text a customer reads (chat replies, the code and delivery e-mails, the download
// and verification pages), in the workspace preset's vocabulary, and the two keyword tests
// with which the inbound mail filter recognises a customer's message.
//
// A CustomerCopy is a plain value of fixed texts, built anew wherever a text is needed;
// nothing is cached. Every function is pure, never throws and may run on any thread.
// The preset's words are lower-cased and capitalised with Turkish rules ("İlan" → "ilan",
// "işletme" → "İşletme"); the keyword tests lower-case with plain Unicode rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branding/presets.h"
#include "wedding/gate.h"
#include "wedding/records.h"

namespace vellano::customer_copy {

// The subject of the code e-mail, as the customer finds it in the inbox.
inline constexpr const char* kCodeMailSubject = "Vellano — dosya teslimi doğrulama kodu";

// Who asked for a code: the conversation's channel ("email", "whatsapp", …) and sender.
// `from_page`: asked on the verification page of that conversation (a code typed there
// had run out). `replaces_earlier`: the code replaces one the conversation had before.
struct CodeRequester {
  std::string channel;
  std::string sender;
  bool from_page = false;
  bool replaces_earlier = false;
};

// An e-mail address shown in part: the first two characters of the part before "@" (one
// when that part is shorter than three), "***", and the domain whole, as in
// "mu***@example.com". A text without "@" gives "***". Pure.
std::string partly_hidden_address(std::string_view email);

// "Hangisi olduğunu bulabilmem için {items} yazar mısınız?": the items (each already in
// the accusative) in Turkish lower case, joined by ", " and, before the last, " ve ".
std::string clarification_question(const std::vector<std::string_view>& items);

// What the jobs that still fit a customer's words alike have in common (each flag holds
// for all of them): the whole date, the day and month (in different years), the venue,
// the month.
struct LookAlike {
  bool same_date = false;
  bool same_day_month = false;
  bool same_venue = false;
  bool same_month = false;
};

struct CustomerCopy {
  // One of the six preset identifiers ("wedding" for anything unknown).
  std::string preset;
  branding::PresetLabels labels;
  std::string_view location_label;
  std::string_view client_label;
  std::string_view second_contact_label;
  std::string_view detail_label;
  std::string_view media_noun;

  // The job's name: the couple (wedding), the customer and the venue joined by " — ",
  // or whatever part is given; the singular noun when nothing is.
  std::string project_display_name(const wedding::Wedding& job) const;
  // The trimmed date and venue joined by " · " (the venue only when it differs from the
  // display name); either alone; or the empty text.
  std::string delivery_page_subtitle(const wedding::Wedding& job) const;
  // "{} fotoğraf · {} video", or for other presets "{} dosya" / "{} video dosyası" when
  // one of the counts is 0 or less.
  std::string delivery_media_stats_line(std::int64_t photos, std::int64_t videos) const;

  std::string delivery_landing_title() const;
  std::string delivery_landing_download_label() const;
  // HTML: the display name is escaped, so a name holding markup shows as text.
  std::string delivery_ready_body_html(std::string_view display_name, std::int64_t photos,
                                       std::int64_t videos) const;
  std::string verify_phone_hint() const;

  std::string delivery_email_subject(std::string_view display_name) const;
  std::string delivery_email_body(std::string_view display_name, std::int64_t photos, std::int64_t videos,
                                  std::string_view link, std::string_view signature) const;
  // The code, who asked for it (channel and address or number, when known, and whether on
  // the verification page), that an earlier code is no longer valid when it replaces one,
  // that nobody gets the files without it, the link and the signature.
  std::string otp_email_body(std::string_view code, const std::optional<std::string>& verify_link,
                             std::string_view studio_name,
                             const std::optional<CodeRequester>& requester = std::nullopt) const;

  std::string delivery_complete_message(const wedding::Wedding& job, std::int64_t photos, std::int64_t videos,
                                        std::string_view link, std::string_view gallery_link) const;
  std::string otp_sent_message(const wedding::Wedding& job, std::string_view email) const;
  // Channel "email" points at the code e-mail's link; any other channel at the link itself.
  std::string otp_pending_customer_nudge(std::string_view channel, std::string_view link) const;
  std::string studio_delivery_link_reminder(std::string_view link, std::string_view studio_name) const;
  std::string missing_customer_contact_message(std::string_view studio_name) const;
  // A matching job holds no contact of the customer yet: the studio checks the details and
  // writes back. It confirms no job and names no address.
  std::string details_to_confirm_message(std::string_view studio_name) const;
  // A code was confirmed but the link cannot be issued now: it follows by itself. With
  // `to_record` it goes to the address on record; `also_by` names the sender's channel
  // ("email", "whatsapp") it also goes to, empty for none.
  std::string link_follows_message(bool to_record, std::string_view also_by) const;
  std::string not_found_message() const;
  std::string no_records_message() const;
  // With the same-date flag, the shared-date question; with no gap and no flag, a question
  // for the date, the venue and the names that claims nothing shared; otherwise the
  // bullets of what is missing.
  std::string targeted_clarification_message(const wedding::gate::SearchGaps& gaps, bool ask_for_detail,
                                             bool same_date) const;
  // The question for jobs that fit alike: says what they share in the customer's words
  // ("Aynı tarihte" only for a shared date) and asks for what tells them apart (the
  // names, the exact date, the year, the venue).
  std::string lookalike_question(const LookAlike& alike) const;
  // Said instead of a question the conversation was already asked: the studio will look
  // at the messages and write back.
  std::string studio_review_message() const;
  // The question that tells jobs of one date apart: the location (or, asked for detail,
  // the detail) and the names, as clarification_question puts them.
  std::string disambiguation_hint(bool ask_for_detail) const;
  std::string search_date_field_bullet() const;
  std::string search_location_field_bullet() const;
  std::string search_client_field_bullet() const;
  std::string project_not_found_error() const;
  std::string project_info_not_found_error() const;
  std::string search_hint_after_not_found() const;
  std::string empty_folder_after_verify() const;

  // The lower-case job noun ("düğün", "çekim", "proje", "ilan").
  std::string job_noun() const;

  bool is_wedding() const { return preset == branding::kPresetWedding; }
};

// The texts for a preset text as stored in the settings (normalised; unknown → wedding).
CustomerCopy customer_copy(std::string_view preset);

// The text with its first character upper-cased by Turkish rules ("i" → "İ", "ı" → "I");
// the rest unchanged.
std::string capitalize(std::string_view text);

// HTML text escaping: "&" first, then "<", ">" and the double quotation mark; the
// apostrophe stays. Pure.
std::string html_escape(std::string_view text);

// Whether the text, lower-cased with plain Unicode rules, holds one of the preset's
// keywords (plain substring search).
bool text_has_preset_intent_keywords(std::string_view text, std::string_view preset);

// The preset test, or one of the general delivery words ("fotoğraf", "video", "teslim"...).
bool text_has_customer_delivery_intent(std::string_view text, std::string_view preset);

}  // namespace vellano::customer_copy
