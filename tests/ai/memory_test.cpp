// ctest-labels: assistant
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai/memory.h"
#include "app/bridge_fixture.h"
#include "support/clock.h"

namespace vellano::testing {
namespace {

namespace mem = ai::memory;
using nlohmann::json;

// The tests drive the chat store straight through its functions against the fixture's database,
// and once more through the named commands. Rows are also planted or read with raw SQL where a
// state can't be reached, or seen, through the functions. Stamps come from a clock the tests can
// pin or move, and the pruning tests rely on it to make stamps equal.
class MemoryTest : public AppFixture {
 protected:
  void TearDown() override {
    // The clock override is shared state outside the fixture, so it is undone here; otherwise a
    // frozen time would carry over into the next test.
    support::clock::testing::reset();
    AppFixture::TearDown();
  }
  void freeze() { support::clock::testing::set(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))); }
  // Reads the stored value itself, which get_active_thread_id can't show: a cleared setting is ""
  // here but nullopt there. The guard must live until the read is done.
  std::optional<std::string> setting() {
    auto g = db->lock();
    return mem::read_setting(g.conn());
  }
  // Plants a value behind the module's back, replacing an existing row for the key if there is
  // one.
  void put_setting(const std::string& v) {
    auto g = db->lock();
    g->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", mem::kActiveThreadSetting, v);
  }
};

TEST(AssistantTitles, TruncateAndFirstLine) {
  const std::string s48(48, 'a');
  // The limit is 48 characters, not bytes: 47 x plus "ş" is 49 bytes yet stays whole. The ellipsis
  // comes on top of the 48, so a cut title has 49 characters. Blank input falls back to the
  // default title.
  const std::pair<std::string, std::string> truncate[] = {
      {s48, s48},
      {s48 + "b", s48 + "…"},
      {"   \t ", "Yeni sohbet"},
      {"a  b\t\tc\n d", "a b c d"},
      {std::string(47, 'x') + "ş", std::string(47, 'x') + "ş"},
      {std::string(48, 'x') + "şş", std::string(48, 'x') + "…"},
  };
  for (const auto& [in, out] : truncate) EXPECT_EQ(mem::truncate_title(in), out) << in;
  // Just the text before the first line break or "[[" marker counts, then it is trimmed. An empty
  // first line gives the default title; "ikinci" on the second line is not used instead.
  const std::pair<std::string, std::string> first[] = {
      {"\nikinci", "Yeni sohbet"},
      {"[[PDF:/tmp/a.pdf]]", "Yeni sohbet"},
      {"Rapor hazır [[EXCEL:/x.xlsx]] sonra", "Rapor hazır"},
      {"bir\niki", "bir"},
      {"satır\r\nsonra", "satır"},
      {"  Son 3 ay özeti  ", "Son 3 ay özeti"},
  };
  for (const auto& [in, out] : first) EXPECT_EQ(mem::title_from_message(in), out) << in;
}

TEST(AssistantKeywords, WordsLowerCasedSplitAndCapped) {
  // "ne" and "ab" are dropped but "çö" stays, which fits a minimum length counted in UTF-8 bytes:
  // two letters there take four bytes.
  EXPECT_EQ(mem::extract_keywords("Düğün'ler, NE zaman? çö ab İşler"), "düğün ler zaman çö şler");  // "İ" lower-cases to "i" + U+0307, which splits
  std::string twenty;
  // Twenty distinct words go in and the first twelve come out, in input order.
  for (int i = 0; i < 20; ++i) twenty += fmt::format("Kelime{} ", i);
  EXPECT_EQ(mem::extract_keywords(twenty),
            "kelime0 kelime1 kelime2 kelime3 kelime4 kelime5 kelime6 kelime7 kelime8 kelime9 kelime10 kelime11");
  EXPECT_EQ(mem::extract_keywords("a b"), "");
}

TEST_F(MemoryTest, AppendToUnknownThreadStoresNothing) {
  try {
    mem::append_chat_message(*db, "nope", "user", "x");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Sohbet bulunamadı");
  }
  // The error alone would not prove that the insert was skipped or undone.
  EXPECT_EQ(count_rows("assistant_messages"), 0);
}

TEST_F(MemoryTest, PruningKeepsTheLatestAndEqualStampsKeepInsertionOrder) {
  freeze();  // every stamp is equal: order falls back to insertion
  const auto t = mem::create_thread(*db, "");
  // 201 messages exceed the cap of 200 by one, so "0" is pruned and "1" to "200" remain. A limit
  // of 100 then takes the newest, "101" to "200", and returns them oldest first.
  for (int i = 0; i < 201; ++i) mem::append_chat_message(*db, t.id, "user", std::to_string(i));
  EXPECT_EQ(mem::thread_message_count(*db, t.id), 200);
  auto hist = mem::load_chat_history(*db, t.id, 100);
  ASSERT_EQ(hist.size(), 100u);
  EXPECT_EQ(hist.front().content, "101");
  EXPECT_EQ(hist.back().content, "200");
  auto all = mem::load_chat_history(*db, t.id, 1000);
  EXPECT_EQ(all.front().content, "1");
}

