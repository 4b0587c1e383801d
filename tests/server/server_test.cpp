// ctest-labels: server
// The customer server against a real socket: routes and their refusals, ranged downloads
// and counting, the limits of the loop, and a port that is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "delivery/router.h"
#include "server/server_fixture.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/url.h"
#include "tunnel/public_base.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;

// Drives the customer server over real sockets and compares statuses, headers, bodies and the rows
// it leaves in the database. Most tests follow one path: start the server, create a job with a
// package file and a sent delivery, sign a token for it, then send requests and look at the answer
// or the download count. Limits are set before start_server, so the new server is built with them.
// Work that the server does after sending is waited for, since the client can have its answer
// before the count is written. A few tests use the HTTP server class alone to look at its
// descriptors.
class Server : public ServerFixture {};

TEST_F(Server, RoutesAnswerInvalidTokensEachInTheirOwnWay) {
  start_server();
  struct Case {
    std::string target;
    int status;
    std::string body_has;
    std::string type_has;
  };
  // An invalid token is refused in a form that suits the route: pages get an HTML card, the status
  // route stays 200 and says so in JSON, and the asset route answers a plain 404. /health matches
  // only without a query, while / accepts one.
  const std::vector<Case> cases = {
      {"/", 200, "Vellano OK", "text/plain"},
      {"/?ngrok-skip-browser-warning=1", 200, "Vellano OK", "text/plain"},
      {"/health", 200, "Vellano OK", "text/plain"},
      {"/health?x=1", 404, "Not Found", "text/plain"},
      {"/indir?t=bozuk", 403, "İndirme bağlantısı geçersiz veya süresi dolmuş.", "text/html"},
      {"/indirme?t=bozuk", 403, "İndirme bağlantısı geçersiz veya süresi dolmuş.", "text/html"},
      {"/indir/dosya?t=bozuk", 403, "İndirme bağlantısı geçersiz veya süresi dolmuş.", "text/html"},
      {"/indir/durum?t=bozuk", 200, "{\"ready\":false,\"message\":\"invalid_token\"}", "application/json"},
      {"/galeri/assets?t=bozuk&fid=x", 404, "Not Found", "text/plain"},
      {"/galeri?t=bozuk", 404, "Galeri bağlantısı geçersiz veya süresi dolmuş.", "text/html"},
      {"/galeri/indir?t=bozuk", 404, "Galeri bağlantısı geçersiz veya süresi dolmuş.", "text/html"},
      {"/dogrula?t=bozuk", 200, "Geçersiz veya süresi dolmuş doğrulama bağlantısı.", "text/html"},
      {"/download/bozuk-token/", 403, "İndirme bağlantısı geçersiz veya süresi dolmuş.", "text/html"},
      {"/baska-bir-yol", 404, "Not Found", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 300);
    EXPECT_NE(r.header("Content-Type").find(c.type_has), std::string::npos);
    EXPECT_EQ(r.header("ngrok-skip-browser-warning"), c.target.rfind("/galeri/assets", 0) == 0 ? "true" : "true");
    // Every answer, whatever its kind, once.
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // The rows answered as HTML or JSON are expected to forbid caching and to send no referrer;
    // the plain text rows are not checked for it.
    if (c.type_has != "text/plain") {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    }
  }
  // The two posts with refused tokens.
  auto v = post("/dogrula", "t=bozuk&otp=123456&phone=1");
  EXPECT_NE(v.body.find("Doğrulama bağlantısının süresi dolmuş."), std::string::npos) << v.head << v.body;
  // The same path and token give a different text by method: the GET above speaks of the gallery
  // link, the POST of the download link, both with 404.
  auto g = post("/galeri/indir", "t=bozuk&files=a");
  EXPECT_EQ(g.status, 404);
  EXPECT_NE(g.body.find("İndirme bağlantısı geçersiz veya süresi dolmuş."), std::string::npos);
}

