/*
 * Stores the assistant's threads, messages and answered questions in SQLite and deletes the oldest
 * rows once a limit is passed. The public operations lock the mutex, run ensure_tables and then
 * work on the connection; the helpers in the unnamed namespace expect that lock to be held.
 * Operations built from other public ones, such as ensure_active_thread, lock several times in
 * turn because the mutex is not re-entrant, so another thread may act between their steps. The
 * active thread is a row in the settings table whose empty value means none.
 */
#include "ai/memory.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "db/time.h"
#include "settings/store.h"
#include "support/error.h"
#include "support/log.h"
#include "support/uuid.h"
#include "turkish/text.h"

namespace vellano::ai::memory {

namespace {

// The column order matches the queries: they filter on thread_id, then sort on created_at.
constexpr const char* kThreadIndex =
    "CREATE INDEX IF NOT EXISTS idx_assistant_messages_thread ON assistant_messages(thread_id, created_at)";

// Drops the threads beyond the newest kMaxThreads, with their messages.
void prune_threads(db::Connection& conn) {
  // Messages go first, because the subquery needs the surplus threads to exist still. SQLite
  // allows OFFSET only after LIMIT, and LIMIT -1 means no limit: with 101 threads and an offset of
  // 100, the one left to delete is the thread updated longest ago.
  conn.execute(
      "DELETE FROM assistant_messages WHERE thread_id IN (SELECT id FROM assistant_threads "
      "ORDER BY updated_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
      kMaxThreads);
  conn.execute(
      "DELETE FROM assistant_threads WHERE id IN (SELECT id FROM assistant_threads "
      "ORDER BY updated_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
      kMaxThreads);
}

// Keeps the newest kMaxMessagesPerThread messages of one thread: at 201, the single oldest goes.
// The rowid decides between equal times, which are normal here since store_exchange gives a
// question and its reply the same time.
void prune_messages(db::Connection& conn, const std::string& thread_id) {
  conn.execute(
      "DELETE FROM assistant_messages WHERE thread_id = ?1 AND rowid IN (SELECT rowid FROM assistant_messages "
      "WHERE thread_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?2)",
      thread_id, kMaxMessagesPerThread);
}

// Adds a message, moves its thread to the top of the list through updated_at, and prunes. It opens
// no transaction, so callers wrap it in one. They also check thread_exists first, because the
// UPDATE silently matches nothing for an unknown id.
void insert_message(db::Connection& conn, const std::string& thread_id, const std::string& role,
                    const std::string& content, const std::string& now) {
  conn.execute("INSERT INTO assistant_messages (id, thread_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               support::new_uuid_v4(), thread_id, role, content, now);
  conn.execute("UPDATE assistant_threads SET updated_at = ?2 WHERE id = ?1", thread_id, now);
  prune_messages(conn, thread_id);
}

std::int64_t count_messages(db::Connection& conn, const std::string& thread_id) {
  return conn.query_row("SELECT COUNT(*) FROM assistant_messages WHERE thread_id = ?1",
                        [](db::Statement& s) { return s.int64(0); }, thread_id);
}

// Handles both the first write and later ones; ON CONFLICT(key) needs the settings table to have a
// unique key column.
void upsert_active(db::Connection& conn, const std::string& value) {
  conn.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      kActiveThreadSetting, value);
}

// Insert and prune share a transaction, so the store does not stay above kMaxMemoryRows when the
// prune fails. The keywords may come from the untrimmed question, as white space only separates
// words there.
void insert_memory(db::Connection& conn, const std::string& question, const std::string& answer) {
  db::Transaction tx(conn);
  conn.execute("INSERT INTO assistant_memory (id, question, answer, keywords, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               support::new_uuid_v4(), std::string(turkish::trim_unicode_space(question)),
               std::string(turkish::trim_unicode_space(answer)), extract_keywords(question), db::now_iso());
  conn.execute(
      "DELETE FROM assistant_memory WHERE rowid IN (SELECT rowid FROM assistant_memory "
      "ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
      kMaxMemoryRows);
  tx.commit();
}

// Counts Unicode characters in UTF-8 by skipping continuation bytes (10xxxxxx). "ş" is C5 9F: C5
// counts, 9F does not, so the result is 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Uses Unicode properties rather than ASCII ranges, so Turkish letters belong to words;
// punctuation and the underscore do not.
bool is_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

nlohmann::ordered_json to_json(const AssistantThread& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["title"] = t.title;
  j["createdAt"] = t.created_at;
  j["updatedAt"] = t.updated_at;
  j["messageCount"] = t.message_count;
  return j;
}

nlohmann::ordered_json to_json(const AssistantChatMessage& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  j["content"] = m.content;
  return j;
}

// Runs at the start of most operations, so it must be harmless to repeat: with no orphans and no
// placeholder titles left, it changes no row.
void ensure_tables(db::Connection& conn) {
  // The tables and their `thread_id` column come from the database's schema steps, which
  // run at every open; the thread index follows the first use of the assistant.
  conn.exec(kThreadIndex);

  // An empty thread_id counts as missing, like NULL. If the count fails it is taken as zero, so
  // the caller's operation goes on and adoption is tried again at the next call.
  std::int64_t orphans = 0;
  try {
    orphans = conn.query_row("SELECT COUNT(*) FROM assistant_messages WHERE thread_id IS NULL OR thread_id = ''",
                             [](db::Statement& s) { return s.int64(0); });
  } catch (const std::exception&) {
    orphans = 0;
  }
  if (orphans > 0) {
    db::Transaction tx(conn);
    const std::string id = support::new_uuid_v4();
    const std::string now = db::now_iso();
    conn.execute("INSERT INTO assistant_threads (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id,
                 kNewThreadTitle, now);
    conn.execute("UPDATE assistant_messages SET thread_id = ?1 WHERE thread_id IS NULL OR thread_id = ''", id);
    // The title can be found only now: first_message_title looks messages up by thread id, which
    // the UPDATE above has just set.
    conn.execute("UPDATE assistant_threads SET title = ?2 WHERE id = ?1", id, first_message_title(conn, id));
    tx.commit();
  }

  // The ids are collected first and the statement ends with its block, because the loop below
  // changes the very column this SELECT filters on.
  std::vector<std::string> placeholders;
  {
    auto st = conn.prepare("SELECT id FROM assistant_threads WHERE title IN (?1, ?2)");
    st.bind(1, kOldPlaceholderTitle).bind(2, kNewThreadTitle);
    while (st.step()) {
      if (!st.is_null(0)) placeholders.push_back(st.text(0));
    }
  }
  for (const auto& id : placeholders) {
    const std::string title = first_message_title(conn, id);
    // A thread without messages gives kNewThreadTitle again and is left as it is. updated_at stays
    // untouched, so retitling does not reorder the list.
    if (title != kNewThreadTitle) conn.execute("UPDATE assistant_threads SET title = ?2 WHERE id = ?1", id, title);
  }
}

bool thread_exists(db::Connection& conn, const std::string& thread_id) {
  return conn.query_row("SELECT COUNT(*) FROM assistant_threads WHERE id = ?1",
                        [](db::Statement& s) { return s.int64(0); }, thread_id) > 0;
}

// Tries the first user message, then the first message of any role. A thread without messages or a
// failing query gives the placeholder, which lets ensure_tables try again later.
std::string first_message_title(db::Connection& conn, const std::string& thread_id) {
  try {
    for (const char* sql : {
             "SELECT content FROM assistant_messages WHERE thread_id = ?1 AND role = 'user' "
             "ORDER BY created_at, rowid LIMIT 1",
             "SELECT content FROM assistant_messages WHERE thread_id = ?1 ORDER BY created_at, rowid LIMIT 1",
         }) {
      auto st = conn.prepare(sql);
      st.bind(1, thread_id);
      if (st.step()) return title_from_message(st.text(0));
    }
  } catch (const std::exception&) {
  }
  return kNewThreadTitle;
}

// No value means the row does not exist; an empty string means it was cleared.
// get_active_thread_id treats both as no active thread.
std::optional<std::string> read_setting(db::Connection& conn) {
  auto st = conn.prepare("SELECT value FROM settings WHERE key = ?1");
  st.bind(1, kActiveThreadSetting);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Clears the active thread by storing an empty value; the row itself stays.
void write_setting(db::Connection& conn) { upsert_active(conn, ""); }

// Uses the first line only, without a trailing CR, and cuts it at the first "[[PDF:" or "[[EXCEL:"
// marker; a missing marker gives npos, which keeps the whole line. "Rapor [[PDF:x]]" becomes
// "Rapor", while a message that starts with a marker or a blank line ends as kNewThreadTitle.
std::string title_from_message(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = turkish::trim_unicode_space(line);
  line = line.substr(0, line.find("[[PDF:"));
  line = line.substr(0, line.find("[[EXCEL:"));
  return truncate_title(turkish::trim_unicode_space(line));
}

// Joins the words with single spaces, then allows 48 characters, not bytes. A longer title gets
// "…" on top, so the result can have 49; text without words gives kNewThreadTitle.
std::string truncate_title(std::string_view text) {
  std::string collapsed;
  for (auto w : turkish::split_words(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(w);
  }
  const std::size_t n = scalar_count(collapsed);
  if (n == 0) return kNewThreadTitle;
  if (n <= 48) return collapsed;
  // Stops at the first byte of the 49th character, so the cut cannot split a UTF-8 sequence.
  std::size_t count = 0, i = 0;
  for (; i < collapsed.size(); ++i) {
    if ((static_cast<unsigned char>(collapsed[i]) & 0xC0) != 0x80) {
      if (count == 48) break;
      ++count;
    }
  }
  return collapsed.substr(0, i) + "…";
}

// Lowercases the question, splits it at anything but letters and numbers, and keeps the first 12
// words in order, repeats included. "fatura ne zaman kesildi?" gives "fatura zaman kesildi".
std::string extract_keywords(std::string_view question) {
  const std::string low = turkish::unicode_lowercase(question);
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    // The minimum is three bytes, not characters: "ne" is dropped, but "şu" passes because "ş"
    // takes two bytes.
    if (cur.size() >= 3 && words.size() < 12) words.push_back(cur);
    cur.clear();
  };
  int32_t i = 0;
  const int32_t len = static_cast<int32_t>(low.size());
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the whole sequence and gives a negative value for malformed UTF-8,
    // which then separates words like punctuation.
    U8_NEXT(low.data(), i, len, c);
    if (c >= 0 && is_alnum(c)) {
      cur.append(low, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else {
      flush();
    }
  }
  // A word that ends the text has no separator after it, so it is stored here.
  flush();
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

AssistantThread create_thread(db::DbMutex& db, const std::string& title) {
  AssistantThread t;
  {
    auto g = db.lock();
    auto& conn = g.conn();
    ensure_tables(conn);
    t.id = support::new_uuid_v4();
    t.created_at = t.updated_at = db::now_iso();
    const auto trimmed = turkish::trim_unicode_space(title);
    t.title = trimmed.empty() ? std::string(kNewThreadTitle) : truncate_title(trimmed);
    db::Transaction tx(conn);
    conn.execute("INSERT INTO assistant_threads (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)", t.id,
                 t.title, t.created_at, t.updated_at);
    // The new row has the latest time, and the highest rowid on a tie, so pruning normally removes
    // an older thread.
    prune_threads(conn);
    tx.commit();
  }
  // Must stay outside the block above: set_active_thread_id locks the mutex itself.
  set_active_thread_id(db, t.id);
  return t;
}

std::vector<AssistantThread> list_threads(db::DbMutex& db, int limit) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  std::vector<AssistantThread> out;
  auto st = conn.prepare(
      "SELECT t.id, t.title, t.created_at, t.updated_at, "
      "(SELECT COUNT(*) FROM assistant_messages m WHERE m.thread_id = t.id) "
      "FROM assistant_threads t ORDER BY t.updated_at DESC, t.rowid DESC LIMIT ?1");
  st.bind(1, limit);
  while (st.step()) {
    try {
      out.push_back(AssistantThread{st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4)});
    } catch (const std::exception&) {
      // An unreadable row is skipped.
    }
  }
  return out;
}

// An unknown id deletes nothing and raises no error of its own.
void delete_thread(db::DbMutex& db, const std::string& thread_id) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  db::Transaction tx(conn);
  conn.execute("DELETE FROM assistant_messages WHERE thread_id = ?1", thread_id);
  conn.execute("DELETE FROM assistant_threads WHERE id = ?1", thread_id);
  // Compared inside the transaction, so the setting is cleared together with the thread it names;
  // another active thread is kept.
  if (read_setting(conn) == thread_id) write_setting(conn);
  tx.commit();
}

void clear_all_threads(db::DbMutex& db) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  db::Transaction tx(conn);
  conn.exec("DELETE FROM assistant_messages; DELETE FROM assistant_threads; DELETE FROM assistant_memory;");
  write_setting(conn);
  tx.commit();
}

std::vector<AssistantChatMessage> load_chat_history(db::DbMutex& db, const std::string& thread_id, int limit) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  std::vector<AssistantChatMessage> out;
  // The inner query takes the newest rows, the outer one puts them back in reading order. With 150
  // messages and a limit of 100, messages 51 to 150 come back, oldest first. The alias r carries
  // the rowid out for ties.
  auto st = conn.prepare(
      "SELECT role, content FROM (SELECT role, content, created_at, rowid AS r FROM assistant_messages "
      "WHERE thread_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2) ORDER BY created_at, r");
  st.bind(1, thread_id).bind(2, limit);
  while (st.step()) {
    try {
      out.push_back(AssistantChatMessage{st.text(0), st.text(1)});
    } catch (const std::exception&) {
    }
  }
  return out;
}

