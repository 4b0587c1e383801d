// ctest-labels: assistant
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <curl/curl.h>
#include <fmt/format.h>

#include "ai/client.h"
#include "ai/stub.h"
#include "app/bridge_fixture.h"
#include "branding/installation.h"
#include "branding/paths.h"
#include "settings/store.h"

namespace vellano::testing {
namespace {

namespace client = ai::client;
using settings::AppSettings;
using nlohmann::json;
using std::chrono::milliseconds;

// Fixture for the client itself. Tests pass an AppSettings straight to it, so for most of them the
// stored settings play no part, and they compare the request that the stub saw, the recorded waits
// and the error text.
class AiClientTest : public AppFixture {
 protected:
  // Points every provider at the stub and records the waits instead of sleeping.
  void use(const StubServer& stub, milliseconds timeout = milliseconds(5000)) {
    client::Config c;
    c.groq_base = c.gemini_base = c.openai_base = stub.base();
    c.timeout = timeout;
    // Stands in for the real sleep, so a test with three retries finishes at once and can compare
    // the exact waits in milliseconds. The function refers to the fixture and must not be called
    // after the test has ended.
    c.sleep = [this](milliseconds d) { waits.push_back(d.count()); };
    state().ai->set_config(c);
  }
  // nlohmann::json keeps object keys sorted, so "content" comes before "role" in the body whatever
  // the order here. The exact body comparisons below rely on that.
  static json ping() { return json::array({json{{"content", "hi"}, {"role", "user"}}}); }
  client::ChatResponse chat(const AppSettings& s, const std::optional<json>& tools = std::nullopt,
                            client::ChatOptions o = {}) {
    return state().ai->chat_completion_opts(s, *db, ping(), tools, o);
  }
  // Gives the error's text, or a fixed phrase when the call succeeds, so that a missing error
  // fails the comparison.
  std::string chat_error(const AppSettings& s) {
    try {
      chat(s);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::vector<long long> waits;
};

// Puts the same key in all three providers, padded so that trimming can be seen in the header. The
// empty model makes the client choose the provider's default, and the settings need no database.
AppSettings with(const std::string& provider, const std::string& key = "  sk-test-123  ") {
  AppSettings s;
  s.ai_provider = provider;
  s.openai_model = "";
  s.groq_api_key = s.gemini_api_key = s.openai_api_key = key;
  return s;
}

// Compares the body byte for byte. That shows the sorted keys and the default model, and also that
// max_tokens, tools and tool_choice are absent when nobody asked for them.
TEST_F(AiClientTest, EachProviderPostsItsPathBearerAndSortedBody) {
  struct Case {
    const char* provider;
    const char* path;
    const char* model;
  } cases[] = {
      {"groq", "/openai/v1/chat/completions", "llama-3.3-70b-versatile"},
      {"gemini", "/v1beta/openai/chat/completions", "gemini-2.5-flash"},
      {"openai", "/v1/chat/completions", "gpt-4o-mini"},
  };
  for (const auto& c : cases) {
    // A new stub for each provider starts with an empty request list, so the first entry belongs
    // to this row.
    StubServer stub({{200, chat_body("tamam")}});
    use(stub);
    auto r = chat(with(c.provider));
    ASSERT_EQ(r.choices.size(), 1u);
    EXPECT_EQ(r.choices[0].message.content.value_or(""), "tamam");
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.provider;
    EXPECT_EQ(reqs[0]["path"], c.path);
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-test-123");
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(reqs[0]["body"].get<std::string>(),
              std::string(R"({"messages":[{"content":"hi","role":"user"}],"model":")") + c.model + "\"}");
  }
}

TEST_F(AiClientTest, ToolsChoiceAndMaxTokensOnlyWhenGiven) {
  StubServer stub({{200, chat_body("x")}});
  use(stub);
  client::ChatOptions o;
  o.max_tokens = 700;
  // A model given in the options is sent exactly as it is, spaces included, unlike the key, which
  // is trimmed. Giving tools also adds "tool_choice":"auto" without the caller asking for it.
  o.model = " m1 ";
  chat(with("groq"), json::array({json{{"type", "function"}}}), o);
  EXPECT_EQ(stub.requests().at(0)["body"].get<std::string>(),
            R"({"max_tokens":700,"messages":[{"content":"hi","role":"user"}],"model":" m1 ","tool_choice":"auto","tools":[{"type":"function"}]})");
}

TEST_F(AiClientTest, RelaySendsInstallationAndCredentialWithoutAuthorization) {
  StubServer stub({{200, chat_body("ok")}});
  AppSettings s = with("bundled");
  // The relay's address comes from the settings, so use() is not needed here. The padding and the
  // three slashes must go, otherwise the path below would begin with extra slashes.
  s.service_url = "  " + stub.base() + "///  ";
  chat(s);
  // The second call shows that the credential is kept: its body must equal the first one, which a
  // newly made random value would break.
  chat(s);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/ai/chat");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  const json body = json::parse(reqs[0]["body"].get<std::string>());
  const std::string id = branding::installation_id();
  EXPECT_EQ(body["machine_id"], id);
  const std::string secret = body["install_secret"];
  EXPECT_EQ(secret.size(), 43u);  // 32 bytes, Base64url without padding
  EXPECT_EQ(secret.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(reqs[1]["body"], reqs[0]["body"]);  // made once, then read back
  // The credential belongs in the secret store, under its own key. The installation id is a file
  // instead, and the check that follows wants exactly read and write for the owner and nothing for
  // anyone else.
  EXPECT_EQ(secrets->items().at(client::kRelaySecretSetting), secret);
  EXPECT_EQ(std::filesystem::status(branding::resolve_app_data_dir() / "installation-id").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(reqs[0]["body"].get<std::string>().rfind("{\"install_secret\":", 0), 0u);
}

TEST_F(AiClientTest, RelayCredentialThatCannotBeReadFailsTheCall) {
  StubServer stub({{200, chat_body("ok")}});
  AppSettings s = with("bundled");
  s.service_url = stub.base();
  // A read failure is not the same as a missing credential. If it were treated as missing, a new
  // one would be made and the relay would see a different credential for the same installation;
  // the call therefore fails with the store's own error and sends nothing.
  secrets->fail_reads(true);
  EXPECT_EQ(chat_error(s), "anahtar deposu kilitli");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(AiClientTest, ConfigurationErrorsSendNothing) {
  StubServer stub({{200, chat_body("ok")}});
  use(stub);
  struct Case {
    AppSettings s;
    const char* error;
  };
  // Builds relay settings that differ in the address alone, so each error comes from the check of
  // the address.
  auto relay = [](const std::string& url) {
    AppSettings s = with("bundled");
    s.service_url = url;
    return s;
  };
  // Provider names are matched exactly, so "Groq" counts as switched off. Keys made of spaces or a
  // tab count as missing. For the relay, a blank address and a malformed one have different texts;
  // a query, a fragment, another scheme and plain http to a remote host all count as malformed.
  const Case cases[] = {
      {with("Groq"), "AI kapalı"},
      {with("off"), "AI kapalı"},
      {with("groq", "   "), "Groq API anahtarı gerekli"},
      {with("gemini", ""), "Gemini API anahtarı gerekli"},
      {with("openai", " \t"), "OpenAI API anahtarı gerekli"},
      {relay("  "), client::kMissingServiceUrlText},
      {relay("http://192.0.2.1"), client::kBadServiceUrlText},
      {relay("ftp://127.0.0.1"), client::kBadServiceUrlText},
      {relay("https://example.com/?a=1"), client::kBadServiceUrlText},
      {relay("https://example.com/#x"), client::kBadServiceUrlText},
      {relay("nonsense"), client::kBadServiceUrlText},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_error(c.s), c.error) << c.s.ai_provider << " " << c.s.service_url;
  EXPECT_TRUE(stub.requests().empty());
}

// With no wait named in the answer, attempt n waits 2500 ms times n plus 750 ms, which gives 3250,
// 5750 and 8250. The answer to the fourth request is the one returned.
TEST_F(AiClientTest, ThreeRateLimitsThenSuccessRetriesWithLoggedWaits) {
  StubServer stub({{429, "slow down"}, {429, "slow down"}, {429, "slow down"}, {200, chat_body("geldi")}});
  use(stub);
  ::testing::internal::CaptureStderr();
  // The log goes to stderr, which is captured around this call alone, so the lines checked below
  // belong to these retries.
  auto r = chat(with("groq"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.choices.at(0).message.content.value_or(""), "geldi");
  EXPECT_EQ(stub.requests().size(), 4u);
  EXPECT_EQ(waits, (std::vector<long long>{3250, 5750, 8250}));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(err.find(fmt::format("ms bekleniyor (deneme {}/3)", n)), std::string::npos) << err;
  }
}

// One request and three retries are the limit. The error quotes the last answer and not the first,
// so the four bodies differ.
TEST_F(AiClientTest, FourRateLimitsFailWithTheLastBody) {
  StubServer stub({{429, "one"}, {429, "two"}, {429, "three"}, {429, "four"}});
  use(stub);
  EXPECT_EQ(chat_error(with("groq")), "AI isteği başarısız (429 Too Many Requests): four");
  EXPECT_EQ(stub.requests().size(), 4u);
}

// A wait named in the answer replaces the one based on the attempt and gets 750 ms added: 7.66 s
// becomes 8410 and 1m30.5s becomes 91250. A number without a unit counts as seconds. Text that is
// no number, such as "1.2.3s", falls back to the attempt's own wait. The result is capped at 24
// hours, so 24h gives 86400000 without the extra 750.
TEST_F(AiClientTest, RateLimitWaitsReadTheUnit) {
  struct Case {
    int attempt;
    const char* body;
    long long ms;
  } cases[] = {
      {1, "no phrase", 3250},
      {2, "no phrase", 5750},
      {3, "no phrase", 8250},
      {1, "Please try again in 7.66s. Thanks", 8410},
      {1, "try again in 250ms", 1000},
      {1, "try again in 6m0s", 360750},
      {1, "try again in 12", 12750},
      {2, "try again in 1.2.3s", 5750},
      {1, "try again in s", 3250},
      {1, "try again in 1m30.5s", 91250},
      // Huge waits are clamped before they become an integer.
      {1, "try again in 23h59m59s", 86399750},
      {1, "try again in 24h", 86400000},
      {1, "try again in 99999999999999999999h", 86400000},
      {1, "try again in 999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
          "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
          "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
          "999999999999999999999999999999999999s",
       86400000},
      {1, "try again in 1e400s", 1750},  // "1" then an unknown unit: a bare 1 s
  };
  for (const auto& c : cases) EXPECT_EQ(client::rate_limit_wait(c.attempt, c.body).count(), c.ms) << c.body;
}

// A wait this long would leave the studio in front of a frozen reply, so the call gives up without
// sleeping or retrying. The 6m0s row means 360.75 seconds. The huge numbers must take the same
// path and not wrap round to a short wait.
TEST_F(AiClientTest, WaitOverThirtySecondsFailsAtOnce) {
  for (const std::string& wait : std::vector<std::string>{"6m0s", "99999999999999999999999h", std::string(400, '9') + "s"}) {
    waits.clear();
    const std::string body = "Rate limit reached. Please try again in " + wait + ".";
    // A success is queued behind the 429, so a client that did retry would return "x" and fail the
    // comparison of the error.
    StubServer stub({{429, body}, {200, chat_body("x")}});
    use(stub);
    EXPECT_EQ(chat_error(with("groq")), "AI isteği başarısız (429 Too Many Requests): " + body);
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_TRUE(waits.empty());
  }
}

// Decoding is strict about the fields it uses and lenient about the others: a repeated "content"
// is refused, while a repeated "extra" is ignored. A null content is a valid answer without text,
// but a number there is an error.
TEST_F(AiClientTest, AnswersAndDecoding) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    int requests;
  } cases[] = {
      {500, "boom", "AI isteği başarısız (500 Internal Server Error): boom", 1},
      {200, R"({"choices":[{"message":{"content":null}}]})", "", 1},
      {200, R"({"object":"x"})", "error decoding response body: missing field `choices`", 1},
      {200, R"([1])", "error decoding response body: invalid type: array, expected struct ChatResponse", 1},
      {200, R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
       "error decoding response body: duplicate field `content`", 1},
      {200, R"({"choices":[{"message":{"content":"a"},"extra":1,"extra":2}]})", "", 1},
      {200, R"({"choices":[{"message":{"content":5}}]})",
       "error decoding response body: invalid type: number, expected a string", 1},
  };
  for (const auto& c : cases) {
    // The second answer would be used by a retry. A count of one shows that neither a server error
    // nor an unreadable body is sent again.
    StubServer stub({{c.status, c.body}, {200, chat_body("later")}});
    use(stub);
    if (c.error.empty()) {
      auto r = chat(with("openai"));
      ASSERT_EQ(r.choices.size(), 1u);
      // Works out the expectation from the row itself: the successful bodies either hold the text
      // "a" or a null, and the value must be present just for the first.
      EXPECT_EQ(r.choices[0].message.content.has_value(), c.body.find("\"a\"") != std::string::npos) << c.body;
    } else {
      EXPECT_EQ(chat_error(with("openai")), c.error);
    }
    EXPECT_EQ(static_cast<int>(stub.requests().size()), c.requests) << c.body;
  }
}

TEST_F(AiClientTest, LongBodyIsCutAndKeyNeverShown) {
  const std::string key = "gsk-SECRET-abcdef";
  for (int status : {401, 500}) {
    StubServer stub({{status, "bad key " + key + " " + std::string(600, 'x')}});
    use(stub);
    ::testing::internal::CaptureStderr();
    const std::string err = chat_error(with("groq", key));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(key), std::string::npos) << err;
    EXPECT_EQ(logged.find(key), std::string::npos);
    // The key has to be removed before the text is cut. "bad key … " is 10 characters and 490 of
    // the x's follow, 500 in all. Cutting first and then replacing the 17 characters of the key by
    // one would leave 484, which the length check below would catch.
    EXPECT_NE(err.find("bad key … xx"), std::string::npos) << err;
    const std::string prefix = fmt::format("AI isteği başarısız ({} {}): ", status, status == 401 ? "Unauthorized" : "Internal Server Error");
    ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_EQ(err.size() - prefix.size(), 500u + 2u);  // 500 characters, "…" takes 3 bytes
    // The connection test rewrites errors for the studio, so its wording is checked for the key as
    // well.
    const std::string human = client::human_ai_error_text(err);
    EXPECT_EQ(human.find(key), std::string::npos);
  }
}

TEST_F(AiClientTest, UnsentRequests) {
  {
    // Points Groq at a local port where no server is expected, so the connection is refused at
    // once without leaving the machine.
    client::Config c;
    c.groq_base = "http://127.0.0.1:9";
    state().ai->set_config(c);
    ::testing::internal::CaptureStderr();
    const std::string refused = chat_error(with("groq"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, client::transport_failure_text(CURLE_COULDNT_CONNECT));
    // libcurl's English words are in the log, not in what the studio reads.
    EXPECT_EQ(refused.find("Teknik"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("127.0.0.1"), std::string::npos) << refused;
    EXPECT_NE(logged.find("AI isteği gönderilemedi (libcurl 7): "), std::string::npos) << logged;
    // The address has to be in the log, where it helps to find the cause, although the studio's
    // text leaves it out.
    EXPECT_NE(logged.find("127.0.0.1"), std::string::npos) << logged;
    // Told once: the connection test's wording leaves it as it is.
    EXPECT_EQ(client::human_ai_error_text(refused), refused);
  }
  // The stub holds its answer for 3 seconds against a timeout of 300 ms. The request did arrive,
  // so the count of one below shows that a timeout is not retried; sending it again could have the
  // same question answered twice.
  StubServer stub({{200, chat_body("late"), 3.0}});
  use(stub, milliseconds(300));
  const std::string err = chat_error(with("groq"));
  EXPECT_EQ(err, "AI sunucusu zamanında yanıt vermedi. İnternet bağlantınızı kontrol edip tekrar deneyin.");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(client::human_ai_error_text(err), err);
}

// The transport failure's text comes from libcurl's code alone, and is Turkish through:
// libcurl's English words never reach it.
TEST(AiErrorText, TransportFailureByCode) {
  // Related codes share a sentence: both resolve failures, both TLS failures and both broken
  // transfers. A code without a sentence of its own, here too many redirects, gets the general
  // one.
  struct Case {
    int code;
    std::string starts;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "AI sunucusunun adresi bulunamadı."},
      {CURLE_COULDNT_RESOLVE_PROXY, "AI sunucusunun adresi bulunamadı."},
      {CURLE_COULDNT_CONNECT, "AI sunucusuna bağlanılamadı."},
      {CURLE_OPERATION_TIMEDOUT, "AI sunucusu zamanında yanıt vermedi."},
      {CURLE_SSL_CONNECT_ERROR, "AI sunucusuyla güvenli bağlantı kurulamadı."},
      {CURLE_PEER_FAILED_VERIFICATION, "AI sunucusuyla güvenli bağlantı kurulamadı."},
      {CURLE_RECV_ERROR, "AI sunucusuyla bağlantı yarıda kesildi."},
      {CURLE_GOT_NOTHING, "AI sunucusuyla bağlantı yarıda kesildi."},
      {CURLE_TOO_MANY_REDIRECTS, "AI sunucusuna istek gönderilemedi."},
  };
  for (const auto& c : cases) {
    const std::string text = client::transport_failure_text(c.code);
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_EQ(text.find("Teknik"), std::string::npos) << text;
    // Guards the way the sentence is put together: two full stops in a row would mean that a part
    // with its own full stop was followed by another.
    EXPECT_EQ(text.find(".."), std::string::npos) << text;
    EXPECT_EQ(text.back(), '.') << text;
    EXPECT_TRUE(client::is_transport_failure_text(text)) << text;
    // The connection test passes the sentence on as it is.
    EXPECT_EQ(client::human_ai_error_text(text), text);
  }
  // Recognition goes by the client's own sentences, so libcurl's English text and an empty string
  // are not taken for them.
  EXPECT_FALSE(client::is_transport_failure_text("Could not resolve host: api.groq.com"));
  EXPECT_FALSE(client::is_transport_failure_text(""));
}

// The order of the rules matters when a text fits several. "429 and dns" names both a limit and a
// network problem, and the limit must win. Configuration errors pass through unchanged, matching
// ignores case, and a text that fits no rule is kept behind a Turkish prefix.
TEST(AiErrorText, RowsInOrder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AI kapalı", "AI kapalı"},
      {"Groq API anahtarı gerekli", "Groq API anahtarı gerekli"},
      {client::kMissingServiceUrlText, client::kMissingServiceUrlText},
      {"AI yapılandırılmamış", "AI yapılandırılmamış"},
      {"AI isteği başarısız (401 Unauthorized): nope",
       "API anahtarı geçersiz veya reddedildi. Anahtarı kontrol edip tekrar deneyin."},
      {"API key not valid. Please pass", "API anahtarı geçersiz veya reddedildi. Anahtarı kontrol edip tekrar deneyin."},
      {"Aylık AI kotası doldu",
       "Aylık AI kotası doldu. Kendi Groq/Gemini anahtarınızı kullanabilir veya sonraki aya kadar bekleyebilirsiniz."},
      {"429 and dns", "Sağlayıcı limiti doldu. Biraz bekleyip tekrar deneyin veya başka model seçin."},
      {"Too Many requests", "Sağlayıcı limiti doldu. Biraz bekleyip tekrar deneyin veya başka model seçin."},
      // Another library's English words are said in Turkish, without the words.
      {"error sending request: Couldn't connect", "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin."},
      // A port holding a status code's digits is no status.
      {"error sending request: Failed to connect to 127.0.0.1 port 34291",
       "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin."},
      {"error sending request: Failed to connect to 127.0.0.1 port 40135",
       "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin."},
      {"Timed Out", "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin."},
      {"Could not resolve host: api.groq.com (DNS)", "AI sunucusuna bağlanılamadı. İnternet bağlantınızı kontrol edin."},
      {"Something Else", "AI testi başarısız: Something Else"},
  };
  // The two port rows guard against a plain search for digits: 34291 contains 429 and 40135
  // contains 401, yet both are connection failures.
  for (const auto& c : cases) EXPECT_EQ(client::human_ai_error_text(c.in), c.out) << c.in;
  // A foreign error's text is all there is: a port is no rate limit, a 429 is.
  EXPECT_FALSE(client::is_rate_limited(std::runtime_error("Failed to connect to 127.0.0.1 port 34291")));
  EXPECT_TRUE(client::is_rate_limited(std::runtime_error("HTTP 429 Too Many Requests")));
}

// The stub's answers are used in order: a padded OK, a blank reply and a refused key. The blank
// reply still counts as a working connection, and the sentence then leaves out the part with the
// answer.
TEST_F(AiClientTest, ConnectionTestTexts) {
  StubServer stub({{200, chat_body("  OK  ")}, {200, chat_body("   ")}, {401, "no"}});
  use(stub);
  AppSettings g = with("groq");
  EXPECT_EQ(state().ai->test_ai_connection(g, *db),
            "AI bağlantısı başarılı. Sağlayıcı: Groq · Model: llama-3.3-70b-versatile · Yanıt: OK");
  // The model from the settings is trimmed before it is used and shown, unlike one passed in the
  // options of a single call.
  g.openai_model = " llama-3.1-8b-instant ";
  EXPECT_EQ(state().ai->test_ai_connection(g, *db),
            "AI bağlantısı başarılı. Sağlayıcı: Groq · Model: llama-3.1-8b-instant");
  auto fails = [&](const AppSettings& s) {
    try {
      state().ai->test_ai_connection(s, *db);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(fails(g), "API anahtarı geçersiz veya reddedildi. Anahtarı kontrol edip tekrar deneyin.");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The test keeps its request small, with a fixed prompt and at most 16 tokens, and uses the
  // default model because the settings name none.
  EXPECT_EQ(reqs[0]["body"].get<std::string>(),
            R"({"max_tokens":16,"messages":[{"content":"You are a connectivity test. Reply with exactly OK.","role":"system"},{"content":"ping","role":"user"}],"model":"llama-3.3-70b-versatile"})");
  AppSettings relay = with("bundled");
  relay.service_url = "";
  // These settings are refused before anything is sent, so the request count stays at three. Here
  // "off" and an unknown name have different texts, whereas a chat call answers both with the same
  // one.
  const std::pair<AppSettings, std::string> cases[] = {
      {with("off"), "AI kapalı. Test için bir sağlayıcı seçin."},
      {with("groq", " "), "Groq API anahtarı gerekli"},
      {with("gemini", ""), "Gemini API anahtarı gerekli"},
      {with("openai", ""), "OpenAI API anahtarı gerekli"},
      {relay, client::kMissingServiceUrlText},
      {with("Groq"), "AI yapılandırılmamış"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(fails(s), text) << s.ai_provider;
  EXPECT_EQ(stub.requests().size(), 3u);
}

TEST_F(AiClientTest, SettingsReadOnlyTheChosenKey) {
  {
    // The guard is limited to this block, so the lock is free again before the settings are loaded
    // further down.
    auto g = db->lock();
    settings::store::set_setting(g.conn(), "ai_provider", "groq");
    settings::store::set_setting(g.conn(), "groq_api_key", "gk");
    settings::store::set_setting(g.conn(), "photographer_name", "Ada");
  }
  // A store that refuses every key but Groq's.
  class Picky : public MemorySecretStore {
   public:
    // Makes reading any other key an error. If loading the settings touched the Gemini or OpenAI
    // key as well, the whole load would throw, so one unreadable key must not matter to a provider
    // that does not use it.
    std::optional<std::string> get(const std::string& key) override {
      if (key != "groq_api_key") throw support::Error("anahtar deposu kilitli");
      return MemorySecretStore::get(key);
    }
  };
  // The replacement starts out empty, so Groq's key is put into it again. It is installed after
  // the rows were written, because those writes went through the fixture's own store.
  auto picky = std::make_shared<Picky>();
  picky->set("groq_api_key", "gk");
  platform::secret_store::set_for_testing(picky);
  AppSettings s;
  {
    auto g = db->lock();
    s = client::load_ai_settings(g.conn());
  }
  EXPECT_EQ(s.groq_api_key, "gk");
  EXPECT_EQ(s.photographer_name, "Ada");
  // No model was stored, so loading has to fill in the default of the chosen provider.
  EXPECT_EQ(s.openai_model, "llama-3.3-70b-versatile");
  StubServer stub({{200, chat_body("evet")}});
  use(stub);
  EXPECT_EQ(chat(s).choices.at(0).message.content.value_or(""), "evet");
}

// Without a stored provider, the OpenAI key decides that the provider is "openai". The short
// loader used for AI calls and the full settings loader each work this out, and the test keeps the
// two in agreement; otherwise the settings screen could show one provider while calls went to
// another.
TEST_F(AiClientTest, StoredOpenAiKeyChoosesOpenAiWithoutAProviderRow) {
  {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), "openai_api_key", "ok-1");
    settings::store::set_setting(g.conn(), "openai_model", "gpt-4o");
  }
  // One guard covers both loads, so they read the same state of the database.
  auto g = db->lock();
  const AppSettings s = client::load_ai_settings(g.conn());
  const AppSettings full = settings::load_settings(g.conn());
  EXPECT_EQ(s.ai_provider, "openai");
  EXPECT_EQ(s.ai_provider, full.ai_provider);
  EXPECT_EQ(s.openai_model, full.openai_model);
  EXPECT_EQ(s.openai_api_key, "ok-1");
}

TEST_F(AiClientTest, TestAiCommandRunsOnThePool) {
  StubServer stub({{200, chat_body("OK")}, {401, "no"}});
  use(stub);
  {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), "ai_provider", "groq");
    // The stored key is padded, and the header checked further down must hold it without the
    // spaces.
    settings::store::set_setting(g.conn(), "groq_api_key", " gk ");
  }
  EXPECT_EQ(ok("test_ai"), "AI bağlantısı başarılı. Sağlayıcı: Groq · Model: llama-3.3-70b-versatile · Yanıt: OK");
  // Same command, second answer: the refused key must come back as the command's error with the
  // readable text, and not as a successful result that contains it.
  auto r = call("test_ai");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "API anahtarı geçersiz veya reddedildi. Anahtarı kontrol edip tekrar deneyin.");
  EXPECT_EQ(stub.requests().at(0)["headers"]["authorization"], "Bearer gk");
  {
    // The command reads the settings on each run, so switching the provider off takes effect with
    // the next call. The guard is released first, because the command needs the database itself.
    auto g = db->lock();
    settings::store::set_setting(g.conn(), "ai_provider", "off");
  }
  EXPECT_EQ(call("test_ai").error, "AI kapalı. Test için bir sağlayıcı seçin.");
}

}  // namespace
}  // namespace vellano::testing
