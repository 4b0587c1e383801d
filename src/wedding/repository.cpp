#include "wedding/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>


#include "db/folder_scope.h"
#include "db/time.h"
#include "support/uuid.h"
#include "turkish/text.h"
#include "wedding/records.h"

namespace vellano::wedding::repository {

namespace {

// The 18 columns of a job: its 14 stored fields, then the file count, photo count, video
// count and total size of its indexed files, which the job row keeps (see
// db::migrations::run_migrations), so a listing reads no index row.
constexpr const char* kJobSelect =
    "SELECT w.id, w.date, w.time, w.venue, w.hall, w.bride_name, w.groom_name, "
    "w.email_primary, w.phone_primary, w.email_secondary, w.phone_secondary, w.status, "
    "w.created_at, w.updated_at, w.file_count, w.photo_count, w.video_count, w.total_size_bytes "
    "FROM weddings w ";

constexpr const char* kFolderSelect =
    "SELECT id, wedding_id, path, label, last_scan, accessible FROM wedding_folders ";

WeddingFolder map_folder_row(const db::Statement& row) {
  return wedding_folder_from_row(row);
}



// The text without the Unicode direction and isolate marks (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which take no room on screen.
std::string without_format_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      const bool lrm_rlm = b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F);
      const bool embeddings = b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE;
      const bool isolates = b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
      if (lrm_rlm || embeddings || isolates) {
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(b0));
  }
  return out;
}

std::optional<std::string> normalize_optional(const std::optional<std::string>& phone) {
  if (!phone) return std::nullopt;
  return normalize_phone(*phone);
}

}  // namespace

Wedding map_wedding_row(const db::Statement& row) { return wedding_from_row(row); }

Wedding get_wedding(db::Connection& conn, const std::string& id) {
  return conn.query_row(std::string(kJobSelect) + "WHERE w.id = ?1",
                        [](const db::Statement& row) { return map_wedding_row(row); }, id);
}

std::vector<Wedding> list_weddings(db::Connection& conn,
                                   const std::optional<std::string>& status) {
  std::string sql = kJobSelect;
  if (status) sql += "WHERE w.status = ?1 ";
  sql += "ORDER BY w.date DESC, w.id";
  // Sized once from a count of the same rows (a vector that grows by doubling moves every
  // record at each growth), each record filled where it stays. The count is only a size:
  // a list that turns out longer still holds every row.
  std::size_t expected = 0;
  {
    auto count = conn.prepare(status ? "SELECT COUNT(*) FROM weddings WHERE status = ?1"
                                     : "SELECT COUNT(*) FROM weddings");
    if (status) count.bind(1, *status);
    if (count.step()) expected = static_cast<std::size_t>(std::max<std::int64_t>(0, count.int64(0)));
  }
  auto st = conn.prepare(sql);
  if (status) st.bind(1, *status);
  std::vector<Wedding> out;
  out.reserve(expected);
  while (st.step()) wedding_into(st, out.emplace_back());
  return out;
}

Wedding create_wedding(db::Connection& conn, const CreateWeddingInput& input,
                       std::optional<bool> folder_accessible) {
  const std::string id = support::new_uuid_v4();
  const std::string now = db::now_iso();

  db::Transaction tx(conn);
  conn.execute(
      "INSERT INTO weddings (id, date, time, venue, hall, bride_name, groom_name, email_primary, "
      "phone_primary, email_secondary, phone_secondary, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      id, input.date, input.time, input.venue, input.hall, input.bride_name, input.groom_name,
      input.email_primary, normalize_phone(input.phone_primary), input.email_secondary,
      normalize_optional(input.phone_secondary), std::string(kJobPending), now, now);
  if (input.folder_path) {
    add_folder(conn, id, *input.folder_path, input.folder_label.value_or(kDefaultFolderLabel),
               folder_accessible);
  }
  auto created = get_wedding(conn, id);
  tx.commit();
  if (input.folder_path) db::folder_scope_changed();
  return created;
}

