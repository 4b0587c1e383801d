// ctest-labels: delivery
#include "delivery/tokens.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "platform/secret_store.h"
#include "state/app_state.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/temp_home.h"

namespace {

namespace clk = vellano::support::clock;
namespace tokens = vellano::delivery::tokens;
using vellano::delivery::DownloadServer;
using vellano::delivery::SigningKey;

// The test clock starts at this second, and the same number is written out as "1767225600" in the
// signed texts below. Changing it means making kMac and kToken again.
constexpr std::int64_t kNow = 1767225600;
const std::string kId = "0b6f6d1e-9a55-4c2e-8f3a-2d0f1c7e9b11";
// Made with:
//   printf '%s' "$P" | openssl dgst -sha256 -hmac 'gizli-anahtar'
//   printf '%s' "$P:$MAC" | basenc --base64url -w0 | tr -d '='
// for P = "0b6f6d1e-9a55-4c2e-8f3a-2d0f1c7e9b11:1767225600".
const std::string kMac = "022f789b72238440d0064de4a19fb542453a4e71cb5685a30588599cdb7e08b4";
// Base64url text of kId, the expiry and kMac joined by colons: 36 + 1 + 10 + 1 + 64 = 112 bytes.
// That is 37 groups of three and one byte over, so 37 * 4 + 2 = 150 characters without padding.
const std::string kToken =
    "MGI2ZjZkMWUtOWE1NS00YzJlLThmM2EtMmQwZjFjN2U5YjExOjE3NjcyMjU2MDA6MDIyZjc4OWI3MjIzODQ0MGQwMDY0ZGU0YTE5Zm"
    "I1NDI0NTNhNGU3MWNiNTY4NWEzMDU4ODU5OWNkYjdlMDhiNA";

// A secret store that cannot be reached, counting the reads it refused.
class DeadStore : public vellano::platform::secret_store::SecretStore {
 public:
  // Counts before it throws, so a refused read still shows in `reads`.
  std::optional<std::string> get(const std::string&) override {
    ++reads;
    throw vellano::support::Error("anahtar deposu kapalı");
  }
  // Writing fails as reading does, so a key can be neither fetched from this store nor saved into
  // it.
  void set(const std::string&, const std::string&) override { throw vellano::support::Error("kapalı"); }
  void remove(const std::string&) override {}
  int reads = 0;
};

// Gives each test a database file of its own and a clock that stands still at kNow until the test
// advances it. Expiry can therefore be checked to the millisecond without sleeping.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vellano::testing::make_temp_dir("tokens");
    db_ = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir / "v.db").string()));
    clk::testing::set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
  // The clock and the secret store are set outside the fixture object, so they have to be put back
  // here or the next test would inherit them.
  void TearDown() override {
    clk::testing::reset();
    vellano::platform::secret_store::set_for_testing(nullptr);
  }
  // With a key, the server signs and checks with that key; with nullopt, SigningKey has to turn to
  // the secret store, so a test must install its store before the first token call. The server is
  // never started, because making and checking tokens needs no socket.
  DownloadServer server(std::optional<std::string> key) {
    return DownloadServer(std::make_shared<SigningKey>(db_, std::move(key)), vellano::state::make_app_state_slot(), {});
  }
  vellano::db::SharedDb db_;
};

// Compares against values made with outside tools, so a mistake shared by signing and checking
// cannot hide. The free functions and the server must agree on the same bytes.
TEST_F(Tokens, KnownAnswerVector) {
  EXPECT_EQ(tokens::mac_hex("gizli-anahtar", kId + ":1767225600"), kMac);
  EXPECT_EQ(tokens::sign("gizli-anahtar", kId + ":1767225600"), kToken);
  EXPECT_EQ(kToken.size(), 150u);
  auto s = server("gizli-anahtar");
  EXPECT_EQ(s.create_token(kId, kNow), kToken);
  EXPECT_EQ(s.verify_token(kToken), kId);
}

