// ctest-labels: server
// What every answer promises a browser (types, caching, framing, scripts), what an
// unusable link is told, and which files the server is willing to send at all.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "delivery/download.h"
#include "mail/handler.h"
#include "server/server_fixture.h"
#include "verification/otp.h"
#include "verification/sessions.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;
using json = nlohmann::json;

// Writes the page to page.html in `dir`, runs the Python helper on it and parses what the helper
// prints as JSON. Each call overwrites the same file, so a result belongs to the latest page only.
// The path is single-quoted for the shell, so spaces in it do no harm.
json probe(const std::filesystem::path& dir, const std::string& html) {
  const auto file = dir / "page.html";
  write_file(file, html);
  const std::string cmd = "/usr/bin/python3 " VELLANO_SOURCE_DIR "/tests/server/html_probe.py '" + file.string() + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the helper's exit status. A failed run is only recorded here; the parse below
  // still goes ahead and throws if the output is not JSON.
  EXPECT_EQ(::pclose(p), 0);
  return json::parse(out);
}

// Builds the source expression that allows one inline block in a policy: the SHA-256 of its text
// in base64, inside single quotes. The hash covers the exact bytes between the tags, so one
// changed space gives another source.
std::string csp_source(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  // 32 hash bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating NUL, so 45 bytes
  // are used. The returned length, 44, leaves the NUL out.
  unsigned char b64[64];
  const int n = ::EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The value of one directive of a policy ("" when absent).
std::string directive(const std::string& policy, const std::string& name) {
  std::size_t pos = 0;
  while (pos < policy.size()) {
    auto end = policy.find(';', pos);
    // The last directive needs no closing semicolon; the rest of the string is taken then.
    std::string d = policy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!d.empty() && d.front() == ' ') d.erase(0, 1);
    // The space after the name keeps "script-src" from matching "script-src-elem ...". For
    // "default-src 'none'; base-uri 'none'" and "base-uri", the second piece loses its leading
    // space, matches here and gives "'none'". A directive without a value gives "", just like an
    // absent one.
    if (d.rfind(name + " ", 0) == 0) return d.substr(name.size() + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

class Hygiene : public ServerFixture {
 protected:
  std::string gallery_token(const std::string& job) {
    return server_->create_gallery_token(job, support::clock::unix_now() + 3600);
  }
};

TEST_F(Hygiene, UnusableLinksAreGoneOrForbiddenNeverNotReady) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(100));
  const auto id = sent_delivery(job, pkg("p.zip").string());
  // One second in the past is the smallest step that counts as expired, since a link still works
  // in the second it names.
  const std::string expired = server_->create_token(id, support::clock::unix_now() - 1);
  std::string forged = token(id);
  // The last character becomes 'B' if it was 'A' and 'A' otherwise, so the token differs from the
  // issued one whatever it ended in.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  // Issued by the server itself, but for a random id that no delivery has: the refusal has to come
  // from the look-up, not from a malformed token.
  const std::string of_nothing = server_->create_token(support::new_uuid_v4(), support::clock::unix_now() + 3600);
  // Valid to its last second.
  const std::string last_second = server_->create_token(id, support::clock::unix_now());
  EXPECT_EQ(get("/indir/dosya?t=" + enc(last_second)).status, 200);
  struct Case {
    std::string token;
    int status;
  };
  // Only the expired link gets 410. A forged token and one for an unknown delivery share 403, so
  // the status does not tell them apart.
  const std::vector<Case> tokens = {{expired, 410}, {forged, 403}, {of_nothing, 403}};
  EXPECT_EQ(get("/indir?t=").status, 403);
  EXPECT_EQ(get("/indir/dosya?t=").status, 403);
  for (const std::string route : {"/indir?t=", "/indir/dosya?t=", "/download/paket.zip?t="}) {
    for (const auto& c : tokens) {
      SCOPED_TRACE(route + c.token.substr(0, 12));
      auto r = get(route + enc(c.token));
      EXPECT_EQ(r.status, c.status);
      EXPECT_NE(r.body.find("İndirme bağlantısı geçersiz veya süresi dolmuş."), std::string::npos);
      EXPECT_NE(r.body.find("Yeni bir indirme bağlantısı için lütfen stüdyonuzla iletişime geçin."),
                std::string::npos);
      // The "a few minutes later" wording and Retry-After would invite the visitor to try again,
      // which cannot help with a dead link.
      EXPECT_EQ(r.body.find("Birkaç dakika sonra"), std::string::npos);
      EXPECT_FALSE(r.has("Retry-After"));
    }
  }
  // The same link once its time has passed.
  const std::string soon = server_->create_token(id, support::clock::unix_now() + 60);
  EXPECT_EQ(get("/indir/dosya?t=" + enc(soon)).status, 200);
  // 61 seconds, not 60: at exactly 60 the link would be in its last valid second and still be
  // served.
  support::clock::testing::advance(std::chrono::seconds(61));
  EXPECT_EQ(get("/indir/dosya?t=" + enc(soon)).status, 410);
  // Two downloads were served, `last_second` and the first use of `soon`. None of the refused
  // requests may add to the count.
  EXPECT_EQ(download_count(id), 2);
}

TEST_F(Hygiene, FilesAreNotCachedAndNothingIsSniffed) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(100));
  const auto id = sent_delivery(job, pkg("p.zip").string());
  const auto photo = add_file(job, "Ayse_Can_2024/kare.jpg", "jpeg-bytes");
  const std::string gt = enc(gallery_token(job));
  struct Case {
    std::string target;
    int status;
    std::string cache;
  };
  // Files that belong to a customer are marked "private, no-store", pages and their helpers
  // "no-store". An empty value means that no caching rule is expected.
  const std::vector<Case> cases = {
      {"/indir/dosya?t=" + enc(token(id)), 200, "private, no-store"},
      {"/galeri/assets?t=" + gt + "&fid=" + photo, 200, "private, no-store"},
      {"/indir?t=" + enc(token(id)), 200, "no-store"},
      {"/galeri?t=" + gt, 200, "no-store"},
      {"/indir/durum?t=" + enc(token(id)), 200, "no-store"},
      {"/health", 200, ""},
      {"/yok", 404, ""},
      {"/indir/streamsaver/StreamSaver.js", 200, "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
  }
  // A ranged download keeps the same promise.
  auto part = get("/indir/dosya?t=" + enc(token(id)), "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Cache-Control"), "private, no-store");
  // So do the answers the server writes itself.
  auto refused = request("GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
  // A Transfer-Encoding that does not end in chunked leaves the end of a request body undefined,
  // so the request is refused and the connection cannot be reused.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refused.header("Connection"), "close");
  // The gallery's archive of a selection.
  auto pick = post("/galeri/indir", "t=" + gt + "&files=" + photo);
  // The selection is posted, and the 303 sends the browser to fetch the archive with a GET at the
  // address in Location.
  EXPECT_EQ(pick.status, 303);
  EXPECT_EQ(pick.header("Cache-Control"), "no-store");
  auto zip = get(pick.header("Location"));
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("Cache-Control"), "private, no-store");
  // The same Location is fetched a second time, so the archive has to remain available after one
  // complete download.
  auto kept = get(pick.header("Location"), "Range: bytes=0-9\r\n");
  EXPECT_EQ(kept.status, 206);
  EXPECT_EQ(kept.header("Cache-Control"), "private, no-store");
}