Wedding update_wedding(db::Connection& conn, const Wedding& wedding) {
  conn.execute(
      "UPDATE weddings SET date = ?1, time = ?2, venue = ?3, hall = ?4, bride_name = ?5, "
      "groom_name = ?6, email_primary = ?7, phone_primary = ?8, email_secondary = ?9, "
      "phone_secondary = ?10, status = ?11, updated_at = ?12 WHERE id = ?13",
      wedding.date, wedding.time, wedding.venue, wedding.hall, wedding.bride_name,
      wedding.groom_name, wedding.email_primary, normalize_phone(wedding.phone_primary),
      wedding.email_secondary, normalize_optional(wedding.phone_secondary), wedding.status,
      db::now_iso(), wedding.id);
  return get_wedding(conn, wedding.id);
}

void delete_wedding(db::Connection& conn, const std::string& id) {
  // Conversations and deliveries reference the job without a cascading delete, so they
  // must go first; activity rows keep their text with the reference set to NULL.
  db::Transaction tx(conn);
  conn.execute("DELETE FROM file_index WHERE wedding_id = ?1", id);
  conn.execute("DELETE FROM wedding_folders WHERE wedding_id = ?1", id);
  conn.execute(
      "DELETE FROM messages WHERE session_id IN (SELECT id FROM message_sessions WHERE wedding_id = ?1)",
      id);
  conn.execute("DELETE FROM message_sessions WHERE wedding_id = ?1", id);
  conn.execute("DELETE FROM otp_events WHERE wedding_id = ?1", id);
  conn.execute("DELETE FROM deliveries WHERE wedding_id = ?1", id);
  conn.execute("DELETE FROM weddings WHERE id = ?1", id);
  tx.commit();
  db::folder_scope_changed();
}

void update_wedding_status(db::Connection& conn, const std::string& id, const std::string& status) {
  conn.execute("UPDATE weddings SET status = ?1, updated_at = ?2 WHERE id = ?3", status,
               db::now_iso(), id);
}

bool folder_accessible(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

WeddingFolder add_folder(db::Connection& conn, const std::string& wedding_id,
                         const std::string& path, const std::string& label,
                         std::optional<bool> accessible_now) {
  const std::string id = support::new_uuid_v4();
  const std::int64_t accessible = accessible_now.value_or(folder_accessible(path)) ? 1 : 0;
  conn.execute(
      "INSERT INTO wedding_folders (id, wedding_id, path, label, accessible) VALUES (?1, ?2, ?3, ?4, ?5)",
      id, wedding_id, path, label, accessible);
  db::folder_scope_changed();
  return conn.query_row(std::string(kFolderSelect) + "WHERE id = ?1",
                        [](const db::Statement& row) { return map_folder_row(row); }, id);
}

std::vector<WeddingFolder> get_folders(db::Connection& conn, const std::string& wedding_id) {
  auto st = conn.prepare(std::string(kFolderSelect) + "WHERE wedding_id = ?1");
  st.bind(1, wedding_id);
  std::vector<WeddingFolder> out;
  while (st.step()) out.push_back(map_folder_row(st));
  return out;
}

void remove_folder(db::Connection& conn, const std::string& folder_id) {
  conn.execute("DELETE FROM wedding_folders WHERE id = ?1", folder_id);
  db::folder_scope_changed();
}

std::string normalize_phone(const std::string& raw) {
  std::string digits;
  for (char c : raw) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const std::string trimmed(turkish::trim_unicode_space(raw));
  if (digits.empty()) return trimmed;
  const bool starts_90 = digits.rfind("90", 0) == 0;
  // A number written with its own country code stays foreign: "+49 30 123456" must not
  // be read as a ten-digit Turkish number. Invisible direction marks pasted from a
  // right-to-left text may stand before the "+"; a "+" before a 0 is a slip on a
  // national number ("+0532 …"), as no country code begins with 0.
  const std::string visible = without_format_marks(raw);
  const std::string_view written = turkish::trim_unicode_space(visible);
  if (!written.empty() && written.front() == '+' && !starts_90 && digits.front() != '0') return "+" + digits;
  if (digits.size() == 12 && starts_90) return "+" + digits;
  if (digits.size() == 11 && digits.front() == '0') return "+90" + digits.substr(1);
  if (digits.size() == 10) return "+90" + digits;
  return "+" + digits;
}

}  // namespace vellano::wedding::repository
