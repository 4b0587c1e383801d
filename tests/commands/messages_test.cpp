// ctest-labels: engine bridge
//
// The studio's conversation commands through the command bridge, over a real database
// and, for replies by e-mail, a real SMTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/bridge_fixture.h"
#include "commands/messages.h"
#include "db/time.h"
#include "settings/settings.h"
#include "mail/smtp.h"
#include "support/clock.h"
#include "support/smtp_server.h"

namespace vellano::testing {
namespace {

using nlohmann::json;
namespace smtp = mail::smtp;

// Rows are seeded with plain SQL, the commands are run through the bridge helpers, and the results
// are read back from later commands or straight from the tables. Seeding past the commands lets a
// test choose ids, states and timestamps that a command would set itself.
class MessageCommands : public AppFixture {
 protected:
  void TearDown() override {
    // The SMTP transport and the clock are overridden through free functions, so the overrides
    // outlive the fixture object. They are cleared here so that the next test in the process does
    // not inherit a fixed time or another server's CA file.
    smtp::testing::reset_transport();
    support::clock::testing::reset();
    AppFixture::TearDown();
  }

  // The guard lives until the function returns, so the database is free again when the test goes
  // on to call a command. The other seeding helpers follow the same pattern.
  void exec(const std::string& sql) {
    auto g = db->lock();
    g->exec(sql);
  }

  void job(const std::string& id, const std::optional<std::string>& bride, const std::optional<std::string>& groom) {
    auto g = db->lock();
    g->execute(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary) "
        "VALUES (?1, '2025-06-14', 'Çırağan', ?2, ?3, ?4, '+905551112233')",
        id, bride, groom, id + "@example.com");
  }

  // attempt_count is fixed at 2, a value other than zero, so that a test can see whether a command
  // reset it. updated_at comes from the caller because it decides the place in the list. Without a
  // wedding_id the conversation is linked to no job.
  void session(const std::string& id, const std::string& channel, const std::string& sender, const std::string& state,
               const std::string& updated_at, const std::optional<std::string>& wedding_id = std::nullopt) {
    auto g = db->lock();
    g->execute(
        "INSERT INTO message_sessions (id, channel, sender_id, wedding_id, state, attempt_count, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 2, '2025-01-01T00:00:00+00:00', ?6)",
        id, channel, sender, wedding_id, state, updated_at);
  }

  // This inserts the message row alone and leaves the conversation's updated_at as it was seeded.
  // The caller gives created_at, so rows can go in out of time order.
  void message(const std::string& id, const std::string& session_id, const std::string& direction,
               const std::string& content, const std::string& created_at) {
    auto g = db->lock();
    g->execute("INSERT INTO messages (id, session_id, direction, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               id, session_id, direction, content, created_at);
  }

  // The order of the list is kept, so comparing the result checks the sorting as well as which
  // rows are present.
  std::vector<std::string> ids(const nlohmann::ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"]);
    return out;
  }

  // Reads the column itself, so a check on the time does not depend on what list_sessions shows or
  // hides.
  std::string updated_at(const std::string& session_id) {
    auto g = db->lock();
    return g->query_row("SELECT updated_at FROM message_sessions WHERE id = ?1",
                        [](db::Statement& s) { return s.text(0); }, session_id);
  }

  // Points the stored settings at the local server and makes the transport accept its certificate
  // through the CA file. The settings are loaded, changed and saved as a whole, so fields not
  // named here keep their values. The server must outlive the sends that use its ports.
  void configure_smtp(const SmtpServer& server) {
    smtp::testing::Transport t;
    t.ca_file = server.ca_file.string();
    smtp::testing::set_transport(t);
    auto g = db->lock();
    settings::AppSettings s = settings::load_settings(g.conn());
    s.smtp_host = "127.0.0.1";
    s.smtp_port = static_cast<std::uint16_t>(server.starttls_port);
    s.smtp_user = SmtpServer::kUser;
    s.smtp_password = SmtpServer::kPassword;
    settings::save_settings(g.conn(), s);
  }
};

// 150 conversations: the list is the first 100 of the order (not delivered first, then
// the newest change), minus the ones the studio may not see.
TEST_F(MessageCommands, ListTakesTheFirstHundredInOrderThenHidesWhatIsNotShown) {
  // A model of the seeded rows, from which the expected list is worked out independently of the
  // command.
  struct Row {
    std::string id;
    bool delivered;
    bool hidden;
    std::string updated;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) {
    Row r;
    r.id = fmt::format("s{:03}", i);
    // i % 7 == 3 picks 3, 10, 17 and so on up to 143, which makes 21 hidden conversations.
    r.hidden = i % 7 == 3;
    // Hidden wins over delivered: 10 is even but hidden, so it is seeded as IDLE. Of the 75 even
    // numbers 10 are hidden, which leaves 65 delivered and 64 visible ones still open.
    r.delivered = !r.hidden && i % 2 == 0;
    // The times are one minute apart, so there are no ties and a higher i is newer.
    r.updated = db::format_iso(1750000000 + i * 60, 0);
    if (r.hidden) {
      // An e-mail sender without a job, a customer state or an inbound message.
      session(r.id, "email", fmt::format("kisi{}@example.org", i), "IDLE", r.updated);
    } else if (r.delivered) {
      session(r.id, "whatsapp", fmt::format("90555{:07}", i), "DELIVERED", r.updated);
    } else {
      session(r.id, "whatsapp", fmt::format("90555{:07}", i), "WEDDING_SEARCH", r.updated);
    }
    rows.push_back(r);
  }
  // One more delivered conversation, updated after every other: it stays behind them.
  session("latest-delivered", "email", "gelin@example.com", "DELIVERED", db::format_iso(1760000000, 0));
  // The model needs this row too. Its time lies after that of s149, so it would head the list if
  // delivery did not count first.
  rows.push_back({"latest-delivered", true, false, db::format_iso(1760000000, 0)});

  std::vector<Row> order = rows;
  // Undelivered rows sort first, then the later time. The times are compared as text, which gives
  // the order in time because they all come from the same formatter.
  std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) {
    if (a.delivered != b.delivered) return !a.delivered;
    return a.updated > b.updated;
  });
  std::vector<std::string> expected;
  // The cut comes before the filter, so hidden rows use up places. The first 100 hold 85
  // undelivered rows, 21 of them hidden, then latest-delivered and 14 more delivered ones. That
  // leaves 79 expected ids.
  for (std::size_t i = 0; i < 100; ++i) {
    if (!order[i].hidden) expected.push_back(order[i].id);
  }