TEST_F(Hygiene, EveryPageAllowsItsOwnScriptsAndStylesOnly) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(100));
  const auto ready = sent_delivery(job, pkg("p.zip").string());
  // yok.zip is never written, so this lazy_zip delivery has no package yet and its page is the
  // waiting one, with two inline scripts instead of one.
  const auto waiting = sent_delivery(job, pkg("yok.zip").string(), "lazy_zip");
  // Written unescaped into the gallery page, this file name would close the surrounding script
  // element and open another. The probe would then find more inline scripts than the one expected.
  add_file(job, "Ayse_Can_2024/</script><script>alert(1)</script>.jpg", "jpg");
  const std::string session = support::new_uuid_v4();
  {
    auto g = db().lock();
    // The verification link names a session, so its row must exist before the page is requested.
    g->execute("INSERT INTO message_sessions (id, channel, sender_id, wedding_id) VALUES (?1, 'email', 'a@b', ?2)",
               session, job);
  }
  struct Case {
    std::string target;
    int status;
    std::size_t scripts;  // inline ones
    bool fetches;         // connect-src 'self'
  };
  const std::vector<Case> cases = {
      {"/indir?t=" + enc(token(ready)), 200, 1, true},
      {"/indir?t=" + enc(token(waiting)), 200, 2, true},
      {"/galeri?t=" + enc(gallery_token(job)), 200, 1, false},
      {"/dogrula?t=" + enc(server_->create_verify_token(session, support::clock::unix_now() + 600)), 200, 1, false},
      {"/indir?t=bozuk", 403, 0, false},
      {"/galeri?t=bozuk", 404, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 30));
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    const std::string policy = r.header("Content-Security-Policy");
    EXPECT_EQ(r.headers.count("content-security-policy"), 1u);
    EXPECT_EQ(directive(policy, "default-src"), "'none'");
    EXPECT_EQ(directive(policy, "frame-ancestors"), "'none'");
    EXPECT_EQ(directive(policy, "base-uri"), "'none'");
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(policy.find('*'), std::string::npos);
    // Comparing two booleans fails both ways: when a page that fetches lacks the permission, and
    // when a page that does not fetch has it.
    EXPECT_EQ(directive(policy, "connect-src") == "'self'", c.fetches);
    auto j = probe(dir_, r.body);
    // Data blocks (type="application/json") never run; every script that runs is named.
    ASSERT_EQ(j["inline_scripts"].size(), c.scripts);
    // The error pages have no inline scripts, so the loop below does nothing for them, whatever
    // this directive holds.
    const std::string scripts = directive(policy, "script-src");
    for (const auto& s : j["inline_scripts"])
      EXPECT_NE(scripts.find(csp_source(s.get<std::string>())), std::string::npos);
    const std::string styles = directive(policy, "style-src");
    // Without this check a page with no styles found would pass the loop below without testing
    // anything. It holds for the error pages too.
    ASSERT_FALSE(j["styles"].empty());
    for (const auto& s : j["styles"]) EXPECT_NE(styles.find(csp_source(s.get<std::string>())), std::string::npos);
    // A script the page did not write itself would not run.
    EXPECT_EQ(scripts.find(csp_source("alert(1)")), std::string::npos);
  }
  // StreamSaver's relay may be framed by our own pages only.
  auto relay = get("/indir/streamsaver/mitm.html");
  EXPECT_EQ(relay.header("Content-Security-Policy"), "frame-ancestors 'self'");
}