TEST_F(Tokens, CheckTable) {
  auto s = server("gizli-anahtar");
  // The same MAC digits in capitals: the MAC is compared as lower-case text, not as the number it
  // spells.
  const std::string upper_mac = tokens::base64url_encode(kId + ":1767225600:" + vellano::support::ascii_upper(kMac));
  std::string non_canonical = kToken;
  // 112 bytes leave one byte for the last two characters, which hold 12 bits, so four bits of the
  // last one are unused. "A" has them all zero; "B" sets the lowest. A lenient decoder would read
  // both as the same bytes, giving one token two spellings.
  non_canonical.back() = 'B';  // the unused low bits of the last character set
  struct Case {
    const char* what;
    std::string token;
    bool ok;
  };
  // The rows made with tokens::sign and the right key carry a valid MAC, so they must be refused
  // for what the payload says, not for the signature.
  const Case cases[] = {
      {"plain", kToken, true},
      {"spaces and newline around", "  " + kToken + "\n", true},
      {"tab inside", kToken.substr(0, 10) + "\t" + kToken.substr(10), false},
      {"padded", kToken + "==", false},
      {"non-canonical trailing bits", non_canonical, false},
      {"standard alphabet", "+" + kToken.substr(1), false},
      {"upper-case MAC", upper_mac, false},
      // A comparison over the presented length alone would take these.
      {"empty MAC", tokens::base64url_encode(kId + ":1767225600:"), false},
      {"MAC's first half", tokens::base64url_encode(kId + ":1767225600:" + kMac.substr(0, 32)), false},
      {"MAC's first character", tokens::base64url_encode(kId + ":1767225600:" + kMac.substr(0, 1)), false},
      {"MAC and more", tokens::base64url_encode(kId + ":1767225600:" + kMac + "0"), false},
      {"another key", tokens::sign("baska-anahtar", kId + ":1767225600"), false},
      {"no colon", tokens::base64url_encode("abc"), false},
      {"not UTF-8", tokens::sign("gizli-anahtar", "\xff\xfe:1767225600"), false},
      {"expiry not a number", tokens::sign("gizli-anahtar", kId + ":17672x"), false},
      {"expiry empty", tokens::sign("gizli-anahtar", kId + ":"), false},
      {"three parts", tokens::sign("gizli-anahtar", "x:" + kId + ":1767225600"), false},
      {"empty", "", false},
      {"length 4n+1", kToken + "A", false},
      {"513 characters", std::string(513, 'A'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.verify_token(c.token).has_value(), c.ok) << c.what;
  // Length alone: 512 characters of valid Base64 are decoded (and fail on the MAC), 513
  // are refused before decoding.
  EXPECT_TRUE(tokens::base64url_decode(std::string(512, 'A')).has_value());
  // The limit counts encoded characters. This payload has 302 bytes, with colon and MAC 367, which
  // encode to 490 characters and pass. The next one has 332, then 397, which encode to 530, over
  // 512, and is refused although its MAC is right.
  EXPECT_EQ(tokens::verified_payload("k", tokens::sign("k", std::string(300, 'x') + ":1")), std::string(300, 'x') + ":1");
  EXPECT_FALSE(tokens::verified_payload("k", tokens::sign("k", std::string(330, 'x') + ":1")).has_value());
}

// All three kinds are signed with one key, so only the shape of the payload keeps a link of one
// kind from opening another. Each token must pass its own check and fail the other two.
TEST_F(Tokens, KindsAreNotInterchangeable) {
  auto s = server("gizli-anahtar");
  const auto d = s.create_token("d1", kNow + 10);
  const auto v = s.create_verify_token("s1", kNow + 10);
  const auto g = s.create_gallery_token("w1", kNow + 10);
  struct Case {
    // A reference to d, v or g above, which outlive the table.
    const std::string& token;
    std::optional<std::string> as_download, as_session, as_gallery;
  };
  const Case cases[] = {
      {d, "d1", std::nullopt, std::nullopt},
      {v, std::nullopt, "s1", std::nullopt},
      {g, std::nullopt, std::nullopt, "w1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.verify_token(c.token), c.as_download);
    EXPECT_EQ(s.verify_session_token(c.token), c.as_session);
    EXPECT_EQ(s.verify_gallery_token(c.token), c.as_gallery);
  }
  // A forged "gallery:..." text under the download kind's two parts is refused too.
  EXPECT_FALSE(s.verify_gallery_token(tokens::sign("gizli-anahtar", "gallery:1")).has_value());
  // The text is a well-formed gallery payload that expires at kNow + 10, so neither the MAC nor
  // the expiry can be the reason for the refusal, only the kind.
  EXPECT_FALSE(s.verify_session_token(tokens::sign("gizli-anahtar", "gallery:w1:1767225610")).has_value());
}

TEST_F(Tokens, ValidThroughTheExpirySecond) {
  auto s = server("gizli-anahtar");
  const auto at_now = s.create_token("d", kNow);
  const auto next = s.create_token("d", kNow + 1);
  EXPECT_EQ(s.verify_token(at_now), "d");
  EXPECT_EQ(s.verify_token(next), "d");
  // Expiry is compared in whole seconds: at kNow + 0.999 s a token expiring at kNow is still good,
  // and one millisecond later it is not.
  clk::testing::advance(std::chrono::milliseconds(999));
  EXPECT_EQ(s.verify_token(at_now), "d");
  clk::testing::advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(s.verify_token(at_now).has_value());
  EXPECT_EQ(s.verify_token(next), "d");
  const auto verify_link_token = s.create_verify_token("s", kNow + 1800);
  // The clock already stood at kNow + 1, so this moves it to kNow + 1802, past both remaining
  // expiries.
  clk::testing::advance(std::chrono::seconds(1801));
  EXPECT_FALSE(s.verify_token(next).has_value());
  EXPECT_FALSE(s.verify_session_token(verify_link_token).has_value());
}

TEST_F(Tokens, LinksTrimTheBaseAndEncodeTheToken) {
  auto s = server("gizli-anahtar");
  const std::string bare = s.build_link(kId, "https://a.example", 7);
  EXPECT_EQ(bare, "https://a.example/indir?t=" + s.create_token(kId, kNow + 7 * 86400) + "&ngrok-skip-browser-warning=1");
  for (const char* base : {"https://a.example/", "https://a.example//", "https://a.example ", "  https://a.example/ \n"}) {
    EXPECT_EQ(s.build_link(kId, base, 7), bare) << base;
  }
  // Same second, same lifetime: the same link.
  EXPECT_EQ(s.build_link(kId, "https://a.example", 7), bare);
  EXPECT_EQ(s.build_link_expiring_at(kId, "https://a.example/", kNow + 7 * 86400), bare);

  // Tokens that hold "-" or "_" carry them as %2D and %5F. (Only bytes such as ">", "?"
  // or "~" in the third place encode to those characters, so the ids here hold them.)
  bool saw_dash = false, saw_underscore = false;
  // "~" is 0x7E, whose low six bits are 62, the "-" of this alphabet; "?" is 0x3F, giving 63, the
  // "_". As third bytes they fill the fourth character alone.
  for (const char* id : {"ab~", "ab?", kId.c_str()}) {
    const std::string t = s.create_token(id, kNow);
    const std::string l = s.build_link_expiring_at(id, "http://b", kNow);
    const std::string q = l.substr(l.find("?t=") + 3, l.find("&ngrok") - l.find("?t=") - 3);
    std::string expected;
    for (char c : t) expected += c == '-' ? std::string("%2D") : c == '_' ? std::string("%5F") : std::string(1, c);
    ASSERT_EQ(q, expected);
    saw_dash |= t.find('-') != std::string::npos;
    saw_underscore |= t.find('_') != std::string::npos;
  }
  // Guards the loop itself: without both characters in the tokens, the comparison above would pass
  // without testing any escaping.
  EXPECT_TRUE(saw_dash && saw_underscore);

  const std::string v = s.build_verify_link("s1", "http://b/");
  EXPECT_EQ(v.rfind("http://b/dogrula?t=", 0), 0u) << v;
  const std::string g = s.build_gallery_link("w1", "http://b");
  // No lifetime is passed in, so this pins the gallery link's own: 604800 seconds, seven days.
  EXPECT_EQ(g, "http://b/galeri?t=" + s.create_gallery_token("w1", kNow + 604800) + "&ngrok-skip-browser-warning=1");
}

TEST_F(Tokens, WithoutAKeyIssuingFailsAndChecksRefuse) {
  auto store = std::make_shared<DeadStore>();
  vellano::platform::secret_store::set_for_testing(store);
  auto s = server(std::nullopt);
  try {
    s.build_link("d", "http://b", 7);
    FAIL() << "issuing without a key must fail";
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), vellano::delivery::kSigningKeyUnavailableText);
  }
  EXPECT_THROW(s.create_gallery_token("w", kNow), vellano::support::Error);
  EXPECT_THROW(s.build_verify_link("s", "http://b"), vellano::support::Error);
  // A token made under the empty key (or any key) is refused: there is no key to check
  // with, and nothing is ever signed with an empty one.
  EXPECT_FALSE(s.verify_token(tokens::sign("", "d:1767225700")).has_value());
  EXPECT_FALSE(s.verify_token(kToken).has_value());
  EXPECT_FALSE(tokens::verified_payload("", tokens::sign("", "d:1767225700")).has_value());
  // The store was asked once; for 30 s no more.
  EXPECT_EQ(store->reads, 1);
  clk::testing::advance(std::chrono::seconds(29));
  // kToken has expired by now, so the refusal alone proves little here; the read count is what
  // shows whether the store was asked again.
  EXPECT_FALSE(s.verify_token(kToken).has_value());
  EXPECT_EQ(store->reads, 1);
  // Reaches exactly 30 s after the failed read, the first moment at which the store is tried
  // again.
  clk::testing::advance(std::chrono::seconds(1));
  EXPECT_FALSE(s.verify_token(kToken).has_value());
  EXPECT_EQ(store->reads, 2);
}

TEST(Base64url, StrictDecoding) {
  // The 24 bits split into 62, 63, 63, 62, which covers both characters that differ from standard
  // Base64.
  EXPECT_EQ(tokens::base64url_encode("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(tokens::base64url_decode("-__-"), "\xfb\xff\xfe");
  EXPECT_EQ(tokens::base64url_decode(""), "");
  EXPECT_EQ(tokens::base64url_decode("YQ"), "a");
  // "Q" is 16 and "R" is 17. Two characters carry one byte and four spare bits, and "R" leaves a
  // spare bit set, so only "YQ" may stand for "a".
  EXPECT_FALSE(tokens::base64url_decode("YR").has_value());
  EXPECT_EQ(tokens::base64url_decode("YWI"), "ab");
  EXPECT_FALSE(tokens::base64url_decode("YWJ").has_value());
  EXPECT_FALSE(tokens::base64url_decode("YQ==").has_value());
  // One character holds six bits, too few for a byte.
  EXPECT_FALSE(tokens::base64url_decode("Y").has_value());
  EXPECT_FALSE(tokens::base64url_decode("+/8=").has_value());
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "Ayşe & Can", std::string("\0\x01", 2)}) {
    EXPECT_EQ(tokens::base64url_decode(tokens::base64url_encode(s)), s);
  }
}

}  // namespace