  const auto list = ok("list_sessions");
  EXPECT_EQ(ids(list), expected);
  // Exactly 100 rows here would mean that the hidden ones had been filtered out before the limit
  // was applied.
  EXPECT_LT(list.size(), 100u);
  // The cut falls among the delivered ones; visible ones further down stay out.
  EXPECT_TRUE(order[99].delivered);
  // order[99] is s118 and order[100] is s116. As s116 is visible, its absence from the list can
  // only come from the cut.
  EXPECT_FALSE(order[100].hidden);
  // The delivered ones come last; the newest of them first.
  const auto first_delivered =
      std::find_if(list.begin(), list.end(), [](const auto& r) { return r["state"] == "DELIVERED"; });
  // The iterator is dereferenced next, so a list without a delivered conversation has to stop the
  // test here.
  ASSERT_NE(first_delivered, list.end());
  EXPECT_EQ((*first_delivered)["id"], "latest-delivered");
  // Checking the whole tail shows that no open conversation is mixed in among the delivered ones.
  EXPECT_TRUE(std::all_of(first_delivered, list.end(), [](const auto& r) { return r["state"] == "DELIVERED"; }));
}

TEST_F(MessageCommands, LabelsComeFromTheBrideNameAndAreNullWithoutIt) {
  // The four jobs cover both names, a missing groom, a missing bride and an empty bride. A missing
  // groom becomes an empty string after the ampersand, while a missing bride makes the whole label
  // null.
  job("both", "Ayşe", "Mehmet");
  job("no-groom", "Zeynep", std::nullopt);
  job("no-bride", std::nullopt, "Ali");
  job("empty-bride", "", "Can");
  // The times fall by one minute from a to e, so list[0] to list[4] below are these conversations
  // in the order they are written here.
  session("a", "whatsapp", "905550000001", "WEDDING_CONFIRMED", "2026-01-01T10:05:00+00:00", "both");
  session("b", "whatsapp", "905550000002", "WEDDING_CONFIRMED", "2026-01-01T10:04:00+00:00", "no-groom");
  session("c", "whatsapp", "905550000003", "WEDDING_CONFIRMED", "2026-01-01T10:03:00+00:00", "no-bride");
  session("d", "whatsapp", "905550000004", "WEDDING_CONFIRMED", "2026-01-01T10:02:00+00:00", "empty-bride");
  session("e", "whatsapp", "905550000005", "IDLE", "2026-01-01T10:01:00+00:00");

  const auto list = ok("list_sessions");
  ASSERT_EQ(list.size(), 5u) << list.dump();
  EXPECT_EQ(list[0]["wedding_label"], "Ayşe & Mehmet");
  EXPECT_EQ(list[1]["wedding_label"], "Zeynep & ");
  EXPECT_TRUE(list[2]["wedding_label"].is_null());
  // The link to the job is still reported when the label is null, so a null label does not mean
  // that there is no job.
  EXPECT_EQ(list[2]["wedding_id"], "no-bride");
  // An empty bride name is a value, unlike NULL, so the label is still built from it.
  EXPECT_EQ(list[3]["wedding_label"], " & Can");
  EXPECT_TRUE(list[4]["wedding_label"].is_null());
  EXPECT_TRUE(list[4]["wedding_id"].is_null());

  std::vector<std::string> keys;
  // The reply is an ordered_json, so iterating gives the keys in the order the command wrote them.
  // A field that is added, dropped or moved changes this list.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "channel", "sender_id", "wedding_id", "state", "attempt_count",
                                            "created_at", "updated_at", "wedding_label", "unproved_sender",
                                            "link_wait"}));
  EXPECT_EQ(list[0]["attempt_count"], 2);
  EXPECT_TRUE(list[0]["link_wait"].is_null());
}