TEST_F(Hygiene, PackagesOutsideTheCacheAndTheJobsFoldersAreNeverServed) {
  start_server();
  const auto job = make_job();
  const std::string secret = "gizli-anahtar-icerigi";
  std::filesystem::create_directories(dir_ / "disarida");
  write_file(dir_ / "disarida" / "secrets.json", secret);
  std::filesystem::create_directories(dl::deliveries_dir());
  // The link's own path lies in the deliveries folder and looks like a package, but its target is
  // outside, so a check on the unresolved path would let it through.
  std::filesystem::create_symlink(dir_ / "disarida" / "secrets.json", dl::deliveries_dir() / "bag.zip");
  write_file(dir_ / "Ayse_Can_2024" / "tek.jpg", "jpeg");
  write_file(pkg("iyi.zip"), pattern(50));
  struct Case {
    std::string path;
    std::string packaging;
    int status;
  };
  // The first four paths all lead to the secret file: plainly, as a direct delivery, through the
  // link, and by climbing out of the deliveries folder. Surplus ".." segments at the root stay at
  // the root, so eight of them reach it from any folder up to eight levels deep. The last two show
  // that proper packages still pass.
  const std::vector<Case> cases = {
      {(dir_ / "disarida" / "secrets.json").string(), "zip", 503},
      {(dir_ / "disarida" / "secrets.json").string(), "direct", 503},
      {(dl::deliveries_dir() / "bag.zip").string(), "zip", 503},
      {(dl::deliveries_dir() / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".." / (dir_ / "disarida" /
       "secrets.json").relative_path()).string(), "zip", 503},
      {(dir_ / "Ayse_Can_2024" / "tek.jpg").string(), "direct", 200},
      {pkg("iyi.zip").string(), "zip", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto id = sent_delivery(job, c.path, c.packaging);
    for (const std::string route : {"/indir/dosya?t=", "/download/paket.zip?t="}) {
      auto r = get(route + enc(token(id)));
      // The two routes report a refused package differently: 503 on /indir/dosya and 404 on
      // /download/paket.zip.
      EXPECT_EQ(r.status, route == "/indir/dosya?t=" ? c.status : (c.status == 200 ? 200 : 404));
      EXPECT_EQ(r.body.find(secret), std::string::npos);
    }
    // Each route serves a good package once, which makes two; a refusal counts as no download.
    EXPECT_EQ(download_count(id), c.status == 200 ? 2 : 0);
  }
  // Another job's folder is outside this delivery's folders too.
  const auto other = make_job("Baska_2024");
  write_file(dir_ / "Baska_2024" / "o.jpg", "other");
  // The delivery belongs to `job`, while the file lies in the folder of `other`.
  const auto id = sent_delivery(job, (dir_ / "Baska_2024" / "o.jpg").string(), "direct");
  EXPECT_EQ(get("/indir/dosya?t=" + enc(token(id))).status, 503);
  (void)other;
}

TEST_F(Hygiene, AFolderStoredThroughALinkOrWithDotSegmentsServesItsOwnFilesOnly) {
  start_server();
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "gercek" / "Dugun");
  write_file(dir_ / "gercek" / "Dugun" / "a.jpg", "jpeg-a");
  write_file(dir_ / "gercek" / "disari.jpg", "disarida");
  // From here on each file under "gercek" has two spellings, one through "gercek" and one through
  // "bag".
  fs::create_symlink(dir_ / "gercek", dir_ / "bag");
  const std::string real = (dir_ / "gercek").string();
  const std::string link = (dir_ / "bag").string();
  struct Case {
    std::string folder;  // as stored for the job
    std::string file;    // the package path as stored
    int status;
  };
  // Folder and file must both be resolved before they are compared. "bag/Dugun/../disari.jpg"
  // resolves to "gercek/disari.jpg", outside "gercek/Dugun", hence 503; with the folder stored as
  // "gercek/Dugun/.." the same file is inside, hence 200. "gercek/Dug" is a prefix of the file's
  // path as text but not a parent folder, and the relative "Dugun" matches nothing.
  const std::vector<Case> cases = {
      {link + "/Dugun", real + "/Dugun/a.jpg", 200},
      {link + "/Dugun", link + "/Dugun/a.jpg", 200},
      {link + "/Dugun/", real + "/Dugun/a.jpg", 200},
      {real + "/./Dugun/../Dugun", real + "/Dugun/a.jpg", 200},
      {real + "/Dugun", link + "/Dugun/a.jpg", 200},
      {link + "/Dugun", real + "/disari.jpg", 503},
      {link + "/Dugun", link + "/Dugun/../disari.jpg", 503},
      {real + "/Dugun/..", real + "/disari.jpg", 200},
      {real + "/Dug", real + "/Dugun/a.jpg", 503},
      {"Dugun", real + "/Dugun/a.jpg", 503},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.file);
    // A new job for each case, so that a folder stored for an earlier case cannot make a later
    // file acceptable.
    const auto job = make_job("is_" + std::to_string(n++));
    {
      auto g = db().lock();
      g->execute("INSERT INTO wedding_folders (id, wedding_id, path, label, accessible) VALUES (?1, ?2, ?3, 'Ek', 1)",
                 support::new_uuid_v4(), job, c.folder);
    }
    const auto id = sent_delivery(job, c.file, "direct");
    auto r = get("/indir/dosya?t=" + enc(token(id)));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // The content shows which file was sent: disari.jpg holds "disarida", a.jpg holds "jpeg-a".
      EXPECT_EQ(r.body, c.file.find("disari") == std::string::npos ? "jpeg-a" : "disarida");
    }
  }
}