TEST_F(MemoryTest, HundredAndFirstThreadDropsTheOldestWithItsMessages) {
  freeze();
  const auto first = mem::create_thread(*db, "ilk");
  // This is the sole message in the database, so a count of zero later shows that pruning a thread
  // removes its messages too.
  mem::append_chat_message(*db, first.id, "user", "eski");
  // The first thread is touched first; the 100 created after it are newer.
  for (int i = 0; i < 100; ++i) mem::create_thread(*db, fmt::format("t{}", i));
  auto threads = mem::list_threads(*db, 1000);
  EXPECT_EQ(threads.size(), 100u);
  // The list runs newest first, and with equal stamps the last created thread leads. Creating a
  // thread also makes it active, hence the matching id below.
  EXPECT_EQ(threads.front().title, "t99");
  for (const auto& t : threads) EXPECT_NE(t.id, first.id);
  EXPECT_EQ(count_rows("assistant_messages"), 0);
  EXPECT_EQ(mem::get_active_thread_id(*db), threads.front().id);
}

TEST_F(MemoryTest, ActiveThreadFollowsDeletionAndVanishedIds) {
  const auto a = mem::create_thread(*db, "A");
  // Gives B a later stamp than A, so their order does not hang on two calls landing in the same
  // instant.
  support::clock::testing::advance(std::chrono::seconds(1));
  const auto b = mem::create_thread(*db, "B");
  EXPECT_EQ(mem::get_active_thread_id(*db), b.id);
  mem::delete_thread(*db, b.id);
  // Deleting the active thread blanks the setting; thread A is not promoted, although it still
  // exists.
  EXPECT_EQ(setting(), "");
  EXPECT_EQ(mem::get_active_thread_id(*db), std::nullopt);
  // An id with no thread behind it reads as no active thread, and that read also writes "" back.
  // The setting is therefore checked after the getter.
  put_setting("vanished");
  EXPECT_EQ(mem::get_active_thread_id(*db), std::nullopt);
  EXPECT_EQ(setting(), "");
  // Unlike the getter, this call picks a remaining thread, and once none is left it creates one
  // with the default title.
  EXPECT_EQ(mem::ensure_active_thread(*db), a.id);
  mem::delete_thread(*db, a.id);
  const std::string made = mem::ensure_active_thread(*db);
  auto threads = mem::list_threads(*db, 10);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].id, made);
  EXPECT_EQ(threads[0].title, "Yeni sohbet");
}

TEST_F(MemoryTest, ClearAllEmptiesThreadsMessagesMemoryAndSetting) {
  const auto t = mem::create_thread(*db, "x");
  mem::store_exchange(*db, t.id, "soru", "cevap");
  EXPECT_EQ(count_rows("assistant_memory"), 1);
  mem::clear_all_threads(*db);
  EXPECT_EQ(count_rows("assistant_threads"), 0);
  EXPECT_EQ(count_rows("assistant_messages"), 0);
  EXPECT_EQ(count_rows("assistant_memory"), 0);
  EXPECT_EQ(setting(), "");
}

TEST_F(MemoryTest, OrphanMessagesAreAdoptedAndTitled) {
  {
    // The inner block releases the lock before list_threads uses the same database.
    auto g = db->lock();
    // NULL and '' both count as having no thread. The title comes from the earliest user message,
    // so the older assistant row '1' is passed over and "Eski soru" is used.
    g->execute("INSERT INTO assistant_messages (id, thread_id, role, content, created_at) VALUES "
               "('1', NULL, 'assistant', 'merhaba', '2024-01-01T00:00:00+00:00'),"
               "('2', '', 'user', 'Eski soru\nikinci', '2024-01-01T00:00:01+00:00'),"
               "('3', NULL, 'user', 'sonraki', '2024-01-01T00:00:02+00:00')");
    // A thread already titled "Önceki sohbet" gets its title from its first user message as well.
    g->execute("INSERT INTO assistant_threads (id, title, created_at, updated_at) VALUES ('p', 'Önceki sohbet', 'a', 'a')");
    g->execute("INSERT INTO assistant_messages (id, thread_id, role, content, created_at) VALUES "
               "('4', 'p', 'user', 'Yer tutucu', '2024-01-01T00:00:03+00:00')");
  }
  // Listing is what triggers the adoption and retitling; no other call into the module comes
  // before it.
  auto threads = mem::list_threads(*db, 10);
  ASSERT_EQ(threads.size(), 2u);
  std::map<std::string, mem::AssistantThread> by_title;
  for (const auto& t : threads) by_title[t.title] = t;
  ASSERT_TRUE(by_title.count("Eski soru"));
  EXPECT_EQ(by_title["Eski soru"].message_count, 3);
  ASSERT_TRUE(by_title.count("Yer tutucu"));
  // Retitling leaves updated_at alone, so an old thread does not jump up the list.
  EXPECT_EQ(by_title["Yer tutucu"].updated_at, "a");
}

