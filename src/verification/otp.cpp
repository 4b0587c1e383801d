/*
 * Makes one-time codes, keeps only their bcrypt hash on the conversation's row in
 * message_sessions, and checks typed codes against it. The otp_events table is the shared ledger
 * from which the hourly and daily caps and the sender blocks are counted. Storing and checking
 * follow the same path: read and refuse under the database mutex, run bcrypt without it, then lock
 * again and repeat the checks before writing, because other calls may have changed the row
 * meanwhile. Phone comparison stands apart and touches no state.
 */
#include "verification/otp.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "db/time.h"
#include "support/clock.h"

namespace vellano::verification {

namespace {

// Read anew by each hash_otp call. A bcrypt hash carries its own cost, so hashes made before a
// change still match.
std::atomic<int> g_cost{12};

// The order must follow SessionState, since both conversions go by index. The SQL in this module
// also spells some of these names out, so renaming one means changing those statements too.
const char* const kStates[] = {"IDLE", "WEDDING_SEARCH", "WEDDING_CONFIRMED", "CONTACT_VERIFY",
                               "OTP_PENDING", "VERIFIED", "DELIVERED", "BLOCKED", "STUDIO_REVIEW"};

// Negative seconds give a past time, the lower edge of a counting window. SQL compares the result
// with stored times, so both must sort in time order.
std::string iso_in(std::int64_t seconds) { return db::format_iso(support::clock::unix_now() + seconds, 0); }

// Seconds since the epoch of a stored time, or none when it does not read.
std::optional<std::int64_t> stored_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = db::parse_iso(*text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// What events are counted under. wedding_id is empty while the conversation has no job.
struct SessionKey {
  std::string wedding_id;
  std::string channel;
  std::string sender;
};

SessionKey session_key(db::Connection& conn, const std::string& session_id) {
  return conn.query_row(
      "SELECT COALESCE(wedding_id, ''), channel, sender_id FROM message_sessions WHERE id = ?1",
      [](const db::Statement& st) { return SessionKey{st.text(0), st.text(1), st.text(2)}; }, session_id);
}

// With per_sender the count is for one job, channel and sender; without it, for the job across all
// senders. The comparison is strict, so an event exactly `seconds` old no longer counts.
std::int64_t events_since(db::Connection& conn, const SessionKey& k, const char* kind, bool per_sender,
                          std::int64_t seconds) {
  const std::string since = iso_in(-seconds);
  if (per_sender)
    return conn.query_row(
        "SELECT COUNT(*) FROM otp_events WHERE wedding_id = ?1 AND channel = ?2 AND sender_key = ?3 AND kind = ?4 "
        "AND created_at > ?5",
        [](const db::Statement& st) { return st.int64(0); }, k.wedding_id, k.channel, k.sender, kind, since);
  return conn.query_row("SELECT COUNT(*) FROM otp_events WHERE wedding_id = ?1 AND kind = ?2 AND created_at > ?3",
                        [](const db::Statement& st) { return st.int64(0); }, k.wedding_id, kind, since);
}

void check_caps(db::Connection& conn, const SessionKey& k) {
  // A day is the longest window counted in this file, so this pruning never changes a result.
  conn.execute("DELETE FROM otp_events WHERE created_at < ?1", iso_in(-86400));
  if (events_since(conn, k, "code", true, 3600) >= kCodesPerSenderPerHour ||
      events_since(conn, k, "code", false, 86400) >= kCodesPerJobPerDay)
    throw OtpLimitError();
}

// Callers run this inside the transaction that updates the conversation, so the ledger and the row
// change together.
void add_event(db::Connection& conn, const SessionKey& k, const char* kind) {
  conn.execute("INSERT INTO otp_events (wedding_id, channel, sender_key, kind, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               k.wedding_id, k.channel, k.sender, kind, db::now_iso());
}

// Refuses while the sender has a block of the last 900 s (of any job). The first refusal
// of a block records that the sender was told, so the wait is told once per block.
void check_block(db::Connection& conn, const SessionKey& k) {
  // MAX over no rows still returns one row holding NULL, so "no block" arrives here as an empty
  // optional, not as a missing row.
  const std::optional<std::string> started = conn.query_row(
      "SELECT MAX(created_at) FROM otp_events WHERE channel = ?1 AND sender_key = ?2 AND kind = 'block' AND "
      "created_at > ?3",
      [](const db::Statement& st) { return st.opt_text(0); }, k.channel, k.sender, iso_in(-kBlockSeconds));
  if (!started) return;
  const std::int64_t now = support::clock::unix_now();
  // An unreadable start is taken as now, which gives the full wait.
  const std::int64_t until = stored_seconds(started).value_or(now) + kBlockSeconds;
  // Adding 59 rounds up to whole minutes: a block begun 100 s ago has 800 s left, and 859 / 60
  // gives 14.
  const std::int64_t minutes = std::max<std::int64_t>(1, (until - now + 59) / 60);
  // Only notices at or after this block's start count, so one left from an earlier block does not
  // silence the new one.
  const std::int64_t told = conn.query_row(
      "SELECT COUNT(*) FROM otp_events WHERE channel = ?1 AND sender_key = ?2 AND kind = 'block_told' AND "
      "created_at >= ?3",
      [](const db::Statement& st) { return st.int64(0); }, k.channel, k.sender, *started);
  if (told == 0)
    conn.execute(
        "INSERT INTO otp_events (wedding_id, channel, sender_key, kind, created_at) VALUES (?1, ?2, ?3, 'block_told', "
        "?4)",
        k.wedding_id, k.channel, k.sender, db::now_iso());
  throw OtpBlockedError(minutes, told == 0);
}

}  // namespace

SessionState session_state_from_str(std::string_view text) {
  for (int i = 0; i < static_cast<int>(std::size(kStates)); ++i)
    if (text == kStates[i]) return static_cast<SessionState>(i);
  return SessionState::Idle;
}

// The value indexes kStates directly, so s must be a named enumerator.
const char* session_state_str(SessionState s) { return kStates[static_cast<int>(s)]; }

std::string generate_otp() {
  // Rejection sampling: 4,294,000,000 is the largest multiple of 1,000,000 below 2^32.
  for (;;) {
    std::uint32_t v = 0;
    // Anything but 1 means the bytes are not random; going on would turn the untouched zero into
    // the code 000000.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw support::Error("Doğrulama kodu üretilemedi");
    // A draw of 42 becomes "000042" and 1234567 becomes "234567". Without the limit the 967,296
    // values above it would make the codes up to 967295 slightly likelier.
    if (v < 4294000000u) return fmt::format("{:06}", v % 1000000u);
  }
}

std::string hash_otp(const std::string& code) {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) throw support::Error("Doğrulama kodu için tuz üretilemedi");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(g_cost.load()), reinterpret_cast<const char*>(rnd),
                        sizeof rnd, salt, sizeof salt) ||
      salt[0] == '*')
    throw support::Error("Doğrulama kodu için tuz üretilemedi");
  // crypt_data is large, so it lives on the heap, and crypt_r expects it zeroed before its first
  // use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(code.c_str(), salt, data.get());
  // crypt_r may report failure by a string starting with '*' instead of null; such a string must
  // not be stored as a hash.
  if (!h || h[0] == '*') throw support::Error("Doğrulama kodu şifrelenemedi");
  // h points into data, so the returned string is copied out before data is freed.
  return h;
}