TEST_F(MessageCommands, AnUnreadableRowFailsTheList) {
  session("a", "whatsapp", "905550000001", "IDLE", "2026-01-01T10:05:00+00:00");
  // A NULL state cannot be read as the text the command expects. The whole list has to fail, so
  // that a damaged row does not silently vanish from it.
  exec("UPDATE message_sessions SET state = NULL");
  const auto r = call("list_sessions");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(MessageCommands, MessagesOldestFirstAndNoneForAnUnknownConversation) {
  session("s", "whatsapp", "905550000001", "IDLE", "2026-01-01T10:05:00+00:00");
  // m2 is inserted before m1, so a reply in insertion order would fail the check. m3 has a
  // fraction of a second in its time.
  message("m2", "s", "outbound", "Kodunuz gönderildi", "2026-01-01T10:02:00+00:00");
  message("m1", "s", "inbound", "Merhaba", "2026-01-01T10:01:00+00:00");
  message("m3", "s", "inbound", "Teşekkürler", "2026-01-01T10:03:00.5+00:00");
  const auto list = ok("get_session_messages", json{{"sessionId", "s"}});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"m1", "m2", "m3"}));
  // Comparing the dump fixes the key order and rules out additional fields.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"m1","session_id":"s","direction":"inbound","content":"Merhaba","created_at":"2026-01-01T10:01:00+00:00"})");
  // An unknown conversation gives an empty array and no error, unlike the commands that send or
  // delete.
  EXPECT_EQ(ok("get_session_messages", json{{"sessionId", "yok"}}), nlohmann::ordered_json::array());
}

