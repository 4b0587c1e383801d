/*
 * Keeps the reason an owed link is held up in the link_wait columns of its message_sessions row,
 * and decides from there whether another try makes sense. A failed check or a caught exception is
 * first turned into a Cause, which record then stores by its code. For a lasting cause record also
 * stores a fingerprint of the job and the conversation, and stopped_until_change later builds that
 * fingerprint again and compares the two. The functions taking a connection must run under one
 * hold of the database mutex, since record reads the row before it opens its transaction.
 */
#include "mail/link_wait.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "activity/activity.h"
#include "db/time.h"
#include "mail/decision.h"
#include "support/error.h"

namespace vellano::mail::link_wait {

namespace {

// These codes are stored in link_wait and, joined by commas, in link_wait_told. A renamed code
// would make read_wait return nothing for rows already stored and would tell the cause a second
// time; a code must not contain a comma.
constexpr std::array<std::pair<Cause, std::string_view>, 6> kCodes = {{
    {Cause::FolderNotConnected, "folder_not_connected"},
    {Cause::NoFiles, "no_files"},
    {Cause::NoSpace, "no_space"},
    {Cause::NoAddress, "no_address"},
    {Cause::TooLarge, "too_large"},
    {Cause::ZipFailed, "zip_failed"},
}};

// A text as a sentence of its own, for the history entry.
std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  // "Disk dolu \n" becomes "Disk dolu.", while a text already ending in ".", "!" or "?" is left
  // alone and an empty one stays empty.
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

// Compares whole entries, so a code that is only part of another does not match. With
// "no_files,no_space" the first pass reads 0 to 8, the second 9 to 17, and start then becomes 18
// and ends the loop.
bool told(const std::string& list, std::string_view code) {
  std::size_t start = 0;
  while (start <= list.size()) {
    // The last entry has no comma after it: find gives npos, which min turns into the end of the
    // list.
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (std::string_view(list).substr(start, end - start) == code) return true;
    start = end + 1;
  }
  return false;
}

// What a lasting cause waits for a change of: the job's row, its folders and what a scan
// last learnt of them, its file index, its deliveries (a send or re-send by hand), and
// the conversation's own row (the studio's message in it). The mtimes are summed modulo
// a prime, so that the sum of many files cannot overflow.
std::string state_key(db::Connection& conn, const std::string& session_id, const std::string& job_id) {
  // NULL is read as an empty text, so an absent value still has a fixed place in the key.
  auto text = [&](const char* sql, const std::string& id) {
    return conn.query_row(sql, [](const db::Statement& st) { return st.opt_text(0).value_or(""); }, id);
  };
  std::string key;
  key += text("SELECT COALESCE(updated_at, '') || '|' || COALESCE(status, '') FROM weddings WHERE id = ?1", job_id);
  key += '#';
  // Sorted by path, so that the same folders give the same text whatever order the rows come in.
  key += text(
      "SELECT COALESCE(group_concat(p, ','), '') FROM (SELECT path || '|' || COALESCE(accessible, 1) || '|' || "
      "COALESCE(mount_point, '') AS p FROM wedding_folders WHERE wedding_id = ?1 ORDER BY path)",
      job_id);
  key += '#';
  // An empty index gives "0|0|0|". Present-day nanosecond times are about 1.7e18, so without the
  // modulus six files would already pass the 64-bit limit of about 9.2e18.
  key += text(
      "SELECT COUNT(*) || '|' || COALESCE(SUM(size_bytes), 0) || '|' || COALESCE(SUM(COALESCE(mtime_ns, 0) % "
      "1000000007), 0) || '|' || COALESCE(MAX(indexed_at), '') FROM file_index WHERE wedding_id = ?1",
      job_id);
  key += '#';
  key += text(
      "SELECT COUNT(*) || '|' || COALESCE(MAX(created_at), '') || '|' || COALESCE(MAX(email_sent_at), '') || '|' || "
      "COALESCE(MAX(link_expires_at), '') FROM deliveries WHERE wedding_id = ?1",
      job_id);
  key += '#';
  key += text("SELECT COALESCE(updated_at, '') FROM message_sessions WHERE id = ?1", session_id);
  return key;
}

}  // namespace

std::string_view code_of(Cause cause) {
  for (const auto& [c, code] : kCodes)
    if (c == cause) return code;
  // Reached only for a value missing from the table.
  return "";
}

std::optional<Cause> cause_of_code(std::string_view code) {
  for (const auto& [c, text] : kCodes)
    if (text == code) return c;
  return std::nullopt;
}

bool lasting(Cause cause) { return cause == Cause::TooLarge || cause == Cause::ZipFailed; }

Cause cause_of_obstacle(delivery::PackageObstacle::Cause cause) {
  using O = delivery::PackageObstacle::Cause;
  switch (cause) {
    case O::FolderNotConnected: return Cause::FolderNotConnected;
    case O::NoFiles: return Cause::NoFiles;
    case O::TooLarge: return Cause::TooLarge;
    case O::NoSpace: return Cause::NoSpace;
  }
  // The switch has no default; this answers a value outside its four cases.
  return Cause::NoFiles;
}

std::optional<Cause> cause_of_error(const std::exception& error) {
  using K = support::ErrorKind;
  // The kind carried by the exception wins; the one guessed from the message counts only when
  // there is none.
  switch (support::kind_of(error).value_or(decision::delivery_error_kind_of_message(error.what()))) {
    case K::LinkUnreachable: return Cause::NoAddress;
    case K::FilesMissing: return Cause::FolderNotConnected;
    case K::NoSpace: return Cause::NoSpace;
    case K::PackageTooLarge: return Cause::TooLarge;
    case K::PackageFailed: return Cause::ZipFailed;
    default: return std::nullopt;
  }
}

std::string text_of_error(Cause cause, const std::exception& error) {
  if (cause == Cause::ZipFailed) return fmt::format("ZIP oluşturulamadı: {}", error.what());
  return error.what();
}

nlohmann::ordered_json to_json(const Wait& wait) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["cause"] = std::string(code_of(wait.cause));
  o["text"] = wait.text;
  o["since"] = wait.since;
  o["stopped"] = wait.stopped;
  return o;
}