TEST_F(Hygiene, TheVerificationPageShowsNoInternalError) {
  start_server();
  const auto job = make_job();
  const std::string session = support::new_uuid_v4();
  // 4 is the lowest cost bcrypt accepts, which keeps hashing the code quick.
  verification::testing::set_bcrypt_cost(4);
  {
    auto g = db().lock();
    g->execute("INSERT INTO message_sessions (id, channel, sender_id, wedding_id) VALUES (?1, 'email', 'a@b', ?2)",
               session, job);
    // The step after the code fails with the database's own words.
    g->exec(std::string("CREATE TRIGGER bozuk BEFORE UPDATE OF state ON message_sessions WHEN NEW.state = '") +
            verification::session_state_str(verification::SessionState::Verified) +
            "' BEGIN SELECT RAISE(ABORT, 'disk I/O error: sqlite_master bozuk'); END");
  }
  verification::store_otp(db(), session, "123456");
  const std::string vt = server_->create_verify_token(session, support::clock::unix_now() + 600);
  // The code is the right one, so the request gets past the code check and reaches the update that
  // the trigger aborts.
  auto r = post("/dogrula", "t=" + enc(vt) + "&otp=123456&phone=05321234567");
  // The failure still comes as an ordinary page with 200, so only the body can show whether the
  // fixed failure text replaced the database's message.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("sqlite"), std::string::npos);
  EXPECT_EQ(r.body.find("disk I/O"), std::string::npos);
  EXPECT_NE(r.body.find(mail::handler::kWebFailureText), std::string::npos);
}

}  // namespace
}  // namespace vellano::testing
