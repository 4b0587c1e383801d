// ctest-labels: tunnel
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "branding/paths.h"
#include "support/http.h"
#include "tunnel/programs.h"
#include "tunnel_fixture.h"

namespace vellano::testing {
namespace {

// Tests change cfg, call apply and only then start a download. archive supplies the body a local
// server sends, sha256 the digest to expect, and attempt the outcome as text.
class DownloadTest : public TunnelFixture {
 protected:
  // A .tar.gz built by Python's tarfile: `kind` "good", "parent" (../bore), "absolute"
  // (/bore), "symlink" (bore → elsewhere), "nested" (x/bore).
  std::string archive(const std::string& kind) {
    const auto dir = make_temp_dir("tar");
    // A script takes the place of the real program. It prints the bore name because find_bore,
    // used after a good download, looks for that name in the version output.
    write_file(dir / "bore", "#!/bin/sh\necho 'bore-cli 0.6.0'\n");
    const auto out = dir / "a.tar.gz";
    // tarfile strips a leading slash from arcname, so the absolute case sets the name on the
    // member afterwards. The symlink case adds a link member alone, with no file data behind it.
    const std::string py =
        "import tarfile,sys\n"
        "k=sys.argv[1]\n"
        "t=tarfile.open(sys.argv[2],'w:gz')\n"
        "src=sys.argv[3]\n"
        "if k=='good': t.add(src,arcname='bore')\n"
        "elif k=='parent': t.add(src,arcname='../bore')\n"
        "elif k=='absolute':\n"
        "  i=t.gettarinfo(src,arcname='bore'); i.name='/bore'; t.addfile(i,open(src,'rb'))\n"
        "elif k=='nested': t.add(src,arcname='x/bore')\n"
        "elif k=='symlink':\n"
        "  i=tarfile.TarInfo('bore'); i.type=tarfile.SYMTYPE; i.linkname='/bin/sh'; t.addfile(i)\n"
        "t.close()\n";
    write_file(dir / "mk.py", py);
    EXPECT_EQ(run_command("python3 '" + (dir / "mk.py").string() + "' " + kind + " '" + out.string() + "' '" +
                          (dir / "bore").string() + "'"),
              0);
    return read_file(out);
  }
  // Uses the system's sha256sum, so the expected digest does not depend on the hashing code under
  // test.
  static std::string sha256(const std::string& data) {
    const auto dir = make_temp_dir("sum");
    write_file(dir / "f", data);
    std::string out;
    run_command("sha256sum '" + (dir / "f").string() + "'", &out);
    return out.substr(0, 64);
  }
  // Gives "ok" or the exception's text, so one table column can hold both outcomes.
  std::string attempt() {
    try {
      tunnel::download_bore();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(DownloadTest, DownloadTable) {
  const std::string good = archive("good");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string digest;  // "" → digest of the body
    std::uint64_t cap;
    std::string want;
  };
  // An empty digest column means the digest matches the body, so the parent, absolute, symlink and
  // nested rows get past that check and fail on the archive's contents. The usual cap is 32 MiB;
  // the oversize row lowers it to 16 bytes, less than any gzip file of this kind, and keeps
  // everything else good.
  const std::vector<Case> cases = {
      {"good", good, 200, "", 32u << 20, "ok"},
      {"wrong digest", good, 200, std::string(64, 'a'), 32u << 20, "bore indirilemedi"},
      {"html 404", "<html>yok</html>", 404, "", 32u << 20, "bore indirme hatası: HTTP 404"},
      {"parent", archive("parent"), 200, "", 32u << 20, "bore arşivinde ikili dosya bulunamadı"},
      {"absolute", archive("absolute"), 200, "", 32u << 20, "bore arşivinde ikili dosya bulunamadı"},
      {"symlink", archive("symlink"), 200, "", 32u << 20, "bore arşivinde ikili dosya bulunamadı"},
      {"nested", archive("nested"), 200, "", 32u << 20, "bore arşivinde ikili dosya bulunamadı"},
      {"oversize", good, 200, "", 16, std::string("bore indirme hatası: ") + support::http::kBodyTooLargeText},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The good row installs a copy, which would otherwise still be there when the later rows check
    // that nothing was installed.
    std::filesystem::remove(tunnel::data_folder_bore(), ec);
    HttpTestServer server([&](const RecordedRequest&) { return HttpTestServer::reply(c.status, "X", c.body); });
    cfg.bore_download_base = server.base() + "/rel/";
    cfg.download_max_body = c.cap;
    // Both architectures get the same digest, so the table holds on either kind of machine.
    cfg.bore_sha256_x86_64 = cfg.bore_sha256_aarch64 = c.digest.empty() ? sha256(c.body) : c.digest;
    apply();
    EXPECT_EQ(attempt(), c.want) << c.name;
    // Exactly one request also means that a failed download is not tried again.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0].target, "/rel/" + tunnel::bore_archive_name());
    const bool installed = std::filesystem::exists(tunnel::data_folder_bore());
    EXPECT_EQ(installed, c.want == "ok") << c.name;
    if (installed) {
      struct stat st{};
      ::stat(tunnel::data_folder_bore().c_str(), &st);
      // The script was packed without execute bits, so this mode must come from the installation
      // and not from the archive.
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      EXPECT_EQ(tunnel::find_bore(), tunnel::data_folder_bore().string());
    }
    // The partial file must be gone after a failure as well as after a success.
    EXPECT_FALSE(std::filesystem::exists(branding::resolve_app_data_dir() / ".bore.part"));
  }
}

// Without a digest the download could not be checked, so it has to be refused before any
// connection is made. The server exists only to show that nobody called it.
TEST_F(DownloadTest, MissingDigestSendsNoRequest) {
  HttpTestServer server([](const RecordedRequest&) { return HttpTestServer::reply(200, "OK", "x"); });
  cfg.bore_download_base = server.base() + "/";
  cfg.bore_sha256_x86_64.clear();
  cfg.bore_sha256_aarch64.clear();
  apply();
  EXPECT_EQ(attempt(), "bore indirilemedi");
  EXPECT_TRUE(server.requests().empty());
  // The production values ship without digests.
  tunnel::testing::reset_config();
  EXPECT_TRUE(tunnel::bore_archive_digest().empty());
  // Puts the test settings back after the reset. Their digests are still empty and their address
  // is still this server, so a download attempt by the provider start would be seen below.
  apply();
  // Through the provider start: no program, no download, and the reason the studio can
  // act on (where to install bore) returned.
  EXPECT_EQ(state().tunnel->start_provider(tunnel::TunnelProvider::Bore, state(), sink), tunnel::kBoreMissingText);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, KillChildDuringATricklingDownloadSetsTheFlag) {
  // A server that sends its headers and then one byte every 100 ms.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; getsockname reads it back into a
  // for the download address.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[2048];
    (void)!::read(c, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    // At this pace the announced 100 bytes take about ten seconds, long enough for kill_child to
    // fall in the middle. Leaving early closes the connection with the body incomplete, which lets
    // the download end.
    for (int i = 0; i < 100 && !stop; ++i) {
      // With MSG_NOSIGNAL a closed peer gives an error here; a SIGPIPE would end the whole test
      // program.
      if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(c);
  });
  cfg.bore_download_base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // The digest must be present, or no request would be sent at all. It need not match, since the
  // body is never completed.
  cfg.bore_sha256_x86_64 = cfg.bore_sha256_aarch64 = std::string(64, 'b');
  apply();
  std::atomic<bool> done{false};
  std::thread starter([&] {
    state().tunnel->start_provider(tunnel::TunnelProvider::Bore, state(), nullptr);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return sent.load() >= 2; }));
  state().tunnel->take_restart_request();
  const auto t0 = std::chrono::steady_clock::now();
  state().tunnel->kill_child();
  // The remaining body would take seconds, so this limit shows that kill_child does not wait for
  // the download.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(state().tunnel->wake_requested());
  EXPECT_FALSE(done.load());  // the download goes on
  // stop comes before both joins. Otherwise starter would wait for the full trickle.
  stop = true;
  starter.join();
  server.join();
  ::close(lfd);
}

}  // namespace
}  // namespace vellano::testing
