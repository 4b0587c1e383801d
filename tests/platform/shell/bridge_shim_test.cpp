// ctest-labels: shell
#include "platform/shell/bridge_shim.h"

#include <gtest/gtest.h>

#include "support/error.h"

namespace shell = vellano::platform::shell;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(BridgeShim, ScriptsCallTheShimWithTheirTransport) {
  std::string w = shell::window_script();
  EXPECT_NE(w.find("__VELLANO_BRIDGE__"), std::string::npos);
  // The settings must appear as one literal argument that closes the call, so the match includes
  // the closing parenthesis, semicolon and newline.
  EXPECT_NE(w.find("({\"transport\":\"webkit\",\"handler\":\"vellano\"});\n"), std::string::npos);
  std::string h = shell::http_script("abc123");
  EXPECT_NE(h.find("({\"transport\":\"http\",\"token\":\"abc123\"});\n"), std::string::npos);
  // A token cannot break out of the settings literal.
  std::string evil = shell::http_script("\"});alert(1);//");
  // The quote that opens the token has to come out as \" in the script, which keeps the rest of
  // the text inside the string.
  EXPECT_NE(evil.find("\"token\":\"\\\"});alert(1);//\""), std::string::npos);
}

TEST(BridgeShim, ParseMessage) {
  auto m = shell::parse_message(R"({"cmd":"get_wedding","args":{"id":"x"}})");
  EXPECT_EQ(m.cmd, "get_wedding");
  EXPECT_EQ(m.args, json({{"id", "x"}}));
  // Missing and null args both become an empty object, so code that handles a command can rely on
  // getting an object.
  EXPECT_EQ(shell::parse_message(R"({"cmd":"list_sessions"})").args, json::object());
  EXPECT_EQ(shell::parse_message(R"({"cmd":"list_sessions","args":null})").args, json::object());

  // Together these rows fix the accepted shape: one JSON object with nothing after it, cmd a
  // non-empty string, and args, if given and not null, an object.
  const char* bad[] = {"", "not json", "[]", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":5})",
                       R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})", R"({"cmd":"x"} trailing)"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(shell::parse_message(text), vellano::support::Error);
  }
}

TEST(BridgeShim, EnvelopesSurviveAnyText) {
  // The replies are compared as exact text, and ordered_json keeps insertion order: b stays before
  // a, where plain json would sort them.
  vellano::support::CommandReply ok{true, ordered_json{{"b", 1}, {"a", "ş"}}, ""};
  EXPECT_EQ(shell::reply_envelope(ok), R"({"ok":true,"value":{"b":1,"a":"ş"}})");
  vellano::support::CommandReply none{true, nullptr, ""};
  EXPECT_EQ(shell::reply_envelope(none), R"({"ok":true,"value":null})");
  vellano::support::CommandReply failed{false, nullptr, "Kayıt bulunamadı \"x\""};
  EXPECT_EQ(shell::reply_envelope(failed), R"({"ok":false,"error":"Kayıt bulunamadı \"x\""})");
  // Bytes that are not UTF-8 are replaced rather than failing the reply.
  vellano::support::CommandReply broken{false, nullptr, std::string("a\xff" "b")};
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The literal is split before b because
  // b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(json::parse(shell::reply_envelope(broken))["error"], "a\xEF\xBF\xBD" "b");
  auto refused = json::parse(shell::refusal_envelope("plugin:dialog|ask"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Bu komuta izin verilmiyor: plugin:dialog|ask");
}

TEST(BridgeShim, EmitScriptQuotesNameAndPayload) {
  // The leading window.__vellanoEmit && makes the script do nothing on a page that has not defined
  // the function yet.
  EXPECT_EQ(shell::emit_script("tunnel-status", ordered_json{{"state", "ready"}}),
            R"(window.__vellanoEmit && window.__vellanoEmit("tunnel-status", {"state":"ready"});)");
  std::string s = shell::emit_script("x\");alert(1);//", ordered_json("</script>\u2028"));
  EXPECT_NE(s.find(R"(__vellanoEmit("x\");alert(1);//", )"), std::string::npos);
}

TEST(BridgeShim, LocalFilePath) {
  // The URL the page's localFileUrl builds for "/home/stüdyo/Düğün 2024/#1 %50?.jpg".
  const std::string url =
      "asset://localhost/%2Fhome%2Fst%C3%BCdyo%2FD%C3%BC%C4%9F%C3%BCn%202024%2F%231%20%2550%3F.jpg";
  // Decoding happens exactly once: %2550 becomes the literal text %50, and a second pass would
  // turn that into P.
  EXPECT_EQ(shell::local_file_path(url), "/home/stüdyo/Düğün 2024/#1 %50?.jpg");
  // The query is cut off before decoding, so a raw ? ends the path while an encoded %3F stays part
  // of the file name.
  EXPECT_EQ(shell::local_file_path(url + "?v=%2Fhome%2Fx"), "/home/stüdyo/Düğün 2024/#1 %50?.jpg");
  EXPECT_EQ(shell::local_file_path("asset://localhost/%2Fa%2Fb.png#x"), "/a/b.png");

  // Rejected in turn: empty path, relative path, other host, other scheme, cut-off escape, non-hex
  // escape, encoded zero byte, and a file URL.
  const char* bad[] = {"asset://localhost/", "asset://localhost/relative%2Fx", "asset://other/%2Fa",
                       "app://localhost/%2Fa", "asset://localhost/%2Fa%2", "asset://localhost/%2Fa%zz",
                       "asset://localhost/%2Fa%00b", "file:///etc/passwd"};
  for (const char* u : bad) {
    SCOPED_TRACE(u);
    EXPECT_FALSE(shell::local_file_path(u).has_value());
  }
}