TEST_F(Server, StreamSaverFilesAreServedFromThePinnedPackage) {
  start_server();
  // The expected bytes come from the installed ui packages, so this test needs node_modules to be
  // present in the source tree.
  const std::filesystem::path package = std::filesystem::path(VELLANO_SOURCE_DIR) / "ui/node_modules/streamsaver";
  struct Case {
    std::string target;
    std::string file;  // empty: not one of ours
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/indir/streamsaver/StreamSaver.js", "StreamSaver.js", "text/javascript; charset=utf-8"},
      {"/indir/streamsaver/mitm.html", "mitm.html", "text/html; charset=utf-8"},
      {"/indir/streamsaver/mitm.html?version=2.0.0", "mitm.html", "text/html; charset=utf-8"},
      {"/indir/streamsaver/sw.js", "sw.js", "text/javascript; charset=utf-8"},
      // The service worker answers its download addresses itself; one that reaches us is
      // not a file of ours, nor is anything outside the package.
      {"/indir/streamsaver/123456/127.0.0.1/teslim.zip", "", ""},
      {"/indir/streamsaver/package.json", "", ""},
      {"/indir/streamsaver/../../etc/passwd", "", ""},
      {"/indir/streamsaver/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.header("ngrok-skip-browser-warning"), "true");
    // An empty file name marks a target that must fall through to the plain 404; the checks for a
    // served file below do not apply to it.
    if (c.file.empty()) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "Not Found");
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The files must arrive byte for byte as they are in the package, with nothing inserted or
    // rewritten on the way.
    EXPECT_EQ(r.body, read_file(package / c.file));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // The relay page takes streams from whoever frames it: only our own pages may.
    EXPECT_EQ(r.header("Content-Security-Policy"), c.file == "mitm.html" ? "frame-ancestors 'self'" : "");
  }
  // The package is the pinned version.
  EXPECT_NE(read_file(package / "package.json").find("\"version\": \"2.0.6\""), std::string::npos);
  // Routed before the download status: "/indir/streamsaver" alone is still a landing page.
  EXPECT_NE(get("/indir/streamsaver").body.find("İndirme bağlantısı geçersiz veya süresi dolmuş."), std::string::npos);
  // Only GET: HEAD and POST go to the fallback like every other page.
  EXPECT_EQ(request("HEAD /indir/streamsaver/sw.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 404);
}

TEST_F(Server, StatusBeforeStartUpFinishedIsUnknownAndAfterwardsTheDeliveryState) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(100));
  const auto id = sent_delivery(job, pkg("p.zip").string());
  auto ok = get("/indir/durum?t=" + enc(token(id)));
  // The whole JSON text is compared, so the order of the keys counts too; 100 is the size of the
  // file written above.
  EXPECT_EQ(ok.body, "{\"ready\":true,\"packaging\":\"zip\",\"zip_size\":100,\"status\":\"sent\"}");
  // Keeps the state alive while the slot is empty, so it can be put back at the end of the test.
  std::optional<state::AppState> held;
  {
    std::lock_guard<std::mutex> lock(services_->slot->mu);
    held = std::move(services_->slot->state);
    // Moving out of an optional leaves it engaged with a moved-from value. Without the reset the
    // slot would still look filled and the server would not see the start-up condition.
    services_->slot->state.reset();
  }
  // The token comes from the server object, which has its own secret, so signing still works while
  // the slot is empty.
  auto unknown = get("/indir/durum?t=" + enc(token(id)));
  EXPECT_EQ(unknown.body, "{\"ready\":false,\"message\":\"unknown\"}");
  // The verify token is valid here, so the answer shows that the missing state is reported on its
  // own and not as a bad link.
  auto v = post("/dogrula", "t=" + enc(server_->create_verify_token("s", support::clock::unix_now() + 60)) + "&otp=1");
  EXPECT_NE(v.body.find("Sistem henüz hazır değil."), std::string::npos);
  // The state goes back under the same mutex before the fixture is torn down.
  std::lock_guard<std::mutex> lock(services_->slot->mu);
  services_->slot->state = std::move(held);
}

// The verification form goes to the handler the server was built with, with the
// conversation of the token and the fields as typed, and the page shows what it answers;
// a server built without one answers that the system is not ready.
TEST_F(Server, TheVerificationFormIsAnsweredByTheHandlerTheServerWasBuiltWith) {
  struct Seen {
    std::string session;
    std::string code;
    std::optional<std::string> phone;
  };
  // Both objects are shared pointers captured by value, so the handler stored in the server keeps
  // them alive for as long as it exists, whatever thread calls it.
  auto seen = std::make_shared<std::vector<Seen>>();
  auto answer = std::make_shared<delivery::WebVerification>();
  // Replaces the running server: the old one is stopped and released before the new one is built
  // on a free port. The signing secret is the same for each of them.
  auto start_with = [&](delivery::WebVerifier verifier) {
    stop_server();
    server_ = std::make_shared<delivery::DownloadServer>(state().download_secret, services_->slot,
                                                         std::move(verifier), 0, db_path().string());
    server_->start();
    ASSERT_TRUE(wait_for([&] { return server_->listening(); }));
  };
  // The handler returns a copy of *answer at the time of the call, so the loop below can change
  // the answer between two posts without building another server.
  start_with([seen, answer](const std::string& session, const std::string& code,
                            const std::optional<std::string>& phone) {
    seen->push_back({session, code, phone});
    return *answer;
  });
  // The form encodes the spaces of the phone as plus signs; the handler must see 0532 418 27 90,
  // spaces included and not reduced to digits.
  const std::string form = "t=" + enc(server_->create_verify_token("konusma-7", support::clock::unix_now() + 600)) +
                           "&otp=482913&phone=0532+418+27+90";
  // The two rows cover both kinds of answer a handler can give here, a plain message and a pending
  // link that carries a message. Either text has to appear on the page.
  const struct {
    delivery::WebVerification answer;
    std::string shown;
  } cases[] = {
      {std::string("Kod hatali, lutfen tekrar deneyin"), "Kod hatali, lutfen tekrar deneyin"},
      {delivery::WebLinkPending{"Linkiniz birazdan e-postaniza gelecek"}, "Linkiniz birazdan e-postaniza gelecek"},
  };
  for (const auto& c : cases) {
    *answer = c.answer;
    const auto page = post("/dogrula", form);
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.shown;
  }
  ASSERT_EQ(seen->size(), 2u);
  for (const auto& s : *seen) {
    EXPECT_EQ(s.session, "konusma-7");
    EXPECT_EQ(s.code, "482913");
    EXPECT_EQ(s.phone, std::optional<std::string>("0532 418 27 90"));
  }

  // An empty verifier stands for a server built without a handler. The count of two at the end
  // shows that the handler of the earlier server is not reached any more.
  start_with({});
  const auto refused =
      post("/dogrula", "t=" + enc(server_->create_verify_token("konusma-7", support::clock::unix_now() + 600)));
  EXPECT_NE(refused.body.find("Sistem henüz hazır değil."), std::string::npos);
  EXPECT_EQ(seen->size(), 2u);
}