TEST_F(MessageCommands, AWhatsAppReplyIsStoredTrimmedAndSentNowhere) {
  SmtpServer server;
  // SMTP is fully set up although the channel is WhatsApp. The missing connection checked below
  // therefore comes from the channel and not from absent settings.
  configure_smtp(server);
  // With the clock held still, the stored times can be compared exactly.
  support::clock::testing::set(*db::parse_iso("2026-06-20T12:00:00+00:00"));
  session("w", "whatsapp", "905550000001", "WEDDING_CONFIRMED", "2026-01-01T10:05:00+00:00");

  auto empty = call("send_session_message", json{{"sessionId", "w"}, {"content", " \t\n\u00a0 "}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "Mesaj boş olamaz");
  // A refused text must leave no trace: no message row, and no new time that would move the
  // conversation up the list.
  EXPECT_EQ(count_rows("messages"), 0);
  EXPECT_EQ(updated_at("w"), "2026-01-01T10:05:00+00:00");

  EXPECT_TRUE(ok("send_session_message", json{{"sessionId", "w"}, {"content", " Merhaba "}}).is_null());
  const auto list = ok("get_session_messages", json{{"sessionId", "w"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "Merhaba");
  EXPECT_EQ(list[0]["direction"], "outbound");
  EXPECT_EQ(list[0]["created_at"], "2026-06-20T12:00:00+00:00");
  // The message and the conversation carry the same time, since a reply also counts as a change of
  // the conversation.
  EXPECT_EQ(updated_at("w"), "2026-06-20T12:00:00+00:00");
  EXPECT_TRUE(server.connections().empty());
  // State, job and attempts are untouched.
  const auto s = ok("list_sessions");
  EXPECT_EQ(s[0]["state"], "WEDDING_CONFIRMED");
  EXPECT_EQ(s[0]["attempt_count"], 2);

  // The text is valid here, so the lookup is what fails.
  auto unknown = call("send_session_message", json{{"sessionId", "yok"}, {"content", "Merhaba"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "Konuşma bulunamadı");
  // The empty text is refused before the conversation is looked up.
  EXPECT_EQ(call("send_session_message", json{{"sessionId", "yok"}, {"content", ""}}).error, "Mesaj boş olamaz");
}

TEST_F(MessageCommands, AnEmailReplyGoesToTheSenderAndAFailedOneStaysStored) {
  SmtpServer server({"kayip@example.com"});
  configure_smtp(server);
  // "ok" starts one minute newer than "bad". The last check therefore passes only if the failed
  // reply has updated its conversation as well.
  session("ok", "email", "gelin@example.com", "WEDDING_CONFIRMED", "2026-01-01T10:05:00+00:00");
  session("bad", "email", "kayip@example.com", "WEDDING_CONFIRMED", "2026-01-01T10:04:00+00:00");

  EXPECT_TRUE(ok("send_session_message", json{{"sessionId", "ok"}, {"content", "  Fotoğraflarınız hazır.  "}}).is_null());
  ASSERT_EQ(server.mails().size(), 1u);
  EXPECT_EQ(server.envelopes()[0]["to"], json::array({"gelin@example.com"}));
  const auto mail = SmtpServer::read_back(server.mails()[0]);
  // The text is searched for within the body, so the mail may carry other text around it.
  EXPECT_NE(mail["body"].get<std::string>().find("Fotoğraflarınız hazır."), std::string::npos) << mail.dump();
  // The studio's own reply is a personal mail.
  for (const auto& h : mail["headers"]) EXPECT_NE(h[0], "Auto-Submitted") << mail.dump();

  auto failed = call("send_session_message", json{{"sessionId", "bad"}, {"content", "Merhaba"}});
  EXPECT_FALSE(failed.ok);
  // rfind with position 0 is a starts-with test. The prefix tells the user that the message was
  // stored, so sending it again would store it twice.
  EXPECT_EQ(failed.error.rfind("Mesaj kaydedildi ancak e-posta gönderilemedi: ", 0), 0u) << failed.error;
  // Something must follow the prefix, namely the reason for the failure.
  EXPECT_GT(failed.error.size(), std::string("Mesaj kaydedildi ancak e-posta gönderilemedi: ").size());
  // The reason comes from the mail exchange, which uses the login, so the check makes sure that
  // the password is not carried into the text shown.
  EXPECT_EQ(failed.error.find(SmtpServer::kPassword), std::string::npos);
  const auto kept = ok("get_session_messages", json{{"sessionId", "bad"}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["content"], "Merhaba");
  // The count is still the one from the first reply, so nothing was delivered for the failed one.
  EXPECT_EQ(server.mails().size(), 1u);
  // The reply moved the conversation to the top.
  EXPECT_EQ(ok("list_sessions")[0]["id"], "bad");
}

// The mail goes out after the database mutex is released: while the server keeps the
// exchange waiting, the other commands answer.
TEST_F(MessageCommands, TheMailIsSentWithoutTheDatabaseMutex) {
  SmtpServer server;
  configure_smtp(server);
  // This replaces the transport set by configure_smtp, so the CA file has to be given again. The
  // limit of 3000 ms ends the exchange with the silent server and keeps the test short.
  smtp::testing::Transport t;
  t.ca_file = server.ca_file.string();
  t.connect_timeout_ms = 3000;
  t.total_timeout_ms = 3000;
  smtp::testing::set_transport(t);
  {
    auto g = db->lock();
    settings::AppSettings s = settings::load_settings(g.conn());
    // The server takes connections on this port but never sends its greeting, which holds the
    // client in the middle of the exchange.
    s.smtp_port = static_cast<std::uint16_t>(server.silent_port);
    settings::save_settings(g.conn(), s);
  }
  session("e", "email", "gelin@example.com", "WEDDING_CONFIRMED", "2026-01-01T10:05:00+00:00");

  // The command function is called directly on a second thread so that this one can use the bridge
  // meanwhile. The future is declared after the server: if an assertion returns early, its
  // destructor waits for the task before the server goes away.
  auto sending = std::async(std::launch::async, [this] {
    commands::messages::send_session_message(state(), "e", "Merhaba");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // A connection seen by the server proves that sending has begun. The loop gives up after 15
  // seconds, so a send that never connects fails the test and does not hang it.
  while (server.connections().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(server.connections().empty());
  // The exchange is under way and the message already stored.
  EXPECT_EQ(ok("get_session_messages", json{{"sessionId", "e"}}).size(), 1u);
  EXPECT_EQ(ok("list_sessions").size(), 1u);
  // The send must still be running after both commands have answered. Otherwise they might merely
  // have waited for it to finish.
  EXPECT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  try {
    // get() rethrows the exception of the task on this thread, so the timeout of the mail arrives
    // here as a support::Error.
    sending.get();
    ADD_FAILURE() << "a server that never greets cannot take the mail";
  } catch (const support::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Mesaj kaydedildi ancak e-posta gönderilemedi: ", 0), 0u) << e.what();
  }
}

TEST_F(MessageCommands, EditAndDeleteMessages) {
  session("s", "whatsapp", "905550000001", "IDLE", "2026-01-01T10:05:00+00:00");
  message("m1", "s", "inbound", "Merhaba", "2026-01-01T10:01:00+00:00");
  message("m2", "s", "outbound", "Nasıl yardımcı olabilirim?", "2026-01-01T10:02:00+00:00");

  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const Case refused[] = {
      {"update_message", {{"messageId", "yok"}, {"content", "Selam"}}, "Mesaj bulunamadı"},
      {"update_message", {{"messageId", "yok"}, {"content", "   "}}, "Mesaj boş olamaz"},
      {"update_message", {{"messageId", "m1"}, {"content", "\u3000"}}, "Mesaj boş olamaz"},
      {"delete_message", {{"messageId", "yok"}}, "Mesaj bulunamadı"},
      {"delete_session", {{"sessionId", "yok"}}, "Konuşma bulunamadı"},
  };
  for (const Case& c : refused) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.command << " " << c.args.dump();
  }

  // Keys are read in their declared order, so a call missing both names the first.
  auto none = call("update_message", json::object());
  EXPECT_FALSE(none.ok);
  // The key is searched for with its backquotes, so the error has to name the missing argument
  // itself.
  EXPECT_NE(none.error.find("`messageId`"), std::string::npos) << none.error;

  EXPECT_TRUE(ok("update_message", json{{"messageId", "m1"}, {"content", " Selam "}}).is_null());
  auto list = ok("get_session_messages", json{{"sessionId", "s"}});
  ASSERT_EQ(list.size(), 2u);
  // An inbound message can be edited as well. The text is trimmed as for a reply, while the
  // direction and the time stay, so the message keeps its place.
  EXPECT_EQ(list[0]["content"], "Selam");
  EXPECT_EQ(list[0]["direction"], "inbound");
  EXPECT_EQ(list[0]["created_at"], "2026-01-01T10:01:00+00:00");

  EXPECT_TRUE(ok("delete_message", json{{"messageId", "m2"}}).is_null());
  EXPECT_EQ(ids(ok("get_session_messages", json{{"sessionId", "s"}})), std::vector<std::string>{"m1"});
}

TEST_F(MessageCommands, DeletingAConversationTakesItsMessagesAndKeepsDeliveries) {
  job("j", "Ayşe", "Mehmet");
  session("s", "whatsapp", "905550000001", "DELIVERED", "2026-01-01T10:05:00+00:00", "j");
  session("other", "whatsapp", "905550000002", "IDLE", "2026-01-01T10:04:00+00:00");
  message("m1", "s", "inbound", "Merhaba", "2026-01-01T10:01:00+00:00");
  message("m2", "s", "outbound", "Bağlantınız", "2026-01-01T10:02:00+00:00");
  message("m3", "other", "inbound", "Selam", "2026-01-01T10:03:00+00:00");
  // The delivery names both the job and the conversation. Its reference to the conversation is
  // what the deletion must leave alone.
  exec("INSERT INTO deliveries (id, wedding_id, session_id, status) VALUES ('d', 'j', 's', 'sent')");

  EXPECT_TRUE(ok("delete_session", json{{"sessionId", "s"}}).is_null());
  EXPECT_EQ(ok("get_session_messages", json{{"sessionId", "s"}}), nlohmann::ordered_json::array());
  // The table is counted directly: of three messages only m3, from the other conversation, may
  // remain.
  EXPECT_EQ(count_rows("messages"), 1);
  EXPECT_EQ(ids(ok("list_sessions")), std::vector<std::string>{"other"});
  {
    auto g = db->lock();
    // The delivery still holds "s" although that conversation is gone. Code that follows
    // session_id must therefore expect to find no row.
    EXPECT_EQ(g->query_row("SELECT session_id FROM deliveries WHERE id = 'd'",
                           [](db::Statement& st) { return st.text(0); }),
              "s");
  }
  // Deleting twice is an error and not a silent success.
  auto again = call("delete_session", json{{"sessionId", "s"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "Konuşma bulunamadı");
}

}  // namespace
}  // namespace vellano::testing
