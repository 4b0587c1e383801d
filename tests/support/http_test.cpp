// ctest-labels: update http
#include "support/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_test_server.h"
#include "support/temp_home.h"

// POSIX leaves it to the program to declare this variable. The TLS test hands it to posix_spawnp
// so that openssl runs with the test's own environment.
extern char** environ;

namespace vellano::support::http {
namespace {

using vellano::testing::HttpTestServer;
using vellano::testing::RecordedRequest;

// Starting point for the requests below: a URL and a five-second limit, so a stuck server fails a
// test instead of hanging it. The other fields keep their defaults, and tests rely on that: the
// redirect test expects an untouched max_redirects to follow nothing.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = std::chrono::milliseconds(5000);
  return r;
}

TEST(HttpClient, GetGivesStatusReasonAndBodyAndSendsHeaders) {
  HttpTestServer server([](const RecordedRequest&) { return HttpTestServer::reply(200, "OK", "merhaba"); });
  Request r = get(server.base() + "/api/app/latest?x=1");
  // In libcurl's header list a bare "Name:" means "remove this header", so an empty value needs a
  // form of its own to reach the wire. The second header here covers that case.
  r.headers = {{"X-Deneme", "değer"}, {"X-Bos", ""}};
  Response resp = request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.reason, "200 OK");
  EXPECT_EQ(resp.body, "merhaba");
  auto reqs = server.requests();
  // ASSERT rather than EXPECT, because reqs[0] below would read past the end of an empty vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/app/latest?x=1");
  // The leading line break ties the match to the start of a header line, so the same text inside
  // another header's value would not count.
  EXPECT_NE(reqs[0].head.find("\r\nX-Deneme: değer"), std::string::npos);
  // An empty value is sent, not dropped.
  EXPECT_NE(reqs[0].head.find("\r\nX-Bos:"), std::string::npos);
  EXPECT_EQ(reqs[0].body, "");
}

TEST(HttpClient, PostSendsTheBody) {
  HttpTestServer server([](const RecordedRequest& req) { return HttpTestServer::reply(201, "Created", "got:" + req.body); });
  Request r = get(server.base() + "/send");
  r.method = Method::Post;
  // The length is given because the text holds a NUL: seven characters of JSON, the NUL and the z
  // make 9. Without it the string would stop at the NUL, and the test could not show that the body
  // is sent by size.
  r.body = std::string("{\"a\":1}\0z", 9);
  r.headers = {{"Content-Type", "application/json"}};
  Response resp = request(r);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "got:" + r.body);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, r.body);
}

// The reason keeps the status code and whatever follows it, in the server's own letter case.
// "HTTP/1.1 204" has no phrase, so the reason is just "204", with no trailing space.
TEST(HttpClient, ReasonIsTheStatusLineAfterTheVersion) {
  struct Case {
    std::string status_line;
    long status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 500 Internal Server Error", 500, "500 Internal Server Error"},
      {"HTTP/1.1 204", 204, "204"},
      {"HTTP/1.0 200 ok", 200, "200 ok"},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const RecordedRequest&) {
      // Written out by hand because reply() puts "HTTP/1.1" in front of every status, and one case
      // needs HTTP/1.0.
      return c.status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Response resp = request(get(server.base() + "/"));
    EXPECT_EQ(resp.status, c.status) << c.status_line;
    EXPECT_EQ(resp.reason, c.reason) << c.status_line;
  }
}

TEST(HttpClient, RedirectsFollowOnlyUpToTheLimitAndOnlyToHttp) {
  // The order of these servers matters: hop's handler refers to target, and two_hops' handler to
  // hop. Locals are destroyed in reverse, so each server outlives the handlers that use it.
  HttpTestServer target([](const RecordedRequest&) { return HttpTestServer::reply(200, "OK", "son"); });
  HttpTestServer hop([&](const RecordedRequest&) {
    return HttpTestServer::reply(302, "Found", "", {"Location: " + target.base() + "/final"});
  });
  HttpTestServer two_hops([&](const RecordedRequest&) {
    return HttpTestServer::reply(302, "Found", "", {"Location: " + hop.base() + "/again"});
  });
  HttpTestServer to_file([](const RecordedRequest&) {
    return HttpTestServer::reply(302, "Found", "", {"Location: file:///etc/passwd"});
  });

  // With no limit set, a 302 is an ordinary answer handed back to the caller, not an error.
  Response not_followed = request(get(hop.base() + "/"));
  EXPECT_EQ(not_followed.status, 302);
  EXPECT_EQ(not_followed.reason, "302 Found");

  Request one = get(hop.base() + "/");
  one.max_redirects = 1;
  Response followed = request(one);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.reason, "200 OK");
  EXPECT_EQ(followed.body, "son");

  // The chain is two_hops, hop, target, which takes two redirects. A limit of 1 allows the step to
  // hop, and the second Location then raises the error.
  Request too_many = get(two_hops.base() + "/");
  too_many.max_redirects = 1;
  try {
    request(too_many);
    // Reached only when request() did not throw. FAIL() records the failure and returns from the
    // test at once.
    FAIL() << "two redirects followed with a limit of one";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.curl_code(), CURLE_TOO_MANY_REDIRECTS);
  }

  Request file = get(to_file.base() + "/");
  // Three leaves room to spare, so the refusal can only come from the file scheme and not from the
  // redirect count.
  file.max_redirects = 3;
  try {
    request(file);
    FAIL() << "a redirect to file:// was followed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.curl_code(), CURLE_UNSUPPORTED_PROTOCOL);
  }
}

