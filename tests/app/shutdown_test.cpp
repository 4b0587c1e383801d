// ctest-labels: bridge tunnel delivery
//
// The core's loops all started as start-up starts them, then ended by the program's one
// stop: each thread must be joined before the exit's own deadline, so the program ends
// in order and never needs to cut itself short.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/background.h"
#include "app/run.h"
#include "delivery/creation.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/poller.h"
#include "mail/services.h"
#include "support/uuid.h"
#include "support/zip_writer.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel_fixture.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

bool process_gone(pid_t pid) {
  // Reaped children are unknown to waitpid and to kill.
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) < 0 && ::kill(pid, 0) != 0;
}

class ShutdownTest : public TunnelFixture {
 protected:
  void TearDown() override {
    support::zip::testing::set_after_size_hook(nullptr);
    delivery::testing::set_free_space(std::nullopt);
    TunnelFixture::TearDown();
  }

  // A job of a weekend wedding whose photos are large enough, by the index, to be
  // packaged in the background; the files themselves stay small.
  std::string make_large_job(const std::vector<std::string>& names) {
    wedding::CreateWeddingInput in;
    in.date = "2025-06-14";
    in.venue = "Çırağan Sarayı";
    in.bride_name = std::string("Elif");
    in.groom_name = std::string("Mehmet");
    in.email_primary = "elif.mehmet@example.com";
    const auto folder = make_temp_dir("jobs") / "Elif_Mehmet_Ciragan";
    std::filesystem::create_directories(folder);
    std::string job;
    {
      auto g = db->lock();
      job = wedding::repository::create_wedding(g.conn(), in).id;
      wedding::repository::add_folder(g.conn(), job, folder.string(), "Ana klasör");
    }
    for (const auto& name : names) {
      write_file(folder / name, "JPEG " + name);
      auto g = db->lock();
      g->execute(
          "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) "
          "VALUES (?1, ?2, ?3, ?4, 'jpg', 314572800, 'photo', '2025-06-15T10:00:00+00:00')",
          support::new_uuid_v4(), job, (folder / name).string(), name);
    }
    return job;
  }

  delivery::Delivery delivery_row(const std::string& id) {
    auto g = db->lock();
    return delivery::get_delivery(g.conn(), id);
  }
};