// Both columns must be set, so a cause left on a row whose link is no longer owed is not shown.
// "Stopped" means that a key is stored; it is not compared with the present state here, so a wait
// can still read as stopped after the job changed, until the next record.
std::optional<Wait> read_wait(db::Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(
      "SELECT link_wait, COALESCE(link_wait_text, ''), COALESCE(link_wait_since, ''), link_wait_key IS NOT NULL "
      "FROM message_sessions WHERE id = ?1 AND link_pending IS NOT NULL AND link_wait IS NOT NULL");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  const auto cause = cause_of_code(st.text(0));
  if (!cause) return std::nullopt;
  return Wait{*cause, st.text(1), st.text(2), st.int64(3) != 0};
}

void record(db::Connection& conn, const verification::PendingLink& owed, Cause cause, const std::string& text) {
  const std::string code(code_of(cause));
  std::string told_list;
  {
    auto st = conn.prepare("SELECT COALESCE(link_wait_told, '') FROM message_sessions WHERE id = ?1");
    st.bind(1, owed.session_id);
    if (!st.step()) return;
    told_list = st.text(0);
  }
  // With "no_space" stored, TooLarge makes the list "no_space,too_large" and is told; a later
  // NoSpace finds its code there and only updates the row.
  const bool tell = !told(told_list, code);
  if (tell) told_list = told_list.empty() ? code : told_list + "," + code;
  // One commit covers the told list and the history entry, so a cause is not marked as told
  // without its entry.
  db::Transaction tx(conn);
  // The key is read before the row is written: the write leaves updated_at as it is.
  const std::optional<std::string> key =
      lasting(cause) ? std::optional(state_key(conn, owed.session_id, owed.wedding_id)) : std::nullopt;
  // A link delivered since the failed try is owed no longer: nothing is recorded for it.
  const bool owed_still =
      conn.execute(
          "UPDATE message_sessions SET link_wait = ?2, link_wait_text = ?3, link_wait_since = CASE WHEN link_wait IS "
          "?2 AND link_wait_since IS NOT NULL THEN link_wait_since ELSE ?4 END, link_wait_told = ?5, link_wait_key = "
          "?6 WHERE id = ?1 AND link_pending IS NOT NULL",
          owed.session_id, code, text, db::now_iso(), told_list, key) > 0;
  if (owed_still && tell) {
    const std::string entry =
        lasting(cause)
            ? fmt::format("İndirme bağlantısı gönderilemiyor ({}): {} Stüdyo işi düzenleyene, klasör değişene veya "
                          "teslimatı elle gönderene kadar yeniden denenmeyecek.",
                          owed.sender, sentence(text))
            : fmt::format("İndirme bağlantısı bekliyor ({}): {} Sorun giderilince bağlantı kendiliğinden gönderilecek.",
                          owed.sender, sentence(text));
    activity::log_activity(conn, owed.wedding_id, std::nullopt, lasting(cause) ? "link_stopped" : "link_waiting",
                           entry);
  }
  tx.commit();
}

bool stopped_until_change(db::Connection& conn, const verification::PendingLink& owed) {
  const auto key = conn.query_row(
      "SELECT link_wait_key FROM message_sessions WHERE id = ?1",
      [](const db::Statement& st) { return st.opt_text(0); }, owed.session_id);
  // A cause that waiting ends is recorded without a key, which also lifts the hold of an earlier
  // lasting cause.
  if (!key) return false;
  return *key == state_key(conn, owed.session_id, owed.wedding_id);
}

}  // namespace vellano::mail::link_wait