void append_chat_message(db::DbMutex& db, const std::string& thread_id, const std::string& role,
                         const std::string& content) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  if (!thread_exists(conn, thread_id)) throw support::Error(kThreadNotFoundText);
  db::Transaction tx(conn);
  insert_message(conn, thread_id, role, content, db::now_iso());
  tx.commit();
}

std::int64_t thread_message_count(db::DbMutex& db, const std::string& thread_id) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  return count_messages(conn, thread_id);
}

void maybe_update_thread_title(db::DbMutex& db, const std::string& thread_id, const std::string& user_message) {
  // The count takes and releases the mutex itself, so it has to finish before the lock below. Only
  // a thread without messages is retitled, so the call belongs before the message is appended.
  if (thread_message_count(db, thread_id) != 0) return;
  auto g = db.lock();
  g->execute("UPDATE assistant_threads SET title = ?2, updated_at = ?3 WHERE id = ?1", thread_id,
             title_from_message(user_message), db::now_iso());
}

std::optional<std::string> get_active_thread_id(db::DbMutex& db) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  std::optional<std::string> id;
  try {
    id = read_setting(conn);
  } catch (const std::exception&) {
    id.reset();
  }
  if (!id || turkish::trim_unicode_space(*id).empty()) return std::nullopt;
  if (thread_exists(conn, *id)) return id;
  // The setting names a thread that is gone, for instance one removed by prune_threads, which does
  // not touch the setting.
  write_setting(conn);
  return std::nullopt;
}