bool otp_matches(const std::string& code, const std::string& hash) {
  if (hash.empty() || hash[0] == '*') return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash doubles as the setting: crypt_r takes the method, cost and salt from its
  // start.
  const char* h = crypt_r(code.c_str(), hash.c_str(), data.get());
  if (!h || h[0] == '*') return false;
  const std::size_t n = std::strlen(h);
  // The lengths are compared first so that CRYPTO_memcmp stays inside both buffers; its running
  // time does not depend on where they differ.
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

void count_failed_attempt(db::DbMutex& db, const std::string& session_id) {
  auto guard = db.lock();
  guard.conn().execute(
      "UPDATE message_sessions SET attempt_count = COALESCE(attempt_count, 0) + 1, updated_at = ?2 WHERE id = ?1",
      session_id, db::now_iso());
}

namespace {

// Refuses a fresh code while the conversation had kFreshCodesPerHour of them in the last
// hour.
void check_fresh_cap(db::Connection& conn, const SessionKey& k) {
  if (events_since(conn, k, "fresh", true, 3600) < kFreshCodesPerHour) return;
  const std::optional<std::string> oldest = conn.query_row(
      "SELECT MIN(created_at) FROM otp_events WHERE wedding_id = ?1 AND channel = ?2 AND sender_key = ?3 AND kind = "
      "'fresh' AND created_at > ?4",
      [](const db::Statement& st) { return st.opt_text(0); }, k.wedding_id, k.channel, k.sender, iso_in(-3600));
  const std::int64_t now = support::clock::unix_now();
  // A slot frees when the oldest fresh code leaves the window: sent 3000 s ago, it leaves 600 s,
  // told as 10 minutes.
  const std::int64_t until = stored_seconds(oldest).value_or(now) + 3600;
  throw FreshCodeLimitError(std::max<std::int64_t>(1, (until - now + 59) / 60));
}

// The first pass refuses before any time is spent on bcrypt. The second repeats every check, since
// parallel calls could all pass the first one and together exceed a cap.
void store_code(db::DbMutex& db, const std::string& session_id, const std::string& code, bool fresh) {
  {
    auto guard = db.lock();
    auto& conn = guard.conn();
    const SessionKey k = session_key(conn, session_id);
    db::Transaction tx(conn);
    try {
      check_block(conn, k);
    } catch (const OtpBlockedError&) {
      tx.commit();  // the notice stays recorded
      throw;
    }
    tx.commit();
    if (fresh) check_fresh_cap(conn, k);
    check_caps(conn, k);
  }
  const std::string hash = hash_otp(code);  // without the mutex
  auto guard = db.lock();
  auto& conn = guard.conn();
  // The recount, the new hash and the events share one transaction; a refusal thrown before the
  // commit leaves the earlier code in place.
  db::Transaction tx(conn);
  const SessionKey k = session_key(conn, session_id);
  check_block(conn, k);
  if (fresh) check_fresh_cap(conn, k);
  check_caps(conn, k);
  // attempt_count is left alone on purpose of the cap: asking for another code gives no new tries.
  conn.execute(
      "UPDATE message_sessions SET otp_hash = ?2, otp_expires = ?3, state = 'OTP_PENDING', updated_at = ?4 "
      "WHERE id = ?1",
      session_id, hash, iso_in(kOtpLifetimeSeconds), db::now_iso());
  add_event(conn, k, "code");
  // A fresh code is recorded under both kinds, so it uses up the general caps as well as its own.
  if (fresh) add_event(conn, k, "fresh");
  tx.commit();
}

}  // namespace

void store_otp(db::DbMutex& db, const std::string& session_id, const std::string& code) {
  store_code(db, session_id, code, false);
}

void store_fresh_otp(db::DbMutex& db, const std::string& session_id, const std::string& code) {
  store_code(db, session_id, code, true);
}

bool confirm_otp(db::DbMutex& db, const std::string& session_id, const std::string& code) {
  return check_otp(db, session_id, code) == CodeCheck::Confirmed;
}

CodeCheck check_otp(db::DbMutex& db, const std::string& session_id, const std::string& code) {
  std::string hash;
  bool expired = false;
  {
    auto guard = db.lock();
    auto& conn = guard.conn();
    struct Row {
      std::optional<std::string> hash, expires, blocked;
      std::int64_t attempts;
    };
    const Row r = conn.query_row(
        "SELECT otp_hash, otp_expires, COALESCE(attempt_count, 0), blocked_until FROM message_sessions WHERE id = ?1",
        [](const db::Statement& st) { return Row{st.opt_text(0), st.opt_text(1), st.opt_text(3), st.int64(2)}; },
        session_id);
    const std::int64_t now = support::clock::unix_now();
    if (r.blocked) {
      auto until = stored_seconds(r.blocked);
      if (!until || *until > now) return CodeCheck::Wrong;  // unreadable counts as blocked
    }
    const SessionKey k = session_key(conn, session_id);
    // Catches a block earned in another conversation of the same job and sender, which this row's
    // blocked_until does not show.
    if (!k.wedding_id.empty() && events_since(conn, k, "block", true, kBlockSeconds) > 0) return CodeCheck::Wrong;
    // Three wrong codes leave the count at 3; the next call lands here, starts the block and
    // answers Wrong without looking at the code, even a right one.
    if (r.attempts >= kMaxAttempts) {
      db::Transaction tx(conn);
      conn.execute("UPDATE message_sessions SET state = 'BLOCKED', blocked_until = ?2, updated_at = ?3 WHERE id = ?1",
                   session_id, iso_in(kBlockSeconds), db::now_iso());
      if (!k.wedding_id.empty()) add_event(conn, k, "block");
      tx.commit();
      return CodeCheck::Wrong;
    }
    // A confirmed code has its hash cleared, so typing it again ends here.
    if (!r.hash || !r.expires) return CodeCheck::Wrong;
    auto expires = stored_seconds(r.expires);
    hash = *r.hash;
    // A code typed in the very second of its expiry is still accepted.
    if (!expires || *expires < now) {
      expired = true;  // unreadable counts as expired
    } else {
      // The attempt is claimed before bcrypt runs, so parallel attempts never pass the cap.
      conn.execute("UPDATE message_sessions SET attempt_count = COALESCE(attempt_count, 0) + 1, updated_at = ?2 "
                   "WHERE id = ?1",
                   session_id, db::now_iso());
    }
  }
  // The guard's scope has ended by now, which count_failed_attempt needs because it takes the
  // mutex itself.
  if (expired) {
    // A late right code is no failed attempt; a wrong one is, expired or not.
    if (otp_matches(code, hash)) return CodeCheck::Expired;  // without the mutex
    count_failed_attempt(db, session_id);
    return CodeCheck::Wrong;
  }
  if (!otp_matches(code, hash)) return CodeCheck::Wrong;  // without the mutex
  auto guard = db.lock();
  auto& conn = guard.conn();
  // While bcrypt ran, the code may have been replaced or confirmed by another call, or the
  // conversation blocked. IS, unlike =, yields 0 and not NULL when the hash was cleared.
  const bool still = conn.query_row(
      "SELECT otp_hash IS ?2 AND (blocked_until IS NULL OR blocked_until <= ?3) AND state <> 'BLOCKED' "
      "FROM message_sessions WHERE id = ?1",
      [](const db::Statement& st) { return st.int64(0) != 0; }, session_id, hash, db::now_iso());
  if (!still) return CodeCheck::Wrong;
  // Gives back the attempt claimed above: after two wrong codes the right one raises the count to
  // 3 and returns it to 2. The mutex is held since the re-check, so no other holder can write in
  // between.
  conn.execute(
      "UPDATE message_sessions SET state = 'VERIFIED', otp_hash = NULL, attempt_count = MAX(COALESCE(attempt_count, "
      "1) - 1, 0), updated_at = ?2 WHERE id = ?1",
      session_id, db::now_iso());
  return CodeCheck::Confirmed;
}

bool phones_match(std::string_view a, std::string_view b) {
  auto digits = [](std::string_view s) {
    std::string d;
    for (char c : s)
      if (c >= '0' && c <= '9') d += c;
    return d;
  };
  const std::string da = digits(a), db_ = digits(b);
  // Also keeps the size() - 10 offsets below from wrapping around.
  if (da.size() < 10 || db_.size() < 10) return false;
  // "+90 555 000 11 22" and "0555 000 11 22" both end in 5550001122 and so match, whatever the
  // prefix.
  return da.compare(da.size() - 10, 10, db_, db_.size() - 10, 10) == 0;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_bcrypt_cost(int cost) { g_cost.store(cost); }
}  // namespace testing
#endif

}  // namespace vellano::verification
