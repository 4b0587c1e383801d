// ctest-labels: shell
#include "platform/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace assets = vellano::platform::assets;

namespace {

// The built front end, file by file: request path -> bytes.
std::map<std::string, std::string> built_files() {
  // Keys begin with a slash and use forward slashes, so they can be passed to lookup() unchanged.
  // For example, assets/a.js under the build directory becomes "/assets/a.js".
  std::map<std::string, std::string> files;
  fs::path dist = VELLANO_UI_DIST_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string() gives forward slashes on every platform; a native Windows path would never
    // equal a request path.
    files["/" + fs::relative(entry.path(), dist).generic_string()] = vellano::testing::read_file(entry.path());
  }
  return files;
}

// For image extensions the leading bytes outrank the name: a .png whose body starts with ff d8 ff
// is expected as image/jpeg. With neither signature the extension table decides, and since it has
// no .jpg entry, such a file falls through to application/octet-stream.
std::string expected_type(const std::string& path, const std::string& body) {
  std::string ext = fs::path(path).extension().string();
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") {
    // rfind with position 0 can only match at the start, so this is a prefix test that doesn't
    // scan the whole body.
    if (body.rfind("\xff\xd8\xff", 0) == 0) return "image/jpeg";
    if (body.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  }
  static const std::map<std::string, std::string> by_ext = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},  {".svg", "image/svg+xml"},  {".json", "application/json"}};
  auto it = by_ext.find(ext);
  return it == by_ext.end() ? "application/octet-stream" : it->second;
}

}  // namespace

TEST(Assets, EveryBuiltFileIsServedByteForByteWithItsType) {
  auto files = built_files();
  // Stops on an empty or wrong build directory, where the loop below would have nothing to
  // compare.
  ASSERT_TRUE(files.count("/index.html"));
  // The loop only proves that built files are served; equal counts also catch a listed entry that
  // has no built file.
  ASSERT_EQ(assets::list().size(), files.size());
  bool saw_script = false;
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    auto asset = assets::lookup(path);
    ASSERT_TRUE(asset.has_value());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole bodies on a mismatch;
    // the sizes are enough.
    EXPECT_TRUE(asset->body == bytes) << "body differs, " << asset->body.size() << " vs " << bytes.size();
    EXPECT_EQ(asset->content_type, expected_type(path, bytes));
    if (path.starts_with("/assets/") && path.ends_with(".js")) saw_script = true;
  }
  EXPECT_TRUE(saw_script);
}

TEST(Assets, ListCarriesSizesAndStaysCompressed) {
  auto files = built_files();
  std::size_t stored = 0, original = 0;
  for (const auto& info : assets::list()) {
    SCOPED_TRACE(std::string(info.path));
    // Must come before the operator[] below, which would insert an empty entry for an unknown
    // path.
    ASSERT_TRUE(files.count(std::string(info.path)));
    EXPECT_EQ(info.size, files[std::string(info.path)].size());
    EXPECT_GT(info.stored_size, 0u);
    stored += info.stored_size;
    original += info.size;
  }
  // Only the totals are compared, since a tiny or already compressed file may not shrink on its
  // own.
  EXPECT_LT(stored, original);
}

TEST(Assets, PathRules) {
  auto index = assets::lookup("/index.html");
  ASSERT_TRUE(index.has_value());
  std::string script;
  for (const auto& info : assets::list()) {
    // The script's path is taken from the list, not written here, so the cases don't depend on its
    // built name. If several match, the last one wins, and any of them will do.
    if (info.content_type == "text/javascript" && info.path.starts_with("/assets/")) script = info.path;
  }
  ASSERT_FALSE(script.empty());

  struct Case {
    std::string path;
    std::string same_as;  // empty: not found
  };
  // A query or fragment is dropped before matching, and an empty remainder means the index page.
  // What is left must match exactly: dot segments aren't resolved, case counts, and percent
  // escapes stay undecoded, so "/%69ndex.html" is not found although %69 is "i".
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?token=abc", "/index.html"},
      {"/#/weddings", "/index.html"},
      {"/index.html?v=%2Fhome%2Fx.png", "/index.html"},
      {script + "?v=3", script},
      {script + "#frag", script},
      {"/assets/../index.html", ""},
      {"/../index.html", ""},
      {"/./index.html", ""},
      {"/assets/..", ""},
      {"index.html", ""},
      {"//index.html", ""},
      {"/INDEX.HTML", ""},
      {"/index.html/", ""},
      {"/%69ndex.html", ""},
      {"/no-such-file.js", ""},
      {"/assets/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = assets::lookup(c.path);
    if (c.same_as.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->body == assets::lookup(c.same_as)->body);
    }
  }
}

TEST(Assets, EntryPageRefersToItsFilesRelativelyAndRunsNoInlineScript) {
  auto index = assets::lookup("/");
  ASSERT_TRUE(index.has_value());
  const std::string& html = index->body;
  EXPECT_NE(html.find("<html lang=\"tr\">"), std::string::npos);
  EXPECT_NE(html.find("src=\"./assets/"), std::string::npos);
  EXPECT_NE(html.find("<script src=\"./boot.js\"></script>"), std::string::npos);
  EXPECT_TRUE(assets::lookup("/boot.js").has_value());
  // Every <script> carries a src: the security policy would block an inline one.
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    // The slice runs from "<script" up to the closing bracket, so a src in a later tag can't
    // satisfy the check. The space in " src=" keeps an attribute such as data-src from counting.
    std::size_t end = html.find('>', at);
    EXPECT_NE(html.substr(at, end - at).find(" src="), std::string::npos) << html.substr(at, 80);
  }
}

TEST(ContentSecurityPolicy, NamesTheServiceOriginsAndNothingElse) {
  std::string csp = assets::content_security_policy(" https://Api.Example.com:8443/base/ ", "https://vendor.example");
  // The closing semicolon is part of the match, so an extra source after 'self' would fail the
  // test.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  // Customer mail is shown in the page: no form may post it anywhere and no <base> may
  // redirect its relative links.
  EXPECT_NE(csp.find("form-action 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("base-uri 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("img-src 'self' app: asset: data:;"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' https://api.example.com:8443 https://vendor.example;"), std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);

  // An address that is no plain origin must not add sources or directives to the header.
  const char* bad[] = {"https://a.example; script-src *", "javascript:alert(1)", "https://a b.example",
                       "https://x.example:99999", "ftp://files.example", "", "https://user@host.example",
                       "https://'unsafe-inline'"};
  // With no service addresses, connect-src holds only 'self'. This is the baseline every rejected
  // address must reproduce exactly.
  std::string plain = assets::content_security_policy("", "");
  EXPECT_NE(plain.find("connect-src 'self';"), std::string::npos) << plain;
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    // The address goes into both parameters, so neither may let it through; whole-string equality
    // also catches additions outside connect-src.
    EXPECT_EQ(assets::content_security_policy(url, url), plain);
  }
  // Capital I lower-cases to i whatever the process locale (tr_TR maps it elsewhere).
  EXPECT_NE(assets::content_security_policy("HTTPS://API.VIDEO.EXAMPLE:8443", "")
                .find("connect-src 'self' https://api.video.example:8443;"),
            std::string::npos);
  // The same origin twice is named once.
  EXPECT_NE(assets::content_security_policy("https://v.example/", "https://v.example")
                .find("connect-src 'self' https://v.example;"),
            std::string::npos);
}
