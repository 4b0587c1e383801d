/*
 * Puts a confirmed customer's e-mail and phone into the job's contact columns, with an audit entry
 * after each column written. Both entry points read the job once at the start. That snapshot
 * decides which column may be replaced and supplies the old value for the audit text, so the phone
 * step does not depend on what the e-mail step wrote. An error thrown by a statement ends the call
 * there, and the steps after it do not run.
 */
#include "scanner/contact_update.h"

#include <fmt/format.h>

#include "audit/audit.h"
#include "db/time.h"
#include "support/error.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"
#include "wedding/repository.h"

namespace vellano::scanner::auto_import {

namespace {

namespace ph = wedding::placeholders;
namespace repo = wedding::repository;

// In these four statements ?1 is the job id although it stands last in the text, so the arguments
// are passed as id, value, time.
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

// Absent, empty and whitespace-only values count alike as a free column.
bool blank(const std::optional<std::string>& v) { return !v || trimmed(*v).empty(); }

// Counts just the characters 0 to 9, so a plus sign, spaces and brackets add nothing: "+90 555"
// gives 5.
std::size_t ascii_digits(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (c >= '0' && c <= '9') ? 1 : 0;
  return n;
}

// Every change of a job's contact is kept in the audit log, old value and new. These
// changes follow a code the customer confirmed, so the customer is the actor.
void audit_contact_change(db::Connection& conn, const std::string& wedding_id, const char* field,
                          const std::string& old_value, const std::string& new_value) {
  audit::log_audit(conn, "contact.update", wedding_id, std::nullopt,
                   fmt::format("Müşteri iletişim bilgisi değişti ({}): {} → {}", field, old_value, new_value),
                   audit::Actor::customer);
}

}  // namespace

void update_contact_if_placeholder(db::Connection& conn, const std::string& wedding_id,
                                   const std::string& email_claim,
                                   const std::optional<std::string>& phone_claim) {
  auto w = repo::get_wedding(conn, wedding_id);
  if (ph::is_placeholder_email(w.email_primary) && email_claim.find('@') != std::string::npos) {
    conn.execute(kSetEmailPrimary, wedding_id, email_claim, db::now_iso());
    audit_contact_change(conn, wedding_id, "E-posta", w.email_primary, email_claim);
  }
  // The phone is tested apart from the e-mail: either column can be replaced while the other
  // already holds a real value and stays.
  if (ph::is_placeholder_phone(w.phone_primary) && phone_claim && !phone_claim->empty()) {
    const std::string p = repo::normalize_phone(*phone_claim);
    conn.execute(kSetPhonePrimary, wedding_id, p, db::now_iso());
    audit_contact_change(conn, wedding_id, "Telefon", w.phone_primary, p);
  }
}

void save_customer_contact_on_verify(db::Connection& conn, const std::string& wedding_id,
                                     const std::optional<std::string>& email,
                                     const std::optional<std::string>& phone) {
  auto w = repo::get_wedding(conn, wedding_id);
  // One timestamp serves both steps, so an e-mail and a phone saved by the same call carry the
  // same updated_at.
  const std::string now = db::now_iso();

  if (email && email->find('@') != std::string::npos) {
    std::string e = turkish::unicode_lowercase(trimmed(*email));
    // The primary address on record is trimmed and lower-cased for the comparison too, so one that
    // differs just in capitals or outer spaces counts as the same and no second address is
    // written.
    if (ph::is_placeholder_email(w.email_primary)) {
      conn.execute(kSetEmailPrimary, wedding_id, e, now);
      audit_contact_change(conn, wedding_id, "E-posta", w.email_primary, e);
    } else if (turkish::unicode_lowercase(trimmed(w.email_primary)) != e &&
               blank(w.email_secondary)) {
      conn.execute(kSetEmailSecondary, wedding_id, e, now);
      audit_contact_change(conn, wedding_id, "İkinci e-posta", w.email_secondary.value_or(""), e);
    }
  }

  if (phone && !trimmed(*phone).empty()) {
    std::string p = repo::normalize_phone(*phone);
    // The digits are counted after normalisation and before the columns are looked at, so a short
    // number throws even when neither phone column would have changed.
    if (ascii_digits(p) < 10) throw support::Error(kInvalidPhone);
    // In the second branch blank() is tested first, so the optional second phone is dereferenced
    // just when it holds a value.
    if (ph::is_placeholder_phone(w.phone_primary)) {
      conn.execute(kSetPhonePrimary, wedding_id, p, now);
      audit_contact_change(conn, wedding_id, "Telefon", w.phone_primary, p);
    } else if (repo::normalize_phone(w.phone_primary) != p &&
               (blank(w.phone_secondary) || ph::is_placeholder_phone(*w.phone_secondary))) {
      conn.execute(kSetPhoneSecondary, wedding_id, p, now);
      audit_contact_change(conn, wedding_id, "İkinci telefon", w.phone_secondary.value_or(""), p);
    }
  }
}

}  // namespace vellano::scanner::auto_import