// The scheme is checked on the address the caller gives too, not just on redirect targets. The
// error must also carry some text, since callers may show what().
TEST(HttpClient, OnlyHttpAndHttpsAddressesAreSent) {
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    try {
      request(get(url));
      FAIL() << url;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.curl_code(), CURLE_UNSUPPORTED_PROTOCOL) << url;
      EXPECT_STRNE(e.what(), "") << url;
    }
  }
}

// Both sides of the limit are tried with a 1000-byte body: max_body 1000 accepts it, 999 refuses
// it. One server announces the length up front. The other sends no Content-Length, so there the
// excess shows only by counting the bytes as they arrive.
TEST(HttpClient, BodyOverTheCeilingIsAnError) {
  const std::string body(1000, 'x');
  HttpTestServer with_length([&](const RecordedRequest&) { return HttpTestServer::reply(200, "OK", body); });
  HttpTestServer until_close([&](const RecordedRequest&) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  });
  for (HttpTestServer* server : {&with_length, &until_close}) {
    Request exact = get(server->base() + "/");
    exact.max_body = 1000;
    EXPECT_EQ(request(exact).body, body);
    Request small = get(server->base() + "/");
    small.max_body = 999;
    try {
      request(small);
      FAIL() << "a body over the ceiling was accepted";
    } catch (const HttpError& e) {
      // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.what(), kBodyTooLargeText);
    }
  }
}

TEST(HttpClient, TransferEndingEarlyIsAnError) {
  HttpTestServer server([](const RecordedRequest&) {
    // Promises 100 bytes, sends 50 and closes. The status line and headers are fine, so only the
    // missing half can reveal that the transfer broke off.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(50, 'a');
  });
  try {
    request(get(server.base() + "/"));
    FAIL() << "a truncated body was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.curl_code(), CURLE_PARTIAL_FILE);
    EXPECT_STRNE(e.what(), "");
  }
}

TEST(HttpClient, TotalTimeoutEndsASlowAnswer) {
  HttpTestServer server([](const RecordedRequest&) {
    // Five times the client's 300 ms limit, so a loaded machine does not blur the result. The
    // server's destructor waits for this handler, so the test lasts about 1.5 seconds even though
    // the client gives up early.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return HttpTestServer::reply(200, "OK", "geç");
  });
  Request r = get(server.base() + "/");
  r.timeout = std::chrono::milliseconds(300);
  try {
    request(r);
    FAIL() << "a slow answer did not time out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.curl_code(), CURLE_OPERATION_TIMEDOUT);
  }
}

TEST(HttpClient, UnreachableServerGivesLibcurlsText) {
  try {
    // Nothing listens on this port, so the connection is refused at once and the timeout plays no
    // part.
    request(get("http://127.0.0.1:" + std::to_string(vellano::testing::unused_port()) + "/"));
    FAIL() << "nothing listens there";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.curl_code(), CURLE_COULDNT_CONNECT);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
  HttpTestServer server([](const RecordedRequest&) { return HttpTestServer::reply(200, "OK", ""); });
  // Three ways to break the header format: a line break in the value, which would start a second
  // header; a line break in the name; and a colon in the name, which would make "X:A" read as
  // header X.
  for (auto header : {std::pair<std::string, std::string>{"X-A", "b\r\nX-Injected: 1"},
                      std::pair<std::string, std::string>{"X-A\nB", "c"},
                      std::pair<std::string, std::string>{"X:A", "c"}}) {
    Request r = get(server.base() + "/");
    r.headers = {header};
    EXPECT_THROW(request(r), HttpError);
  }
  // Checked after all three attempts: an exception alone would not prove that nothing had gone out
  // first.
  EXPECT_TRUE(server.requests().empty());
}

// A real TLS server (openssl s_server) reached by name through the resolve seam and
// trusted through the CA-file seam.
TEST(HttpClient, HttpsWithCaFileAndResolveSeams) {
  namespace fs = std::filesystem;
  const fs::path dir = vellano::testing::make_temp_dir("tls");
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  // The subjectAltName is the name that verification compares with the URL's host. -nodes leaves
  // the key without a passphrase, so s_server starts without asking for one.
  ASSERT_EQ(vellano::testing::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                          "-subj /CN=vellano.test -addext subjectAltName=DNS:vellano.test -keyout '" +
                                          key + "' -out '" + cert + "' 2>/dev/null"),
            0);
  vellano::testing::write_file(dir / "hello.txt", "güvenli");
  const int port = vellano::testing::unused_port();
  const std::string port_text = std::to_string(port);

  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With -WWW, s_server serves files relative to its working directory, so /hello.txt is found
  // only if the child starts in dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + port_text,
                                     "-cert", cert, "-key", key, "-WWW"};
  // These pointers lead into the strings of argv_s, which must stay alive and unchanged until the
  // spawn. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Set up right after the spawn so that every later way out of the test, a failed check or an
  // exception included, stops openssl and collects it.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    // Each try takes a new socket, since one whose connect failed cannot be reused portably. A
    // hundred tries 50 ms apart give openssl about five seconds.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Request r = get("https://vellano.test:" + port_text + "/hello.txt");
  r.resolve = {"vellano.test:" + port_text + ":127.0.0.1"};
  r.ca_file = cert;
  Response resp = request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "güvenli");

  // A copy that differs only in the CA file. It reaches the same server, so the failure can only
  // come from the certificate not being trusted.
  Request untrusted = r;
  untrusted.ca_file.clear();
  try {
    request(untrusted);
    FAIL() << "a self-signed certificate was trusted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.curl_code(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
  }
}

}  // namespace
}  // namespace vellano::support::http
