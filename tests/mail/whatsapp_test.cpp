// ctest-labels: intake
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge_fixture.h"
#include "db/time.h"
#include "mail/relay_stub.h"
#include "mail/whatsapp.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"

namespace vellano::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
namespace wa = mail::whatsapp;

constexpr const char* kKey = "relay-anahtar-Ş1";
constexpr const char* kToken = "wa-token-9f8e7d";
constexpr const char* kPhoneId = "phone-42";

// Each inner list is read as id, sender, text by position with no length check, so it needs at
// least three entries. dump() does the escaping, and json sorts its keys: {{"j1", "+90", "selam"}}
// becomes {"jobs":[{"content":"selam","id":"j1","sender_id":"+90"}]}.
std::string jobs_body(const std::vector<std::vector<std::string>>& jobs) {
  json list = json::array();
  for (const auto& j : jobs) list.push_back({{"id", j[0]}, {"sender_id", j[1]}, {"content", j[2]}});
  return json{{"jobs", list}}.dump();
}

// Drives the poll, the send and the connection test against a scripted relay, with settings and
// job records in the fixture's database. The request time-outs and the test clock belong to no
// object, so they are reset both before and after a test; a value set in one test would otherwise
// reach the next.
class RelayTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    wa::testing::reset_timeouts();
    support::clock::testing::reset();
  }
  void TearDown() override {
    wa::testing::reset_timeouts();
    support::clock::testing::reset();
    AppFixture::TearDown();
  }

  // Loads the settings first and saves them whole, so fields other than these four keep their
  // values. The relay's client id and the last-poll stamp are separate rows that tests write
  // through set(), and they outlive a call to configure().
  void configure(const std::string& url, const std::string& phone = kPhoneId, const std::string& token = kToken,
                 const std::string& key = kKey) {
    auto g = db->lock();
    auto s = settings::load_settings(g.conn());
    s.relay_url = url;
    s.whatsapp_phone_id = phone;
    s.whatsapp_token = token;
    s.relay_api_key = key;
    settings::save_settings(g.conn(), s);
  }
  void set(const std::string& key, const std::string& value) {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), key, value);
  }
  // An absent row comes back as nullopt and an empty one as "". The tests rely on the difference:
  // nullopt is the proof that a failed registration or poll wrote nothing.
  std::optional<std::string> setting(const std::string& key) {
    auto g = db->lock();
    return settings::store::get_setting(g.conn(), key);
  }
  // Returns a copy read under a lock that ends with this call, so the result can be passed on
  // together with *db, as in ensure_client_id(*db, settings()). Later changes in the database do
  // not reach the copy.
  settings::AppSettings settings() {
    auto g = db->lock();
    return settings::load_settings(g.conn());
  }
  // Every inbound message fails to be stored, so the engine fails whatever it would say.
  void make_engine_fail() {
    auto g = db->lock();
    // RAISE(ABORT) undoes the insert and raises the error in the statement that tried it. The
    // trigger has no WHEN, so it refuses both directions and stays in this test's database until
    // the end.
    g->exec("CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  }
  // Success is the empty string, so comparing with "" asserts that the poll did not throw. Only
  // what() is returned; the longer cause is in full() of support::Error and has to be caught
  // separately.
  std::string poll_error() {
    try {
      wa::poll_whatsapp(mail::services_of(state()));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The "ok: " prefix keeps a success text apart from an error text, so one expected string per
  // case can cover both outcomes.
  std::string test_error() {
    try {
      return "ok: " + wa::test_relay_connection(*state().db);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // gtest builds a new fixture for each test, so the log of requests starts empty. Within a test,
  // script() replaces the answers but the log goes on growing, so the expected counts add up over
  // all the scripts and polls before them.
  RelayStub stub;
};

// Outer white space goes first, then every slash at the end, while a path such as /v1 stays. Input
// of white space alone gives "", which callers treat as no address at all.
TEST(RelayBase, TrimsAndDropsTrailingSlashes) {
  EXPECT_EQ(wa::relay_base("  https://relay.example//  "), "https://relay.example");
  EXPECT_EQ(wa::relay_base("https://relay.example/v1/"), "https://relay.example/v1");
  EXPECT_EQ(wa::relay_base(" \t "), "");
}

TEST(RelayBase, OnlyHttpsOrLoopbackHttpIsReached) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"HTTPS://Relay.Example:8443/yol/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://localhost:9000/", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080", true},
      {"http://relay.example", false},
      {"http://127.0.0.1.relay.example", false},
      {"http://10.0.0.5", false},
      {"ftp://127.0.0.1", false},
      {"relay.example", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    if (c.allowed) {
      EXPECT_NO_THROW(wa::checked_relay_base(c.url)) << c.url;
    } else {
      try {
        wa::checked_relay_base(c.url);
        // Reached only when the call before it did not throw; without this line a URL that was
        // wrongly accepted would pass the test unnoticed.
        ADD_FAILURE() << c.url;
      } catch (const support::Error& e) {
        EXPECT_STREQ(e.what(), wa::kUnsafeRelayUrlText) << c.url;
      }
    }
  }
}

TEST_F(RelayTest, PollRegistersFetchesWithTheTrimmedBaseAndStamps) {
  // The id is full of characters with a meaning in a query, to show that it is encoded on the way
  // out: / becomes %2F, the space %20, ? %3F and & %26. The stored row keeps the raw id, so it is
  // encoded once per request and never twice. The unknown field "extra" must not make the answer
  // unreadable.
  stub.script({{"POST /api/client/register", {{200, R"({"client_id":"c/1 ?&x","extra":5})"}}},
               {"GET /api/client/jobs", {{200, R"({"jobs":[]})"}}}});
  configure("  " + stub.base() + "//  ");
  // A fixed clock makes the stamp exact: the poll writes the current Unix time in seconds, here
  // 1800000000.
  support::clock::testing::set(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  ASSERT_EQ(poll_error(), "");

  auto reg = stub.requests("POST", "/api/client/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["path"], "/api/client/register");
  EXPECT_EQ(reg[0]["body"], R"({"photographer_name":"Vellano"})");
  EXPECT_EQ(reg[0]["headers"]["x-api-key"], kKey);
  EXPECT_EQ(reg[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(setting("relay_client_id"), std::optional<std::string>("c/1 ?&x"));

  auto jobs = stub.requests("GET", "/api/client/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["path"], "/api/client/jobs?client_id=c%2F1%20%3F%26x");
  EXPECT_EQ(jobs[0]["headers"]["x-api-key"], kKey);
  EXPECT_EQ(setting("whatsapp_last_poll_ok"), std::optional<std::string>("1800000000"));

  // The id is kept: the next poll registers no more.
  ASSERT_EQ(poll_error(), "");
  EXPECT_EQ(stub.requests("POST", "/api/client/register").size(), 1u);
  EXPECT_EQ(stub.requests("GET", "/api/client/jobs").size(), 2u);
}

TEST_F(RelayTest, RegistrationNameAndStoredIds) {
  struct Case {
    const char* name;
    std::optional<std::string> studio_name;
    std::optional<std::string> stored_id;
    std::string sent_body;  // empty: no registration
  };
  // For the name, absent and empty differ: no row sends "Vellano", an empty row sends "". For the
  // id they are the same: both lead to a registration. A stored id that is not empty is returned
  // untouched, spaces included, and no request is made.
  const Case cases[] = {
      {"no name row", std::nullopt, std::nullopt, R"({"photographer_name":"Vellano"})"},
      {"empty name", std::string(""), std::nullopt, R"({"photographer_name":""})"},
      {"a name", std::string("Işık Stüdyo"), std::nullopt, R"({"photographer_name":"Işık Stüdyo"})"},
      {"empty stored id", std::nullopt, std::string(""), R"({"photographer_name":"Vellano"})"},
      {"stored id", std::nullopt, std::string(" kayıtlı "), ""},
  };
  // One scripted answer is enough for the four cases that register, as the last answer of a route
  // is given again for further requests.
  stub.script({{"POST /api/client/register", {{200, R"({"client_id":"yeni"})"}}}});
  configure(stub.base());
  std::size_t before = 0;
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before set() takes its own. Both rows are deleted
      // because the id stored by one case would keep the next from registering.
      auto g = db->lock();
      g->exec("DELETE FROM settings WHERE key IN ('studio_name', 'relay_client_id')");
    }
    if (c.studio_name) set("studio_name", *c.studio_name);
    if (c.stored_id) set("relay_client_id", *c.stored_id);
    const std::string id = wa::ensure_client_id(*db, settings());
    auto reg = stub.requests("POST", "/api/client/register");
    if (c.sent_body.empty()) {
      EXPECT_EQ(id, *c.stored_id) << c.name;
      EXPECT_EQ(reg.size(), before) << c.name;
    } else {
      EXPECT_EQ(id, "yeni") << c.name;
      ASSERT_EQ(reg.size(), before + 1) << c.name;
      EXPECT_EQ(reg.back()["body"], c.sent_body) << c.name;
      EXPECT_EQ(setting("relay_client_id"), std::optional<std::string>("yeni")) << c.name;
    }
    // The log holds the registrations of all cases so far, so each case is compared with the count
    // left by the one before: one more if it registered, the same if it used the stored id.
    before = reg.size();
  }
}

TEST_F(RelayTest, RegistrationFailures) {
  struct Case {
    RelayAnswer answer;
    const char* text;
  };
  // A redirect is not followed but counts as a refusal, quoted with its empty body. With a success
  // status, a client_id that is absent, not a string or given twice makes the answer unreadable.
  // The last body has 1100 × 1024 = 1126400 bytes and fails as a request, with the text also used
  // for a relay that cannot be reached, instead of being parsed.
  const Case cases[] = {
      {{403, "yasak"}, "Relay kaydı reddedildi: yasak"},
      {{302, ""}, "Relay kaydı reddedildi: "},
      {{200, R"({"client":"x"})"}, "Relay yanıtı okunamadı"},
      {{200, R"({"client_id":7})"}, "Relay yanıtı okunamadı"},
      {{200, R"({"client_id":"a","client_id":"b"})"}, "Relay yanıtı okunamadı"},
      {{200, R"(["a"])"}, "Relay yanıtı okunamadı"},
      {{200, "değil json"}, "Relay yanıtı okunamadı"},
      {{200, std::string(1100 * 1024, ' ')}, "Relay kaydı başarısız"},
  };
  configure(stub.base());
  for (const auto& c : cases) {
    stub.script({{"POST /api/client/register", {c.answer}}});
    try {
      wa::ensure_client_id(*db, settings());
      ADD_FAILURE() << c.text;
    } catch (const support::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // A failed registration leaves no row behind, so the next attempt registers again instead of
    // going on with a broken id.
    EXPECT_EQ(setting("relay_client_id"), std::nullopt);
  }
  // Nothing listens: the request itself fails.
  configure("http://127.0.0.1:1");
  EXPECT_EQ(poll_error(), "Relay kaydı başarısız");
}

TEST_F(RelayTest, NothingHappensWithoutPhoneIdOrToken) {
  set("relay_client_id", "c1");
  // Only the first element spells out its type: the list's type is deduced from it, and the bare
  // braces after it are converted to the same pair.
  for (auto [phone, token] : {std::pair<const char*, const char*>{"", kToken}, {kPhoneId, ""}, {"", ""}}) {
    configure(stub.base(), phone, token);
    EXPECT_EQ(poll_error(), "");
  }
  configure("   ");
  EXPECT_EQ(poll_error(), "");
  EXPECT_TRUE(stub.requests().empty());
  // A poll that had nothing to do leaves no stamp, otherwise the status would call an unconfigured
  // connection active.
  EXPECT_EQ(setting("whatsapp_last_poll_ok"), std::nullopt);
}

TEST_F(RelayTest, EmptyKeyIsStillSentByThePoll) {
  set("relay_client_id", "c1");
  stub.script({{"GET /api/client/jobs", {{200, R"({"jobs":[]})"}}}});
  configure(stub.base(), kPhoneId, kToken, "");
  ASSERT_EQ(poll_error(), "");
  auto jobs = stub.requests("GET", "/api/client/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  // If the header had not been sent, this lookup would give null, which does not equal "". So the
  // check proves that the header went out with an empty value. The connection test, unlike the
  // poll, refuses an empty key.
  EXPECT_EQ(jobs[0]["headers"]["x-api-key"], "");
  EXPECT_EQ(test_error(), "Relay API anahtarı girin");
}

TEST_F(RelayTest, JobListFailuresStampNothingAndHandleNoJob) {
  struct Case {
    RelayAnswer answer;
    const char* text;
  };
  // The list is accepted or refused as a whole: one job without its content, with a numeric id or
  // with a repeated key spoils it, even though the rest of the JSON is well formed. An empty
  // object is an error too, not an empty list.
  const Case cases[] = {
      {{500, "iç hata"}, "Relay iş kuyruğu hatası: iç hata"},
      {{200, R"({"jobs":[{"id":"j1","sender_id":"+905551112233"}]})"}, "Relay iş listesi okunamadı"},
      {{200, R"({"jobs":[{"id":5,"sender_id":"+905551112233","content":"x"}]})"}, "Relay iş listesi okunamadı"},
      {{200, R"({"jobs":{}})"}, "Relay iş listesi okunamadı"},
      {{200, R"({"jobs":[],"jobs":[]})"}, "Relay iş listesi okunamadı"},
      {{200, R"({"jobs":[{"id":"a","id":"b","sender_id":"s","content":"c"}]})"}, "Relay iş listesi okunamadı"},
      {{200, "{}"}, "Relay iş listesi okunamadı"},
  };
  set("relay_client_id", "c1");
  configure(stub.base());
  for (const auto& c : cases) {
    stub.script({{"GET /api/client/jobs", {c.answer}}});
    EXPECT_EQ(poll_error(), c.text);
  }
  // The path is matched as a prefix, so "/" covers every POST: neither a message nor a completion
  // went out.
  EXPECT_TRUE(stub.requests("POST", "/").empty());
  EXPECT_EQ(count_rows("relay_jobs"), 0);
  EXPECT_EQ(count_rows("messages"), 0);
  EXPECT_EQ(setting("whatsapp_last_poll_ok"), std::nullopt);

  configure("http://127.0.0.1:1");
  EXPECT_EQ(poll_error(), "Relay iş kuyruğu alınamadı");
}

TEST_F(RelayTest, AFailedJobGetsTheApologyAndAFailedCompletionDoesNotStopThePoll) {
  set("relay_client_id", "c1");
  make_engine_fail();
  // j/2 has an entry of its own, placed before the wildcard that would match it too, so that only
  // its completion fails. The slash in the id shows that it is encoded as %2F in the path but
  // written plainly in the log.
  stub.script({{"GET /api/client/jobs",
                {{200, jobs_body({{"j1", "+905550000001", "merhaba"},
                                  {"j/2", "+905550000002", "fotoğraflar?"},
                                  {"j3", "+905550000003", "selam"}})}}},
               {"POST /api/client/jobs/j%2F2/complete", {{500, "olmadı"}}},
               {"POST /api/client/jobs/*/complete", {{200, "{}"}}},
               {"POST /api/whatsapp/send", {{200, "{}"}}}});
  configure(stub.base());
  ::testing::internal::CaptureStderr();
  const std::string error = poll_error();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(error, "");
  EXPECT_THAT(err, HasSubstr("WhatsApp mesajı işlenemedi (+905550000002): "));
  EXPECT_THAT(err, HasSubstr("Relay job tamamlanamadı (j/2): Job tamamlanamadı: olmadı"));

  auto sends = stub.requests("POST", "/api/whatsapp/send");
  ASSERT_EQ(sends.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // An ordered_json keeps the order of insertion, and the request body is compared byte for
    // byte, so these four assignments must stay in this order. With i = 1 the recipient is
    // +905550000002.
    nlohmann::ordered_json expected;
    expected["message"] = wa::kApologyText;
    expected["phone_id"] = kPhoneId;
    expected["to"] = "+90555000000" + std::to_string(i + 1);
    expected["token"] = kToken;
    EXPECT_EQ(sends[i]["body"], expected.dump());
    EXPECT_EQ(sends[i]["headers"]["x-api-key"], kKey);
  }
  auto completes = stub.requests("POST", "/api/client/jobs/");
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[0]["path"], "/api/client/jobs/j1/complete");
  EXPECT_EQ(completes[1]["path"], "/api/client/jobs/j%2F2/complete");
  EXPECT_EQ(completes[2]["path"], "/api/client/jobs/j3/complete");
  const std::string apology_reply = json{{"reply", wa::kApologyText}}.dump();
  for (const auto& c : completes) EXPECT_EQ(c["body"], apology_reply);
  // The stamp says that the job list was fetched, not that the jobs went well: here the engine
  // failed for all three and one completion was refused.
  EXPECT_TRUE(setting("whatsapp_last_poll_ok").has_value());
  // Each job is recorded with its reply even when the engine fails or the completion is refused.
  // That record is what lets a job offered again be answered without being handled again.
  EXPECT_EQ(count_rows("relay_jobs"), 3);
}

TEST_F(RelayTest, AJobOfferedAgainIsOnlyCompletedAgainWithTheSameReply) {
  set("relay_client_id", "c1");
  make_engine_fail();
  // The first completion gets the 503, so from the relay's side the job is still open after this
  // poll, while the customer already has the apology.
  stub.script({{"GET /api/client/jobs", {{200, jobs_body({{"j1", "+905550000001", "merhaba"}})}}},
               {"POST /api/client/jobs/*/complete", {{503, ""}, {200, "{}"}}},
               {"POST /api/whatsapp/send", {{200, "{}"}}}});
  configure(stub.base());
  ASSERT_EQ(poll_error(), "");
  // The relay offers it again after the failed completion; once more in the same list.
  stub.script({{"GET /api/client/jobs",
                {{200, jobs_body({{"j1", "+905550000001", "merhaba"}, {"j1", "+905550000001", "merhaba"}})}}},
               {"POST /api/client/jobs/*/complete", {{200, "{}"}}},
               {"POST /api/whatsapp/send", {{200, "{}"}}}});
  ASSERT_EQ(poll_error(), "");
  EXPECT_EQ(stub.requests("POST", "/api/whatsapp/send").size(), 1u);
  auto completes = stub.requests("POST", "/api/client/jobs/j1/complete");
  // One completion from the first poll and two from the second, where the job stands twice in the
  // list: 1 + 2 = 3. The message to the customer stays at one, because a recorded job is only
  // completed again.
  ASSERT_EQ(completes.size(), 3u);
  const std::string apology_reply = json{{"reply", wa::kApologyText}}.dump();
  for (const auto& c : completes) EXPECT_EQ(c["body"], apology_reply);
  EXPECT_EQ(count_rows("relay_jobs"), 1);
}

TEST_F(RelayTest, TheEnginesReplyIsSentOnceAndAJobOfferedAgainGetsItAgain) {
  set("relay_client_id", "c1");
  const std::string list = jobs_body({{"j1", "+905550000001", "Merhaba, düğün fotoğraflarımızı alabilir miyiz?"}});
  // Two polls run against this script: the first completion is answered with 500, the second with
  // 200, and the job is in the list both times.
  stub.script({{"GET /api/client/jobs", {{200, list}}},
               {"POST /api/client/jobs/*/complete", {{500, ""}, {200, "{}"}}},
               {"POST /api/whatsapp/send", {{200, "{}"}}}});
  configure(stub.base());
  ASSERT_EQ(poll_error(), "");
  ASSERT_EQ(poll_error(), "");

  auto sends = stub.requests("POST", "/api/whatsapp/send");
  ASSERT_EQ(sends.size(), 1u);
  const json sent = json::parse(sends[0]["body"].get<std::string>());
  EXPECT_EQ(sent["to"], "+905550000001");
  // The test does not fix the engine's wording. It takes the text that was sent and requires the
  // same text in both completions, in the job's record and in the stored outbound message.
  const std::string reply = sent["message"];
  EXPECT_FALSE(reply.empty());
  EXPECT_NE(reply, wa::kApologyText);
  auto completes = stub.requests("POST", "/api/client/jobs/j1/complete");
  ASSERT_EQ(completes.size(), 2u);
  for (const auto& c : completes) EXPECT_EQ(json::parse(c["body"].get<std::string>())["reply"], reply);

  auto g = db->lock();
  EXPECT_EQ(g->query_row("SELECT reply FROM relay_jobs WHERE job_id = 'j1'", [](db::Statement& st) { return st.text(0); }),
            reply);
  EXPECT_EQ(g->query_row("SELECT COUNT(*) FROM messages WHERE direction = 'inbound'",
                         [](db::Statement& st) { return st.int64(0); }),
            1);
  EXPECT_EQ(g->query_row("SELECT content FROM messages WHERE direction = 'outbound'",
                         [](db::Statement& st) { return st.text(0); }),
            reply);
}

TEST_F(RelayTest, AnEngineFailureAfterTheClaimIsAnsweredWithTheApologyOnce) {
  set("relay_client_id", "c1");
  {
    auto g = db->lock();
    // Unlike make_engine_fail(), this refuses outbound rows only. The customer's message and the
    // claim on the job are stored, and the engine fails afterwards, when it stores its answer. The
    // second poll then meets a job that is already claimed.
    g->exec(
        "CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.direction = 'outbound' "
        "BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  }
  stub.script({{"GET /api/client/jobs", {{200, jobs_body({{"j1", "+905550000001", "merhaba"}})}}},
               {"POST /api/client/jobs/*/complete", {{200, "{}"}}},
               {"POST /api/whatsapp/send", {{200, "{}"}}}});
  configure(stub.base());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(poll_error(), "");
  ASSERT_EQ(poll_error(), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("WhatsApp mesajı işlenemedi (+905550000001): "));

  // The customer's message was taken in once, with its claim; the engine did not run again.
  EXPECT_EQ(count_rows("messages"), 1);
  auto sends = stub.requests("POST", "/api/whatsapp/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(json::parse(sends[0]["body"].get<std::string>())["message"], wa::kApologyText);
  auto completes = stub.requests("POST", "/api/client/jobs/j1/complete");
  ASSERT_EQ(completes.size(), 2u);
  for (const auto& c : completes) EXPECT_EQ(json::parse(c["body"].get<std::string>())["reply"], wa::kApologyText);
}

TEST_F(RelayTest, RecordedJobsOlderThanThirtyDaysGoAtEachPoll) {
  set("relay_client_id", "c1");
  stub.script({{"GET /api/client/jobs", {{200, R"({"jobs":[]})"}}}});
  configure(stub.base());
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  support::clock::testing::set(now);
  {
    auto g = db->lock();
    const long long t = 1'800'000'000;
    // The limit is 30 × 86400 = 2592000 seconds. The first row is one second older than that and
    // goes, the second is 29 days old and stays. The job list is empty, so the clean-up does not
    // depend on a job arriving.
    g->execute("INSERT INTO relay_jobs (job_id, reply, handled_at) VALUES ('eski', 'x', ?1), ('yeni', 'y', ?2)",
               db::format_iso(t - 30 * 86400 - 1, 0), db::format_iso(t - 29 * 86400, 0));
  }
  ASSERT_EQ(poll_error(), "");
  auto g = db->lock();
  // group_concat joins all the ids with commas, so the single name also proves that no other row
  // is left.
  EXPECT_EQ(g->query_row("SELECT group_concat(job_id) FROM relay_jobs", [](db::Statement& s) { return s.text(0); }),
            "yeni");
}

TEST_F(RelayTest, SendRefusesWhatIsMissingAndSendsTheBodyInOrder) {
  stub.script({{"POST /api/whatsapp/send", {{200, "ignored"}, {400, "numara geçersiz"}}}});
  // A copy that is changed here and never saved: the send works from the settings it is handed,
  // not from those in the database.
  auto s = settings();
  struct Case {
    std::string url, phone, token;
    const char* text;
  };
  // Each of these is refused before a request is made, which the empty log after the loop
  // confirms. A URL of spaces counts as none given, and a missing phone id and a missing token
  // share one text.
  const Case cases[] = {
      {"  ", kPhoneId, kToken, wa::kRelayUrlMissingText},
      {stub.base(), "", kToken, wa::kApiMissingText},
      {stub.base(), kPhoneId, "", wa::kApiMissingText},
      {"http://relay.example", kPhoneId, kToken, wa::kUnsafeRelayUrlText},
  };
  for (const auto& c : cases) {
    s.relay_url = c.url;
    s.whatsapp_phone_id = c.phone;
    s.whatsapp_token = c.token;
    try {
      wa::send_whatsapp_message(s, "+905551112233", "metin");
      ADD_FAILURE() << c.text;
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_TRUE(stub.requests().empty());

  s.relay_url = stub.base() + "/";
  s.whatsapp_phone_id = kPhoneId;
  s.whatsapp_token = kToken;
  s.relay_api_key = kKey;
  wa::send_whatsapp_message(s, " +90 555 ", "Merhaba \"ş\"\nikinci satır");
  auto sends = stub.requests("POST", "/api/whatsapp/send");
  ASSERT_EQ(sends.size(), 1u);
  // In this raw literal \" and \n are two characters each, as JSON escapes them. The recipient
  // keeps its outer spaces: the send passes it on as given.
  EXPECT_EQ(sends[0]["body"],
            R"({"message":"Merhaba \"ş\"\nikinci satır","phone_id":"phone-42","to":" +90 555 ","token":"wa-token-9f8e7d"})");
  try {
    wa::send_whatsapp_message(s, "+90", "x");
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), "WhatsApp gönderimi başarısız: numara geçersiz");
  }
  s.relay_url = "http://127.0.0.1:1";
  // The inner catch checks the text and throws again so that EXPECT_THROW can check the type. If
  // nothing were thrown, the inner check would be skipped and the outer one would fail.
  EXPECT_THROW(
      {
        try {
          wa::send_whatsapp_message(s, "+90", "x");
        } catch (const support::Error& e) {
          EXPECT_STREQ(e.what(), "Relay sunucusuna bağlanılamadı");
          throw;
        }
      },
      support::Error);
}

TEST_F(RelayTest, TheSendTimeOutBoundsTheWholeRequest) {
  // The relay would answer with success after 20 s: only the time-out makes the send fail.
  stub.script({{"POST /api/whatsapp/send", {{200, "{}", 20.0}}}});
  wa::testing::Timeouts t;
  // Only the send limit is changed; the other time-outs keep their defaults. At 400 ms against an
  // answer due after 20 s the request must give up. what() is then the same as for an unreachable
  // relay, and only full() tells that it timed out.
  t.send = std::chrono::milliseconds(400);
  wa::testing::set_timeouts(t);
  auto s = settings();
  s.relay_url = stub.base();
  s.whatsapp_phone_id = kPhoneId;
  s.whatsapp_token = kToken;
  try {
    wa::send_whatsapp_message(s, "+90", "x");
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), "Relay sunucusuna bağlanılamadı");
    EXPECT_THAT(e.full(), HasSubstr("timed out"));
  }
}

TEST_F(RelayTest, AnEchoingRelayPutsNoSecretOrTextIntoErrorsOrTheLog) {
  // The link stands for a signed download address. Its middle part is searched for in the errors
  // and the log below, so the two strings must be changed together.
  const std::string link = "https://indir.example/d/eyJhbGciOiJIUzI1NiJ9.c2lnbmVkLXRva2Vu.Zm9v";
  const std::string text = "Dosyalarınız hazır 🎉\nİndirme linkiniz:\n" + link + "\nİyi günler";
  stub.script({{"POST /api/whatsapp/send", {{500, "", 0, true}}},
               {"POST /api/client/register", {{403, "", 0, true}}},
               {"GET /api/client/jobs", {{500, "", 0, true}}}});
  configure(stub.base());
  auto s = settings();
  ::testing::internal::CaptureStderr();
  std::string send_error;
  try {
    wa::send_whatsapp_message(s, "+905551112233", text);
  } catch (const support::Error& e) {
    send_error = e.full();
  }
  // No client id is stored yet, so this poll ends at the refused registration. The id is set
  // afterwards so that the second poll gets as far as the job list, the message and the
  // completion.
  const std::string poll = poll_error();
  set("relay_client_id", "c1");
  stub.script({{"GET /api/client/jobs", {{200, jobs_body({{"j1", "+905550000001", "merhaba"}})}}},
               {"POST /api/client/jobs/*/complete", {{500, "", 0, true}}},
               {"POST /api/whatsapp/send", {{500, "", 0, true}}}});
  make_engine_fail();
  const std::string poll2 = poll_error();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(send_error, HasSubstr("WhatsApp gönderimi başarısız: "));
  EXPECT_THAT(poll, HasSubstr("Relay kaydı reddedildi: "));
  // A message and a completion that the relay refuses are written to the log and do not end the
  // poll, so the leaks to look for on this path are in the captured output, not in an exception.
  EXPECT_EQ(poll2, "");
  EXPECT_THAT(err, HasSubstr("Relay job tamamlanamadı (j1)"));
  for (const std::string& out : {send_error, poll, err}) {
    EXPECT_THAT(out, Not(HasSubstr(kToken))) << out;
    EXPECT_THAT(out, Not(HasSubstr(kKey))) << out;
    EXPECT_THAT(out, Not(HasSubstr("c2lnbmVkLXRva2Vu"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("Üzgünüz"))) << out;
  }
}

TEST_F(RelayTest, AQuotedBodyIsCutTo300Bytes) {
  // The body has 150 + 200 = 350 bytes, and the first 300 are quoted: all of the x and 150 of the
  // y. In the other body ş takes two bytes, the 300th and 301st, so the cut falls back to the 299
  // bytes before it.
  stub.script({{"POST /api/whatsapp/send", {{500, std::string(150, 'x') + std::string(200, 'y')}}},
               {"POST /api/client/register", {{500, std::string(299, 'a') + "ş" + "zz"}}}});
  configure(stub.base());
  auto s = settings();
  try {
    wa::send_whatsapp_message(s, "+90", "m");
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "WhatsApp gönderimi başarısız: " + std::string(150, 'x') + std::string(150, 'y'));
  }
  try {
    wa::ensure_client_id(*db, s);
    ADD_FAILURE();
  } catch (const support::Error& e) {
    // Never half a character.
    EXPECT_EQ(std::string(e.what()), "Relay kaydı reddedildi: " + std::string(299, 'a'));
  }
}

TEST_F(RelayTest, TheHttpsRuleHoldsForPollSendAndTest) {
  set("relay_client_id", "c1");
  configure("http://relay.example");
  // The rule's own text, rather than the one for a failed request, shows that the address is
  // judged before a connection is tried. Poll, connection test and send each have to apply the
  // rule, since each can be called without the others.
  EXPECT_EQ(poll_error(), wa::kUnsafeRelayUrlText);
  EXPECT_EQ(test_error(), wa::kUnsafeRelayUrlText);
  auto s = settings();
  try {
    wa::send_whatsapp_message(s, "+90", "x");
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), wa::kUnsafeRelayUrlText);
  }
  EXPECT_EQ(setting("whatsapp_last_poll_ok"), std::nullopt);
}

TEST_F(RelayTest, ConnectionTest) {
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    std::vector<std::pair<std::string, std::vector<RelayAnswer>>> script;
    std::string result;
  };
  // The order matters: "success" stores inst-7, and "stored id" reads it back with no registration
  // scripted. The URL is checked before the key, and " / " shrinks to nothing. Any success status
  // will do for the health check, 204 included, while a redirect is a failure.
  const std::vector<Case> cases = {
      {"no url", " / ", kKey, {}, "Relay sunucu URL'si girin"},
      {"no key", stub.base(), "", {}, "Relay API anahtarı girin"},
      {"health 503", stub.base(), kKey, {{"GET /health", {{503, "bakımda"}}}},
       "Relay sunucusu yanıt vermiyor (HTTP 503 Service Unavailable)"},
      {"health redirect", stub.base(), kKey, {{"GET /health", {{301, ""}}}},
       "Relay sunucusu yanıt vermiyor (HTTP 301 Moved Permanently)"},
      {"registration refused", stub.base(), kKey,
       {{"GET /health", {{200, "ok"}}}, {"POST /api/client/register", {{401, "anahtar yanlış"}}}},
       "Relay kaydı reddedildi: anahtar yanlış"},
      {"success", stub.base() + "/", kKey,
       {{"GET /health", {{200, "ok"}}}, {"POST /api/client/register", {{201, R"({"client_id":"inst-7"})"}}}},
       "ok: Relay bağlantısı başarılı. İstemci ID: inst-7"},
      {"stored id", stub.base(), kKey, {{"GET /health", {{204, ""}}}},
       "ok: Relay bağlantısı başarılı. İstemci ID: inst-7"},
      {"unreachable", "http://127.0.0.1:1", kKey, {}, "Relay sunucusuna ulaşılamadı"},
  };
  for (const auto& c : cases) {
    stub.script(c.script);
    // Phone id and token are left empty on purpose: the connection test needs only the address and
    // the key, whereas a poll would do nothing without them.
    configure(c.url, "", "", c.key);
    EXPECT_EQ(test_error(), c.result) << c.name;
  }
  // The health check goes out without the key; the key is first sent with the registration.
  for (const auto& h : stub.requests("GET", "/health")) EXPECT_FALSE(h["headers"].contains("x-api-key"));
  // Only "registration refused" and "success" got as far as registering.
  EXPECT_EQ(stub.requests("POST", "/api/client/register").size(), 2u);
}

TEST_F(RelayTest, TheCommandsStoreReportAndTest) {
  set("relay_client_id", "kalır");
  stub.script({{"GET /health", {{200, "ok"}}}});
  auto status = ok("configure_whatsapp",
                   json{{"phoneId", " p1 "}, {"token", kToken}, {"relayUrl", stub.base()}, {"relayApiKey", kKey}});
  // Parsing the expected text and dumping it again gives both sides the same spacing, while the
  // ordered type still compares the order of the fields. The phone id comes back with its spaces,
  // so it is stored as typed.
  EXPECT_EQ(status.dump(), nlohmann::ordered_json::parse(
                               R"({"configured":true,"connected":false,"phone_id":" p1 ","message":"Yapılandırıldı. Relay bağlantısını test edin."})")
                               .dump());
  auto s = settings();
  EXPECT_EQ(s.whatsapp_phone_id, " p1 ");
  EXPECT_EQ(s.relay_url, stub.base());
  {
    // In the store, under the generation the database names.
    auto g = db->lock();
    const auto gen = settings::store::secrets_generation(g.conn());
    // The key and the token are looked up in the secret store under an item name that includes the
    // generation read from the database, so a lookup by the setting's name alone would not find
    // them.
    EXPECT_EQ(secrets->items().at(settings::store::secret_item_key("relay_api_key", gen)), kKey);
    EXPECT_EQ(secrets->items().at(settings::store::secret_item_key("whatsapp_token", gen)), kToken);
  }
  // Saving new relay settings keeps the client id, so the test that follows reports it without
  // registering.
  EXPECT_EQ(setting("relay_client_id"), std::optional<std::string>("kalır"));
  EXPECT_EQ(ok("test_whatsapp_relay").get<std::string>(), "Relay bağlantısı başarılı. İstemci ID: kalır");

  stub.script({{"GET /health", {{500, ""}}}});
  auto failed = call("test_whatsapp_relay");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Relay sunucusu yanıt vermiyor (HTTP 500 Internal Server Error)");

  auto missing = call("configure_whatsapp", json{{"phoneId", "p"}, {"token", "t"}, {"relayUrl", "u"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr("relayApiKey"));
}

TEST_F(RelayTest, StatusTable) {
  const long long now = 1'800'000'000;
  support::clock::testing::set(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  struct Case {
    const char* name;
    std::string phone, token, url, key;
    std::optional<std::string> stamp;
    bool configured, connected;
    const char* message;
  };
  const char* kMissing = "WhatsApp API bilgileri eksik. Meta Business hesabından Phone ID ve Token girin.";
  const char* kNoRelay = "Relay sunucu adresi eksik. cloud/relay kurulumunu tamamlayın.";
  const char* kActive = "WhatsApp aktif — gelen mesajlar otomatik işleniyor.";
  const char* kTest = "Yapılandırıldı. Relay bağlantısını test edin.";
  const std::string n = std::to_string(now);
  // Phone id and token make it configured; connected also needs the relay's address and key and a
  // stamp less than 120 s old: 119 s passes, 120 s does not. A stamp in the future counts as
  // fresh. A leading plus is read, but a minus, a space, letters, an empty value or 2^64, one more
  // than 64 bits hold, count as never polled.
  const Case cases[] = {
      {"nothing", "", "", "", "", std::nullopt, false, false, kMissing},
      {"only phone", "p", "", "https://r", "k", n, false, false, kMissing},
      {"no relay key", "p", "t", "https://r", "", n, true, false, kNoRelay},
      {"no relay url", "p", "t", "", "k", n, true, false, kNoRelay},
      {"never polled", "p", "t", "https://r", "k", std::nullopt, true, false, kTest},
      {"119 s", "p", "t", "https://r", "k", std::to_string(now - 119), true, true, kActive},
      {"120 s", "p", "t", "https://r", "k", std::to_string(now - 120), true, false, kTest},
      {"future", "p", "t", "https://r", "k", std::to_string(now + 5000), true, true, kActive},
      {"plus sign", "p", "t", "https://r", "k", "+" + std::to_string(now - 3), true, true, kActive},
      {"abc", "p", "t", "https://r", "k", std::string("abc"), true, false, kTest},
      {"negative", "p", "t", "https://r", "k", std::string("-5"), true, false, kTest},
      {"space", "p", "t", "https://r", "k", " " + n, true, false, kTest},
      {"overflow", "p", "t", "https://r", "k", std::string("18446744073709551616"), true, false, kTest},
      {"empty", "p", "t", "https://r", "k", std::string(""), true, false, kTest},
  };
  for (const auto& c : cases) {
    configure(c.url, c.phone, c.token, c.key);
    {
      auto g = db->lock();
      // Removes the stamp of the case before, otherwise "never polled" would find a fresh one and
      // show as connected.
      g->exec("DELETE FROM settings WHERE key = 'whatsapp_last_poll_ok'");
    }
    if (c.stamp) set("whatsapp_last_poll_ok", *c.stamp);
    auto st = ok("get_whatsapp_status");
    EXPECT_EQ(st["configured"], c.configured) << c.name;
    EXPECT_EQ(st["connected"], c.connected) << c.name;
    EXPECT_EQ(st["phone_id"], c.phone) << c.name;
    EXPECT_EQ(st["message"], c.message) << c.name;
  }
}

TEST_F(RelayTest, StatusNeverFailsWithTheSecretStoreLocked) {
  configure("https://r", "p-9", kToken, kKey);
  set("whatsapp_last_poll_ok", std::to_string(support::clock::unix_now()));
  // Everything for an active connection is in place, the fresh stamp included, so the locked store
  // alone turns both flags off. The phone id is still reported, and the store's own error text
  // becomes the message instead of failing the command.
  secrets->fail_reads(true);
  auto st = ok("get_whatsapp_status");
  EXPECT_EQ(st["configured"], false);
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["phone_id"], "p-9");
  EXPECT_EQ(st["message"], "anahtar deposu kilitli");
  secrets->fail_reads(false);
}

}  // namespace
}  // namespace vellano::testing
