#include "scanner/contact_update.h"

#include "db/time.h"
#include "support/error.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"
#include "wedding/repository.h"

namespace vellano::scanner::auto_import {

namespace {

namespace ph = wedding::placeholders;
namespace repo = wedding::repository;

constexpr const char* kSetEmailPrimary =
    "UPDATE weddings SET email_primary = ?2, updated_at = ?3 WHERE id = ?1";
constexpr const char* kSetPhonePrimary =
    "UPDATE weddings SET phone_primary = ?2, updated_at = ?3 WHERE id = ?1";
constexpr const char* kSetEmailSecondary =
    "UPDATE weddings SET email_secondary = ?2, updated_at = ?3 WHERE id = ?1";
constexpr const char* kSetPhoneSecondary =
    "UPDATE weddings SET phone_secondary = ?2, updated_at = ?3 WHERE id = ?1";

constexpr const char* kInvalidPhone = "Geçerli bir telefon numarası girin (ör. 05XX XXX XX XX).";

std::string trimmed(const std::string& s) { return std::string(turkish::trim_unicode_space(s)); }

bool blank(const std::optional<std::string>& v) { return !v || trimmed(*v).empty(); }

std::size_t ascii_digits(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (c >= '0' && c <= '9') ? 1 : 0;
  return n;
}

}  // namespace

void update_contact_if_placeholder(db::Connection& conn, const std::string& wedding_id,
                                   const std::string& email_claim,
                                   const std::optional<std::string>& phone_claim) {
  auto w = repo::get_wedding(conn, wedding_id);
  if (ph::is_placeholder_email(w.email_primary) && email_claim.find('@') != std::string::npos) {
    conn.execute(kSetEmailPrimary, wedding_id, email_claim, db::now_iso());
  }
  if (ph::is_placeholder_phone(w.phone_primary) && phone_claim && !phone_claim->empty()) {
    conn.execute(kSetPhonePrimary, wedding_id, repo::normalize_phone(*phone_claim), db::now_iso());
  }
}

void save_customer_contact_on_verify(db::Connection& conn, const std::string& wedding_id,
                                     const std::optional<std::string>& email,
                                     const std::optional<std::string>& phone) {
  auto w = repo::get_wedding(conn, wedding_id);
  const std::string now = db::now_iso();

  if (email && email->find('@') != std::string::npos) {
    std::string e = turkish::unicode_lowercase(trimmed(*email));
    if (ph::is_placeholder_email(w.email_primary)) {
      conn.execute(kSetEmailPrimary, wedding_id, e, now);
    } else if (turkish::unicode_lowercase(trimmed(w.email_primary)) != e &&
               blank(w.email_secondary)) {
      conn.execute(kSetEmailSecondary, wedding_id, e, now);
    }
  }

  if (phone && !trimmed(*phone).empty()) {
    std::string p = repo::normalize_phone(*phone);
    if (ascii_digits(p) < 10) throw support::Error(kInvalidPhone);
    if (ph::is_placeholder_phone(w.phone_primary)) {
      conn.execute(kSetPhonePrimary, wedding_id, p, now);
    } else if (repo::normalize_phone(w.phone_primary) != p &&
               (blank(w.phone_secondary) || ph::is_placeholder_phone(*w.phone_secondary))) {
      conn.execute(kSetPhoneSecondary, wedding_id, p, now);
    }
  }
}

}  // namespace vellano::scanner::auto_import