TEST_F(Server, RangesFollowTheTableAndTenMebibytesGiveExactBytes) {
  start_server();
  const auto job = make_job();
  const std::string body = pattern(100);
  write_file(pkg("p.zip"), body);
  const auto id = sent_delivery(job, pkg("p.zip").string());
  const std::string target = "/indir/dosya?t=" + enc(token(id));
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t first, length;
  };
  // Ends are inclusive and cut to the file: -10 of 100 bytes starts at 90, and 0-1000 ends at 99.
  // Of several ranges the first is served. A range that is malformed, reversed, empty or starts at
  // or past the end is ignored and gives the whole file with 200, not 416; 100- is the first start
  // that lies outside, as the last byte is 99.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-99/100", 0, 100},      {"bytes=-10", 206, "bytes 90-99/100", 90, 10},
      {"bytes=0-1000", 206, "bytes 0-99/100", 0, 100},  {"bytes=10-19", 206, "bytes 10-19/100", 10, 10},
      {"bytes=0-9,20-29", 206, "bytes 0-9/100", 0, 10}, {"bytes=-1000", 206, "bytes 0-99/100", 0, 100},
      {"bytes=+5-+6", 206, "bytes 5-6/100", 5, 2},      {"bytes=-0", 200, "", 0, 100},
      {"bytes=50-10", 200, "", 0, 100},                 {"bytes=100-", 200, "", 0, 100},
      {"bytes=abc", 200, "", 0, 100},                   {"items=0-5", 200, "", 0, 100},
      {"bytes=-", 200, "", 0, 100},                     {"bytes=99999999999999999999-", 200, "", 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get(target, "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    // first and length describe the expected slice, so a 206 with the right header but shifted
    // bytes fails here. The pattern makes neighbouring offsets differ.
    EXPECT_EQ(r.body, body.substr(c.first, c.length));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  }
  auto whole = get(target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "application/zip");
  // The name is sent twice, once quoted in ASCII and once percent-encoded as UTF-8, where even the
  // dot is encoded as %2E.
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"paket.zip\"; filename*=UTF-8''paket%2Ezip");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(whole.header("ETag").empty());
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  // Headers in their order.
  const auto& h = whole.head;
  // find returns the offset of each name in the raw head, so comparing offsets checks the order on
  // the wire, which the parsed multimap has lost.
  EXPECT_LT(h.find("Content-Type"), h.find("Content-Disposition"));
  EXPECT_LT(h.find("Content-Disposition"), h.find("Accept-Ranges"));
  EXPECT_LT(h.find("Accept-Ranges"), h.find("ngrok-skip-browser-warning"));

  const std::string big = pattern(10 << 20);
  write_file(pkg("big.zip"), big);
  const auto big_id = sent_delivery(job, pkg("big.zip").string());
  // 100-199 includes both ends, hence 100 bytes starting at offset 100.
  auto part = get("/indir/dosya?t=" + enc(token(big_id)), "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(100, 100));
  auto all = get("/indir/dosya?t=" + enc(token(big_id)));
  // Compared as a bool so that a failure does not print two strings of ten mebibytes.
  EXPECT_TRUE(all.body == big);
}

