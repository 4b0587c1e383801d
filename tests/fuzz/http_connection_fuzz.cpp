// Raw bytes into the customer server's connection loop, as a hostile client sends them on
// loopback: the real DownloadServer (port 0, a real database in a scratch data folder)
// reads, parses and answers whatever arrives, then the client half-closes. Whatever the
// bytes, the server must not crash (AddressSanitizer and UBSan watch its threads), must
// answer with a status line or close, and must still serve /health afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/state.h"
#include "branding/paths.h"
#include "db/database.h"
#include "delivery/http_server.h"
#include "delivery/server.h"
#include "mail/services.h"
#include "platform/data_dir.h"
#include "platform/secret_store.h"
#include "support/uuid.h"

namespace {

using namespace vellano;

struct World {
  std::shared_ptr<db::DbMutex> db;
  std::unique_ptr<app::Services> services;
  std::shared_ptr<delivery::DownloadServer> server;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    char templ[] = "/tmp/vellano-fuzz-http-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    setenv("HOME", templ, 1);
    setenv("XDG_DATA_HOME", (std::string(templ) + "/data").c_str(), 1);
    delivery::http::ignore_sigpipe();
    // Short limits keep a slow input from holding the fuzzer.
    delivery::http::Limits limits;
    limits.head_timeout = std::chrono::milliseconds(500);
    limits.idle_timeout = std::chrono::milliseconds(200);
    limits.body_timeout = std::chrono::milliseconds(500);
    limits.threads = 2;
    limits.sweep_interval = std::chrono::milliseconds(50);
    delivery::testing::set_server_limits(limits);
    const auto db_path = branding::resolve_db_path();
    platform::data_dir::create_private_dir(db_path.parent_path());
    platform::secret_store::set_data_folder(db_path.parent_path());
    w->db = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
    w->services = std::make_unique<app::Services>(app::build_services(w->db, support::new_uuid_v4()));
    w->server = std::make_shared<delivery::DownloadServer>(w->services->state.download_secret, w->services->slot,
                                                          vellano::mail::web_verifier(w->services->slot), 0);
    w->server->start();
    for (int i = 0; i < 2000 && !w->server->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!w->server->listening()) std::abort();
    return w;
  }();
  return *w;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// Reads until the server closes or `ms` pass; returns what came.
std::string read_all(int fd, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > (1u << 20)) break;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const int fd = connect_to(w.server->port());
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const std::string answer = read_all(fd, 1500);
  ::close(fd);
  // Whatever it answered is HTTP: a status line first.
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "not an HTTP answer: %.200s\n", answer.c_str());
    std::abort();
  }

  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    // A loop busy with an earlier client's slow answer may delay it; a server that stays
    // silent for ten seconds is a finding.
    std::string health;
    for (int attempt = 0; attempt < 5 && health.rfind("HTTP/1.1 200", 0) != 0; ++attempt) {
      const int h = connect_to(w.server->port());
      const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      (void)::send(h, req.data(), req.size(), MSG_NOSIGNAL);
      health = read_all(h, 2000);
      ::close(h);
    }
    if (health.rfind("HTTP/1.1 200", 0) != 0) {
      std::fprintf(stderr, "/health answered: %.300s\n", health.c_str());
      std::abort();
    }
  }
  return 0;
}