TEST_F(MemoryTest, MemoryKeepsFiveHundred) {
  freeze();
  // One entry over the cap of 500 pushes out "soru 0", the first inserted, even though the stamps
  // are equal. The padding checks that question and answer are trimmed before storage.
  for (int i = 0; i < 501; ++i) mem::save_memory(*db, fmt::format("  soru {}  ", i), " cevap ");
  EXPECT_EQ(count_rows("assistant_memory"), 500);
  auto g = db->lock();
  EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM assistant_memory WHERE question = 'soru 0'",
                         [](db::Statement& s) { return s.int64(0); }),
            0);
  // The keywords come from the question alone: "cevap" does not appear among them.
  EXPECT_EQ(g->query_row("SELECT answer || '|' || keywords FROM assistant_memory WHERE question = 'soru 500'",
                         [](db::Statement& s) { return s.text(0); }),
            "cevap|soru 500");
}

TEST_F(MemoryTest, StoreExchangeTitlesOnceAndActivates) {
  const auto t = mem::create_thread(*db, "");
  // Created second, so this thread is active until the exchange below moves the setting back to t.
  const auto other = mem::create_thread(*db, "");
  mem::store_exchange(*db, t.id, "İlk soru\nayrıntı", "yanıt");
  // The title was taken from the first question, so this second one must not replace it.
  mem::store_exchange(*db, t.id, "İkinci", "yanıt2");
  auto hist = mem::load_chat_history(*db, t.id, 100);
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[0].role, "user");
  EXPECT_EQ(hist[1].role, "assistant");
  EXPECT_EQ(hist[3].content, "yanıt2");
  EXPECT_EQ(mem::list_threads(*db, 1).at(0).title, "İlk soru");
  EXPECT_EQ(mem::get_active_thread_id(*db), t.id);
  (void)other;
  // A failed exchange must leave no half: the counts stay at four messages and two memory rows
  // from the two good exchanges.
  EXPECT_THROW(mem::store_exchange(*db, "gone", "q", "a"), support::Error);
  EXPECT_EQ(count_rows("assistant_messages"), 4);
  EXPECT_EQ(count_rows("assistant_memory"), 2);
}

TEST_F(MemoryTest, ThreadCommandsThroughInvoke) {
  auto made = ok("create_assistant_thread_cmd", json{{"title", "  Düğün   listesi "}});
  ASSERT_TRUE(made.is_object());
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so field order is checked along with the names; a sorted
  // object would start with createdAt.
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "createdAt", "updatedAt", "messageCount"}));
  EXPECT_EQ(made["title"], "Düğün listesi");
  EXPECT_EQ(made["messageCount"], 0);
  const std::string id = made["id"];
  // With no arguments the default title applies. This second thread becomes active, which makes
  // the activation below a real change.
  EXPECT_EQ(ok("create_assistant_thread_cmd")["title"], "Yeni sohbet");
  EXPECT_EQ(ok("get_active_assistant_thread_id_cmd").is_string(), true);
  EXPECT_TRUE(ok("activate_assistant_thread_cmd", json{{"threadId", id}}).is_null());
  EXPECT_EQ(ok("get_active_assistant_thread_id_cmd"), id);
  auto bad = call("activate_assistant_thread_cmd", json{{"threadId", "nope"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Sohbet bulunamadı");
  mem::append_chat_message(*db, id, "user", "soru");
  mem::append_chat_message(*db, id, "assistant", "cevap");
  EXPECT_EQ(ok("get_studio_assistant_history", json{{"threadId", id}}).dump(),
            R"([{"role":"user","content":"soru"},{"role":"assistant","content":"cevap"}])");
  auto list = ok("list_assistant_threads_cmd");
  ASSERT_EQ(list.size(), 2u);
  // The two appended messages refreshed this thread, so it leads the list although the other was
  // created later.
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["messageCount"], 2);
  EXPECT_TRUE(ok("delete_assistant_thread_cmd", json{{"threadId", id}}).is_null());
  // Null even though another thread remains, matching the direct deletion test.
  EXPECT_TRUE(ok("get_active_assistant_thread_id_cmd").is_null());
  EXPECT_EQ(ok("list_assistant_threads_cmd").size(), 1u);
  EXPECT_TRUE(ok("clear_all_assistant_threads_cmd").is_null());
  EXPECT_EQ(ok("list_assistant_threads_cmd").size(), 0u);
  // History for a deleted thread is an empty array, whereas appending to an unknown one is an
  // error.
  EXPECT_EQ(ok("get_studio_assistant_history", json{{"threadId", id}}).dump(), "[]");
}

}  // namespace
}  // namespace vellano::testing