// If-Range honours the Range only for the very file the client was given: its ETag,
// compared whole. Anything else, a date included (a package built again within the
// second the client saw has the same one), gets the whole file with 200, and so does
// the old ETag once the package was built again, even as a file of the same size and
// time.
TEST_F(Server, IfRangeHonoursTheRangeOnlyForTheSameFile) {
  start_server();
  const auto job = make_job();
  const std::string old_body = pattern(100);
  write_file(pkg("p.zip"), old_body);
  const auto id = sent_delivery(job, pkg("p.zip").string());
  const std::string target = "/indir/dosya?t=" + enc(token(id));
  auto first = get(target);
  const std::string etag = first.header("ETag"), modified = first.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  // Only the exact ETag keeps the range. The weak form W/ with the same text fails, as If-Range
  // needs a strong comparison, and so does the file's own Last-Modified date.
  const struct {
    std::string if_range;
    int status;
  } cases[] = {
      {etag, 206},
      {modified, 200},
      {"W/" + etag, 200},
      {"\"anders\"", 200},
      {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range);
    const auto r = get(target, "Range: bytes=10-19\r\nIf-Range: " + c.if_range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 206 ? old_body.substr(10, 10) : old_body);
    EXPECT_EQ(r.header("ETag"), etag);
  }

  // Built again: another file of the same size and modification time put in its place.
  std::string new_body = old_body;
  // Reversing keeps the size at 100 and changes the content, so serving the range from the wrong
  // version would be visible in the bytes.
  std::reverse(new_body.begin(), new_body.end());
  const auto was = std::filesystem::last_write_time(pkg("p.zip"));
  write_file(pkg("p.zip.yeni"), new_body);
  // The time is set on the new file before the rename, which keeps it. Size and modification time
  // are then the same as before, so the ETag must also depend on something else to change.
  std::filesystem::last_write_time(pkg("p.zip.yeni"), was);
  // The rename puts a different file under the old name in one step; writing into the existing
  // file would not model a package built again.
  std::filesystem::rename(pkg("p.zip.yeni"), pkg("p.zip"));
  const auto rebuilt = get(target, "Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(rebuilt.status, 200);
  EXPECT_EQ(rebuilt.body, new_body);
  EXPECT_NE(rebuilt.header("ETag"), etag);
  EXPECT_EQ(rebuilt.header("Last-Modified"), modified);
  // The new ETag is honoured at once, so the refusal above came from the changed file and not from
  // a range that stopped working.
  EXPECT_EQ(get(target, "Range: bytes=10-19\r\nIf-Range: " + rebuilt.header("ETag") + "\r\n").body,
            new_body.substr(10, 10));
}

// A download counts when the bytes sent through its link cover the whole package: each
// scenario on a delivery of its own, with ranges the test makes itself.
TEST_F(Server, CountsWhenTheSentBytesCoverThePackage) {
  start_server();
  const auto job = make_job();
  // 32 MiB is much more than the part that the cut client reads, so the server still has data to
  // send when that client goes away.
  const std::size_t size = 32u << 20;
  write_file(pkg("p.zip"), pattern(size));
  auto target_of = [&](const std::string& id) { return "/indir/dosya?t=" + enc(token(id)); };
  // Takes the range without its unit, for example "-100" for the last hundred bytes or "5-" for
  // all from offset 5.
  auto ranged = [&](const std::string& target, const std::string& range) {
    return get(target, "Range: bytes=" + range + "\r\n");
  };
  // Reads about `keep` body bytes of a whole GET, then goes away; returns the bytes it had.
  auto cut_get = [&](const std::string& target, std::size_t keep) {
    int fd = connect_to(port());
    // A small receive buffer keeps the system from taking in much more of the body than the test
    // reads, so the server cannot finish sending into a client that is about to leave.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_raw(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    char buf[65536];
    // Waits first for the end of the head and then for keep bytes after it; the 4 is the length of
    // the blank line. One recv can bring more than needed, so the caller must use the returned
    // number and not keep.
    while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") - 4 < keep) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = got.find("\r\n\r\n");
    // A transfer that broke before its head was complete counts as 0 body bytes.
    return head_end == std::string::npos ? std::size_t{0} : got.size() - head_end - 4;
  };
  // The count once the server's after-send steps of the scenario are done.
  auto settled_count = [&](const std::string& id, std::int64_t expected) {
    // Waits until the count is reached, then 200 ms more so that a count too many would show. For
    // an expected 0 the wait is over at once, and the pause is what gives a wrong count time to
    // appear.
    EXPECT_TRUE(wait_for([&] { return download_count(id) == expected; })) << download_count(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return download_count(id);
  };

  struct Scenario {
    std::string name;
    std::function<void(const std::string& target)> run;
    std::int64_t count;
  };
  const std::vector<Scenario> scenarios = {
      {"tail probe", [&](const std::string& t) { EXPECT_EQ(ranged(t, "-100").status, 206); }, 0},
      {"cut GET", [&](const std::string& t) { EXPECT_GT(cut_get(t, 1u << 20), 0u); }, 0},
      {"cut GET and resume",
       [&](const std::string& t) {
         // The resume starts at the bytes the client really had. The server may have sent more
         // than that, so the two transfers can overlap, and the overlap must not spoil the
         // coverage.
         const std::size_t had = cut_get(t, 1u << 20);
         // These assertions end only the lambda; the scenario's count is still checked afterwards.
         ASSERT_GT(had, 0u);
         ASSERT_LT(had, size);
         // Waits for the cut transfer's after-send step before resuming, as a client would.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         const auto r = ranged(t, std::to_string(had) + "-");
         EXPECT_EQ(r.status, 206);
         EXPECT_EQ(r.body, pattern(size).substr(had));
       },
       1},
      {"eight parallel ranges",
       [&](const std::string& t) {
         std::vector<std::thread> parts;
         // Each share is 32 MiB / 8 = 4194304 bytes. Part 1 covers 4194304 to 8388607, and part 7
         // ends at size - 1, so the parts touch without a gap or an overlap.
         const std::size_t share = size / 8;
         for (std::size_t i = 0; i < 8; ++i) {
           parts.emplace_back([&, i] {
             const std::size_t first = i * share;
             const std::size_t last = i == 7 ? size - 1 : first + share - 1;
             const auto r = ranged(t, std::to_string(first) + "-" + std::to_string(last));
             EXPECT_EQ(r.status, 206);
             EXPECT_EQ(r.body.size(), last - first + 1);
           });
         }
         for (auto& p : parts) p.join();
       },
       1},
      {"two whole GETs",
       [&](const std::string& t) {
         // Each whole transfer covers the package by itself, so coverage has to start anew after a
         // counted download for the second one to count.
         EXPECT_EQ(get(t).body.size(), size);
         EXPECT_EQ(get(t).body.size(), size);
       },
       2},
      {"HEAD", [&](const std::string& t) {
         // HEAD names the full length but sends no body, so it covers nothing.
         request("HEAD " + t + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
       }, 0},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // All scenarios share the file but not the delivery, so bytes sent in one scenario cannot
    // complete the coverage of another.
    const auto id = sent_delivery(job, pkg("p.zip").string());
    sc.run(target_of(id));
    EXPECT_EQ(settled_count(id, sc.count), sc.count);
  }
}

// Counted downloads keep the first time, write their logs with the customer as actor,
// and a second whole download a day later counts again.
TEST_F(Server, CountedDownloadsAreLoggedAsTheCustomers) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(100));
  const auto id = sent_delivery(job, pkg("p.zip").string());
  const std::string target = "/indir/dosya?t=" + enc(token(id));
  get(target, "Range: bytes=0-49\r\n");
  get(target, "Range: bytes=50-99\r\n");
  // The two halves 0-49 and 50-99 make up one download; neither counts alone, so the count must be
  // 1 and not 2.
  EXPECT_TRUE(wait_for([&] { return download_count(id) == 1; }));
  // The qualified name is needed because the fixture's own get, which sends a request, hides the
  // base method that loads a delivery row. The value is copied now for the comparison after the
  // second download.
  const std::string first_at = *DeliveryFixture::get(id).downloaded_at;
  // 25 hours takes the clock past a full day, yet stays well within the seven days the token and
  // the link are valid.
  support::clock::testing::advance(std::chrono::hours(25));
  get(target);
  EXPECT_TRUE(wait_for([&] { return download_count(id) == 2; }));
  EXPECT_EQ(*DeliveryFixture::get(id).downloaded_at, first_at);
  // Both counted downloads write their lines, one each in the activity log and the audit log. The
  // two range requests together left a single line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE event_type = 'delivery_downloaded'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delivery.download' AND actor = 'customer'"), 2);
}

// The start-up line names the address the socket is really bound to: all interfaces.
TEST_F(Server, ListeningLineNamesTheBoundAddress) {
  // The handlers are placeholders, since the server is only bound here and run is not called.
  dl::http::HttpServer raw([](const dl::http::Request&) { return dl::http::Response{}; },
                           [](int, const dl::http::Request&) { return dl::http::Response{}; },
                           [](const dl::http::Request&) { return false; });
  raw.bind(0);
  EXPECT_EQ(raw.address(), "0.0.0.0");
  const struct {
    std::string address;
    std::optional<std::string> lan;
    std::string line;
  } cases[] = {
      {"0.0.0.0", std::nullopt,
       "Download server listening on 0.0.0.0:19847 (tüm ağ arayüzleri; bu bilgisayardan http://127.0.0.1:19847)"},
      {"0.0.0.0", std::string("192.168.1.20"),
       "Download server listening on 0.0.0.0:19847 (tüm ağ arayüzleri; bu bilgisayardan http://127.0.0.1:19847, "
       "LAN: http://192.168.1.20:19847)"},
      {"127.0.0.1", std::string("192.168.1.20"), "Download server listening on 127.0.0.1:19847"},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::listening_line(c.address, 19847, c.lan), c.line);
}

std::size_t open_descriptors() {
  namespace fs = std::filesystem;
  // The directory iterator has a descriptor of its own open while counting. It is included in each
  // call, so it cancels out when two results are compared.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A server that is stopped or dropped before it serves (the program shutting down while the
// port is still being retried) gives back its event loops and their descriptors.
TEST_F(Server, AServerThatNeverServedLeavesNoDescriptorBehind) {
  // The last case also calls run after stop. It must return by itself, since nothing else would
  // end it and the test would hang.
  const struct {
    const char* name;
    bool stop_first;
    bool run;
  } cases[] = {{"dropped", false, false}, {"stopped", true, false}, {"stopped, then run", true, true}};
  for (const auto& c : cases) {
    const std::size_t before = open_descriptors();
    {
      dl::http::Limits limits;
      // Several threads are asked for, so that descriptors left behind by any of the loops would
      // show, not just those of the first.
      limits.threads = 3;
      dl::http::HttpServer raw([](const dl::http::Request&) { return dl::http::Response{}; },
                               [](int, const dl::http::Request&) { return dl::http::Response{}; },
                               [](const dl::http::Request&) { return false; }, limits);
      raw.bind(0);
      if (c.stop_first) raw.stop();
      if (c.run) raw.run();
    }
    // The inner block has ended, so the server's destructor has run. Counting inside the block
    // would still include its descriptors.
    EXPECT_EQ(open_descriptors(), before) << c.name;
  }
}

// The listening socket and every accepted connection are close-on-exec: a program the
// studio's window starts later (a tunnel, the desktop's file opener) must not keep the
// customer port or a customer's connection open after the program has closed them.
TEST_F(Server, ItsSocketsAreCloseOnExec) {
  dl::http::Limits limits;
  limits.threads = 2;
  dl::http::HttpServer raw([](const dl::http::Request&) { return dl::http::Response{}; },
                           [](int, const dl::http::Request&) { return dl::http::Response{}; },
                           [](const dl::http::Request&) { return false; }, limits);
  raw.bind(0);
  // run blocks, so it has a thread of its own; stop at the end makes it return, and join must come
  // after stop.
  std::thread loop([&] { raw.run(); });
  const int client = connect_to(raw.port());
  ASSERT_GE(client, 0);
  // A kept-alive request: the accepted connection stays open while the descriptors are read.
  ASSERT_TRUE(send_raw(client, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[512];
  // Waiting for the first bytes of the answer proves that the connection has been accepted before
  // the descriptors are read.
  ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);
  std::vector<std::string> inheritable;
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // In /proc/self/fd each socket is a link whose target starts with "socket:". Other kinds are
    // skipped, and so is an entry that is gone by the time its link is read.
    if (ec || target.rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(e.path().filename().string());
    ++sockets;
    const int flags = ::fcntl(fd, F_GETFD);
    // A negative result means that the descriptor was closed in the meantime, which is not a
    // missing flag. The target is kept in the text so that a failure names the socket.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.push_back(std::to_string(fd) + " -> " + target);
  }
  ::close(client);
  raw.stop();
  loop.join();
  // Guards against an empty check: if the scan found no sockets, the list of inheritable ones
  // would be empty as well.
  EXPECT_GE(sockets, 3);  // the listener, the accepted connection, the client
  EXPECT_TRUE(inheritable.empty()) << ::testing::PrintToString(inheritable);
}

TEST_F(Server, BrokenOffDownloadIsNotCounted) {
  start_server();
  const auto job = make_job();
  write_file(pkg("big.zip"), pattern(32 << 20));
  const auto id = sent_delivery(job, pkg("big.zip").string());
  int fd = connect_to(port());
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_raw(fd, "GET /indir/dosya?t=" + enc(token(id)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[1024];
  // At least one byte of the answer has arrived, so the transfer had begun when the client closes;
  // it has taken at most 1024 bytes of 32 MiB.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(wait_for([&] { return server_->listening() && count("SELECT 1") == 1; }));
  // The count starts at 0, so there is no change to wait for. The pause gives a wrongly counted
  // download time to be written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(download_count(id), 0);
}

TEST_F(Server, DeliveriesNotSentOrWithoutTheirFileAreRefused) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(10));
  write_file(pkg("empty.zip"), "");
  // This file lies in the job's own folder and not in the delivery cache, and the space in its
  // name is there for the file name check below.
  write_file(dir_ / "Ayse_Can_2024" / "tek dosya.jpg", pattern(10));
  struct Case {
    std::string path, packaging, status, name;
    int expect;
  };
  // A package that is present is refused while its delivery is failed or queued, and a sent one is
  // refused when the file is missing or empty, all with 503. The direct delivery stores no
  // download name, so the name comes from the file itself.
  const std::vector<Case> cases = {
      {pkg("p.zip").string(), "zip", "failed", "a.zip", 503},
      {pkg("p.zip").string(), "zip", "queued", "a.zip", 503},
      {pkg("yok.zip").string(), "zip", "sent", "a.zip", 503},
      {pkg("yok.zip").string(), "lazy_zip", "sent", "a.zip", 503},
      {pkg("empty.zip").string(), "zip", "sent", "a.zip", 503},
      {(dir_ / "Ayse_Can_2024" / "tek dosya.jpg").string(), "direct", "sent", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.status);
    auto id = sent_delivery(job, c.path, c.packaging, c.status, c.name);
    auto r = get("/indir/dosya?t=" + enc(token(id)));
    EXPECT_EQ(r.status, c.expect);
    if (c.expect == 200) {
      EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
      // The space has become an underscore in the ASCII form of the name: "tek dosya.jpg" is sent
      // as "tek_dosya.jpg".
      EXPECT_NE(r.header("Content-Disposition").find("filename=\"tek_dosya.jpg\""), std::string::npos);
    }
  }
}

TEST_F(Server, FallbackFindsTokensInQueryAndPathAndHeadIsAnsweredThere) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(100));
  const auto id = sent_delivery(job, pkg("p.zip").string());
  const std::string t = token(id);
  // The first t does not decode to valid UTF-8 and is passed over for the second. query_param
  // behaves differently: for t=%FF&t=ok it gives no value.
  EXPECT_EQ(get("/download/paket.zip?x=1&t=%FF&t=" + enc(t)).status, 200);
  EXPECT_EQ(get("/download/" + enc(t) + "/").status, 200);
  // The part from # on is not taken as belonging to the token.
  EXPECT_EQ(get("/download/" + t + "#frag").status, 200);
  // A plain file name in the path is not tried as a token, so this is an unknown page with 404 and
  // not a refused link with 403.
  auto file_only = get("/download/paket.zip");
  EXPECT_EQ(file_only.status, 404);
  EXPECT_EQ(file_only.body, "Not Found");
  auto head = request("HEAD /indir/dosya?t=" + enc(t) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length that a GET would have while sending no body, which is why the
  // length and the body do not agree here.
  EXPECT_EQ(head.header("Content-Length"), "100");
  EXPECT_TRUE(head.body.empty());
  auto head_bad = request("HEAD /indir/dosya?t=bozuk HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head_bad.status, 403);  // a forged link
  // An absolute-form target is routed by its path.
  EXPECT_EQ(request("GET http://example.com/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body,
            "Vellano OK");
}

TEST_F(Server, LogLinesNeverCarryTheToken) {
  start_server();
  ::testing::internal::CaptureStderr();
  get("/download/paket.zip?x=GEHEIM");
  get("/x/download/GEHEIM.zip");
  // GEHEIM was placed once in the query and once in the file name of a path, so both places where
  // a token can stand are covered. The second check makes sure that a line was logged at all, with
  // the path shortened.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("GEHEIM"), std::string::npos) << err;
  EXPECT_NE(err.find("could not parse token from /download/…"), std::string::npos) << err;
}

TEST_F(Server, QueryFormAndTokenHelpers) {
  struct Q {
    std::string url, key;
    std::optional<std::string> value;
  };
  // The first matching key decides, and the name must match whole, so tt is not t. A plus stays a
  // plus here, broken percent escapes stay as written, and bytes that are not UTF-8 give no value.
  // Only the first question mark starts the query, and a second one ends the value: ?t=1?t=2 gives
  // 1.
  const std::vector<Q> qs = {
      {"/indir?t=abc&x=1", "t", "abc"},  {"/indir?x=1&t=a%2Db", "t", "a-b"},   {"/indir?t=a+b", "t", "a+b"},
      {"/indir?tt=1&t=2", "t", "2"},     {"/indir?t", "t", std::nullopt},       {"/indir", "t", std::nullopt},
      {"/indir?t=%zz", "t", "%zz"},      {"/indir?t=%4", "t", "%4"},            {"/indir?t=%FF&t=ok", "t", std::nullopt},
      {"/a?b?t=1", "t", std::nullopt},   {"/a?t=1?t=2", "t", "1"},
  };
  for (const auto& q : qs) EXPECT_EQ(support::url::query_param(q.url, q.key), q.value) << q.url;
  // Form bodies follow other rules than the query: a plus becomes a space, the last of two equal
  // keys wins, and a pair that has no equals sign or does not decode to UTF-8 is left out.
  auto form = support::url::parse_form_body("t=a%2Bb&phone=+90+532&x&otp=1&otp=2&bad=%FF&%FF=x");
  EXPECT_EQ(form["t"], "a+b");
  EXPECT_EQ(form["phone"], " 90 532");
  EXPECT_EQ(form["otp"], "2");
  EXPECT_EQ(form.count("bad"), 0u);
  EXPECT_EQ(form.count("x"), 0u);
  // Spaces around the token and slashes at its end are dropped, as mail programs and browsers may
  // add them. What is empty after decoding and trimming gives no token.
  EXPECT_EQ(dl::decode_token_param(" abc/// "), "abc");
  EXPECT_EQ(dl::decode_token_param(""), std::nullopt);
  EXPECT_EQ(dl::decode_token_param("%20%20"), std::nullopt);
  EXPECT_EQ(dl::decode_token_param("%C3"), std::nullopt);
  EXPECT_EQ(dl::decode_token_param("a%2"), "a%2");
  EXPECT_EQ(dl::delivery_token_from_download_path("/indir?t=abc"), "abc");
  EXPECT_EQ(dl::delivery_token_from_download_path("/indir?t="), std::nullopt);
  // In the ASCII form each character outside the allowed set becomes one underscore, not one per
  // byte: the three letters between D and n take two bytes each in UTF-8 but give three
  // underscores.
  EXPECT_EQ(dl::content_disposition_attachment("Düğün Ali.zip"),
            "attachment; filename=\"D___n_Ali.zip\"; filename*=UTF-8''D%C3%BC%C4%9F%C3%BCn%20Ali%2Ezip");
  // The extension is compared without regard to case, and an unknown one falls back to a plain
  // byte stream.
  EXPECT_EQ(dl::mime_for_path("/a/B.JPEG"), "image/jpeg");
  EXPECT_EQ(dl::mime_for_path("/a/b.MOV"), "video/quicktime");
  EXPECT_EQ(dl::mime_for_path("/a/b.txt"), "application/octet-stream");
}

TEST_F(Server, LimitsAnswerWithTheirStatus) {
  dl::http::Limits lim;
  // Set before start_server, so that the waits for a head or body below end after a few 200 ms
  // steps of the test clock.
  lim.head_timeout = std::chrono::milliseconds(600);
  lim.idle_timeout = std::chrono::milliseconds(600);
  lim.body_timeout = std::chrono::milliseconds(600);
  lim.max_connections = 4;
  dl::testing::set_server_limits(lim);
  start_server();
  // Three limits with three answers: a request line that is too long gives 414, headers that are
  // too large 431, and a body over the limit of its route 413.
  EXPECT_EQ(get("/" + std::string(9000, 'a')).status, 414);
  EXPECT_EQ(get("/health", "X-Big: " + std::string(17000, 'b') + "\r\n").status, 431);
  EXPECT_EQ(post("/dogrula", std::string(70 * 1024, 'x')).status, 413);
  // The gallery route takes larger bodies than the form route, where 70 KiB was already refused.
  // Over its own limit it answers with a readable card, since a customer gets there by ticking
  // many files.
  auto card = post("/galeri/indir", std::string(1100 * 1024, 'x'));
  EXPECT_EQ(card.status, 413);
  EXPECT_NE(card.body.find("Çok fazla dosya seçildi. Lütfen daha az dosya seçip tekrar deneyin."), std::string::npos);
  EXPECT_EQ(card.header("ngrok-skip-browser-warning"), "true");
  // A body under the large limit is read: what is refused is its link, not its size.
  EXPECT_EQ(post("/galeri/indir", "t=bozuk&files=" + std::string(500 * 1024, 'a')).status, 404);
  // Expect: 100-continue gets its interim answer.
  int fd = connect_to(port());
  send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  // The connection stays open after the interim answer, so this read ends by its 400 ms timeout
  // and returns what has come so far.
  std::string interim = read_all(fd, std::chrono::milliseconds(400));
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
  // The body follows only after the interim answer was seen, seven bytes as announced; the final
  // answer then comes on the same connection.
  send_raw(fd, "t=bozuk");
  EXPECT_NE(read_all(fd).find("Doğrulama bağlantısının süresi dolmuş."), std::string::npos);
  ::close(fd);
  // A head that does not finish in time: 408 (the deadlines read the test clock).
  fd = connect_to(port());
  // The blank line that ends a head is missing, so the server goes on waiting until its limit.
  send_raw(fd, "GET /health HTTP/1.1\r\n");
  const std::string slow_raw = read_all_advancing(fd, std::chrono::milliseconds(200));
  auto slow = parse_raw(slow_raw);
  EXPECT_EQ(slow.status, 408);
  ::close(fd);
  // A lying Content-Length: the body never comes, the connection is answered 408.
  fd = connect_to(port());
  // Three of the announced 100 bytes are sent, so the head is complete and it is the wait for the
  // body that runs out.
  send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nt=1");
  EXPECT_EQ(parse_raw(read_all_advancing(fd, std::chrono::milliseconds(200))).status, 408);
  ::close(fd);
}

TEST_F(Server, OverTheConnectionCapAKeptAliveConnectionMakesRoom) {
  dl::http::Limits lim;
  lim.max_connections = 4;
  dl::testing::set_server_limits(lim);
  start_server();
  // Each held connection has been served one request and stays open (keep-alive), so its
  // slot is surely taken before the fifth client arrives.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(send_raw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[4096];
    // Reads until the answer's text is complete, so the request is finished and the connection is
    // idle before the next one is opened.
    while (got.find("Vellano OK") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 10000), 0) << got;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The fifth is served: an idle kept-alive connection gave up its slot.
  auto over = get("/health");
  EXPECT_EQ(over.status, 200);
  int closed = 0;
  for (int h : held) {
    pollfd p{h, POLLIN, 0};
    char c;
    // A readable socket on which a peek returns 0 bytes has been closed by the other side. A
    // connection still held open has nothing to read and lets the poll time out.
    if (::poll(&p, 1, 200) > 0 && ::recv(h, &c, 1, MSG_PEEK) == 0) ++closed;
  }
  // Exactly one connection gives way. More would mean that the server drops idle customers without
  // need.
  EXPECT_EQ(closed, 1);
  for (int h : held) ::close(h);
}

TEST_F(Server, KeepAliveServesSeveralRequestsAndIdleConnectionsClose) {
  dl::http::Limits lim;
  lim.idle_timeout = std::chrono::milliseconds(500);
  dl::testing::set_server_limits(lim);
  start_server();
  int fd = connect_to(port());
  // Both requests go out in one send, so the second is already in the server's buffer while the
  // first is being answered and must not be thrown away with it.
  send_raw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Neither request asks for the connection to close. Advancing the clock in 100 ms steps passes
  // the 500 ms idle limit, at which the server is to close it and end the read early.
  const std::string both = read_all_advancing(fd, std::chrono::milliseconds(100));
  const auto first = both.find("Vellano OK");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit finds the second answer.
  EXPECT_NE(both.find("Vellano OK", first + 1), std::string::npos);
  ::close(fd);
}

TEST_F(Server, TakenPortIsStateRetriedUntilFree) {
  // Someone else listens on the port first.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below then tells which one, so the test
  // does not depend on a fixed number.
  a.sin_port = 0;
  // The other socket takes all interfaces, as the server does, so the two really are in conflict.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  const auto taken = ntohs(a.sin_port);
  // With a given port start_server does not wait for listening, which could not come true while
  // the port is held.
  start_server(taken);
  // Gives the server time for a first attempt, so that the check means a failed bind and not one
  // that has not happened yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(server_->listening());
  state::AppState s = state().clone_for_background();
  // The copy of the state must refer to this server, because its port state is what
  // ensure_public_download_url is to report.
  s.download_server = server_;
  settings::AppSettings settings;
  try {
    tunnel::ensure_public_download_url(s, settings);
    // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("Müşteri indirme sunucusu çalışmıyor: {} numaralı port başka bir "
                                                 "program tarafından kullanılıyor.",
                                                 taken));
  }
  ::close(other);
  // Closing the other socket is all that changes. The server was not started again, so it must
  // still be trying the port by itself.
  EXPECT_TRUE(wait_for([&] { return server_->listening(); }));
  EXPECT_EQ(get("/health").body, "Vellano OK");
}

}  // namespace
}  // namespace vellano::testing