// The window's sink as a slow window makes it: a tunnel status is taken only once the
// program is stopping, so that the restart that sends it is still at work at the exit.
class SlowWindowSink : public app::EventSink {
 public:
  explicit SlowWindowSink(std::stop_token until) : until_(std::move(until)) {}
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::unique_lock<std::mutex> lock(mu_);
    events_.emplace_back(name, payload.value("message", ""));
    entered_.notify_all();
    std::condition_variable_any held;
    held.wait(lock, until_, [] { return false; });
  }
  // Waits (a generous bound) until an event has come in; returns its name and message.
  std::optional<std::pair<std::string, std::string>> first() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    return events_.front();
  }

 private:
  std::stop_token until_;
  std::mutex mu_;
  std::condition_variable entered_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(ShutdownTest, TheOneStopEndsEveryLoopAndEachThreadIsJoined) {
  // A tunnel program that starts and then stays, saying nothing: the supervisor is left
  // waiting for its address when the stop comes.
  const auto pid_file = bin / "bore.pid";
  fake("bore", "echo $$ > '" + pid_file.string() + "'\nexec sleep 300");
  const int cycles_before = mail::poller::testing::cycles_begun();

  // The state as start-up builds it, its customer server on a free port.
  state::AppState core = state().clone_for_background();
  core.download_server = std::make_shared<delivery::DownloadServer>(core.download_secret, services->slot,
                                                                 mail::web_verifier(services->slot), 0);
  auto background = std::make_unique<app::Background>();
  background->start_server(core);
  background->start_poller(core.clone_for_background());
  app::setup_step(core, std::move(services->watch_receiver), sink, *background);
  app::Bridge commands(core.clone_for_background(), sink, 2, {}, background->token());

  // Every loop is at work.
  ASSERT_TRUE(eventually([&] { return core.download_server->listening(); }));
  ASSERT_TRUE(eventually([&] { return mail::poller::testing::cycles_begun() > cycles_before; }));
  ASSERT_TRUE(eventually([&] { return !recorded("bore", "pid").empty(); }));
  const pid_t child = std::stoi(recorded("bore", "pid"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(state().tunnel->supervisor_joinable());
  EXPECT_TRUE(core.download_server->thread_joinable());
  EXPECT_TRUE(background->any_joinable());
  EXPECT_FALSE(process_gone(child));

  background->request_stop();
  // The exit's wait, with the exit's deadline: everything ended and was joined.
  ASSERT_TRUE(app::join_for_exit(*background, &commands));
  EXPECT_FALSE(background->any_joinable());
  EXPECT_FALSE(core.download_server->thread_joinable());
  EXPECT_FALSE(core.download_server->listening());
  EXPECT_FALSE(state().tunnel->supervisor_joinable());
  // The supervisor killed and reaped the program on its way out.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_FALSE(commands.pool().submit([] {}));
  background.reset();
}

TEST_F(ShutdownTest, LoopsStartedAfterTheStopEndAtOnce) {
  state::AppState core = state().clone_for_background();
  core.download_server = std::make_shared<delivery::DownloadServer>(core.download_secret, services->slot,
                                                                 mail::web_verifier(services->slot), 0);
  app::Background background;
  background.request_stop();
  background.start_server(core);
  background.start_poller(core.clone_for_background());
  app::setup_step(core, std::move(services->watch_receiver), sink, background);
  ASSERT_TRUE(app::join_for_exit(background, nullptr));
  EXPECT_FALSE(background.any_joinable());
  // Stopped before it began, the tunnel maintenance started no supervisor.
  EXPECT_FALSE(state().tunnel->supervisor_joinable());
  EXPECT_FALSE(core.download_server->listening());
}

TEST_F(ShutdownTest, ABackgroundPackageCutByTheExitIsJoinedAndBuiltAtTheNextStart) {
  delivery::testing::set_free_space(std::uint64_t{1} << 50);
  const std::vector<std::string> photos = {"DSC_0001.jpg", "DSC_0002.jpg", "DSC_0003.jpg"};
  const std::string job = make_large_job(photos);
  app::Background background(state().tasks);

  // The build stops at its second photo until the program is stopping.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  support::zip::testing::set_after_size_hook([&](const std::string& source) {
    if (source.find("DSC_0002") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    std::condition_variable_any held;
    held.wait(lock, background.token(), [] { return false; });
  });

  const auto d = delivery::create_delivery(state(), job, std::nullopt, "email", "https://musteri.example", std::nullopt);
  ASSERT_EQ(d.packaging, std::optional<std::string>("lazy_zip"));
  ASSERT_TRUE(d.zip_path.has_value());
  const std::filesystem::path zip = *d.zip_path;
  const std::filesystem::path part = zip.string() + ".part";
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started > 0; }));
  }
  EXPECT_TRUE(background.any_joinable());

  background.request_stop();
  ASSERT_TRUE(app::join_for_exit(background, nullptr));
  EXPECT_FALSE(background.any_joinable());
  EXPECT_FALSE(state().tasks->any_joinable());
  EXPECT_FALSE(delivery::BuildClaim::held(zip.string()));
  // As after a crash: the part written so far stays, the delivery is still sent and
  // nothing says it failed.
  EXPECT_TRUE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(zip));
  const auto cut = delivery_row(d.id);
  EXPECT_EQ(cut.status, "sent");
  EXPECT_EQ(cut.error_msg, std::nullopt);

  // The next start's package check builds it whole.
  support::zip::testing::set_after_size_hook(nullptr);
  delivery::startup_package_maintenance(state());
  EXPECT_FALSE(std::filesystem::exists(part));
  ASSERT_TRUE(std::filesystem::exists(zip));
  std::string listing;
  ASSERT_EQ(run_command("unzip -tq '" + zip.string() + "' >/dev/null && unzip -Z1 '" + zip.string() + "'", &listing),
            0);
  EXPECT_EQ(listing, "DSC_0001.jpg\nDSC_0002.jpg\nDSC_0003.jpg\n");
  const auto rebuilt = delivery_row(d.id);
  EXPECT_EQ(rebuilt.status, "sent");
  EXPECT_EQ(rebuilt.zip_size, static_cast<std::int64_t>(std::filesystem::file_size(zip)));
}

TEST_F(ShutdownTest, ATunnelRestartAtWorkAtTheExitIsJoinedWithTheProgramsHelpers) {
  // The program leaves a process of its own behind that keeps its output open: its
  // readers see no end of output when the program itself is killed.
  const auto pid_file = bin / "bore.pid";
  const auto stray_file = bin / "stray.pid";
  fake("bore", "sleep 300 &\necho $! > '" + stray_file.string() + "'\necho $$ > '" + pid_file.string() +
                   "'\nexec sleep 300");

  state::AppState core = state().clone_for_background();
  auto background = std::make_shared<app::Background>(core.tasks);
  app::route_tunnel_restarts(background, *core.tunnel);
  app::setup_step(core, std::move(services->watch_receiver), sink, *background);
  ASSERT_TRUE(eventually([&] { return !recorded("bore", "pid").empty() && !recorded("stray", "pid").empty(); }));
  const pid_t child = std::stoi(recorded("bore", "pid"));
  struct Stray {
    pid_t pid;
    ~Stray() { ::kill(pid, SIGKILL); }
  } stray{std::stoi(recorded("stray", "pid"))};
  ASSERT_TRUE(eventually([&] { return core.tunnel->readers_running() == 2; }));

  // A settings save asks for a restart; the window takes its status only at the exit.
  auto window = std::make_shared<SlowWindowSink>(background->token());
  ASSERT_TRUE(core.tunnel->restart_later(core, window));
  const auto sent = window->first();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->first, "tunnel-status");
  EXPECT_EQ(sent->second, "Yeni sağlayıcıyla bağlanıyor...");
  EXPECT_TRUE(core.tasks->any_joinable());
  EXPECT_TRUE(core.tunnel->threads_joinable());

  background->request_stop();
  ASSERT_TRUE(app::join_for_exit(*background, nullptr));
  EXPECT_FALSE(background->any_joinable());
  EXPECT_FALSE(core.tasks->any_joinable());
  EXPECT_FALSE(core.tunnel->threads_joinable());
  EXPECT_EQ(core.tunnel->readers_running(), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

}  // namespace
}  // namespace vellano::testing