void set_active_thread_id(db::DbMutex& db, const std::string& thread_id) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  if (!thread_exists(conn, thread_id)) throw support::Error(kThreadNotFoundText);
  upsert_active(conn, thread_id);
}

// Takes the stored active thread, else the most recently updated one, else a new one, which
// create_thread makes active itself.
std::string ensure_active_thread(db::DbMutex& db) {
  if (auto id = get_active_thread_id(db)) return *id;
  const auto latest = list_threads(db, 1);
  if (!latest.empty()) {
    set_active_thread_id(db, latest.front().id);
    return latest.front().id;
  }
  return create_thread(db, kNewThreadTitle).id;
}

void save_memory(db::DbMutex& db, const std::string& question, const std::string& answer) {
  auto g = db.lock();
  auto& conn = g.conn();
  ensure_tables(conn);
  insert_memory(conn, question, answer);
}

// The inner block ends the first lock before save_memory takes its own.
void store_exchange(db::DbMutex& db, const std::string& thread_id, const std::string& question,
                    const std::string& reply) {
  {
    auto g = db.lock();
    auto& conn = g.conn();
    ensure_tables(conn);
    if (!thread_exists(conn, thread_id)) throw support::Error(kThreadNotFoundText);
    db::Transaction tx(conn);
    const std::string now = db::now_iso();
    // Has to come before the inserts, after which the count is no longer zero.
    if (count_messages(conn, thread_id) == 0) {
      conn.execute("UPDATE assistant_threads SET title = ?2 WHERE id = ?1", thread_id, title_from_message(question));
    }
    // Question and reply share one time, so this order of insertion is what keeps the question
    // first when history is read.
    insert_message(conn, thread_id, "user", question, now);
    insert_message(conn, thread_id, "assistant", reply, now);
    upsert_active(conn, thread_id);
    tx.commit();
  }
  try {
    // The exchange is already committed, so a failure here is only logged; throwing would report a
    // stored exchange as failed.
    save_memory(db, question, reply);
  } catch (const std::exception& e) {
    support::log_line("Asistan hafızası kaydedilemedi: {}", e.what());
  }
}

}  // namespace vellano::ai::memory
