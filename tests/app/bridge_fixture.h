// A real application state over a fresh SQLite file, an in-memory secret store that can
// be made to fail, and an event sink that records what the core publishes.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "app/state.h"
#include "branding/paths.h"
#include "db/database.h"
#include "platform/secret_store.h"
#include "support/error.h"
#include "support/temp_home.h"
#include "tunnel/manager.h"

namespace vellano::testing {

class MemorySecretStore : public platform::secret_store::SecretStore {
 public:
  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_reads_) throw support::Error("anahtar deposu kilitli");
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_writes_) throw support::Error("anahtar deposu yazılamadı");
    items_[key] = value;
  }
  void remove(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.erase(key);
  }
  std::vector<std::string> keys() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : items_) out.push_back(k);
    return out;
  }
  void fail_reads(bool v) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_reads_ = v;
  }
  void fail_writes(bool v) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_writes_ = v;
  }
  std::map<std::string, std::string> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
};

class RecordingSink : public app::EventSink {
 public:
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.emplace_back(name, payload);
    }
    cv_.notify_all();
  }
  // Waits for the n-th event (1-based); a generous bound keeps a lost event from hanging
  // the suite. Returns none when it never came.
  std::optional<std::pair<std::string, nlohmann::ordered_json>> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    if (events_.size() < n) return std::nullopt;
    return events_[n - 1];
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// A state built the way start-up builds it, over a database in a fresh folder. The data
// folder (profile pictures, delivery cache) is emptied first.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is removed whole: it must be the one inside this test's temporary
    // home, never a real one that the environment happens to point at.
    const std::filesystem::path data_dir = std::filesystem::weakly_canonical(branding::resolve_app_data_dir());
    const std::filesystem::path home = std::filesystem::weakly_canonical(temp_home());
    const auto rel = data_dir.lexically_relative(home);
    ASSERT_FALSE(rel.empty() || rel == "." || *rel.begin() == "..")
        << data_dir << " is not inside the temporary home " << home;
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    secrets = std::make_shared<MemorySecretStore>();
    platform::secret_store::set_for_testing(secrets);
    db_path = make_temp_dir("db") / "vellano.db";
    db = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
    services.emplace(app::build_services(db, std::string("0b7e3c1a-2f44-4d5e-9a61-3c2b1d0e9f87")));
    sink = std::make_shared<RecordingSink>();
    bridge = std::make_unique<app::Bridge>(services->state.clone_for_background(), sink);
  }
  void TearDown() override {
    bridge.reset();
    // A supervisor a settings save started is ended as the program's exit ends it.
    if (services && services->state.tunnel) {
      services->state.tunnel->stop(nullptr);
      EXPECT_TRUE(services->state.tunnel->join_threads_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
    if (services) app::release_services(*services);
    services.reset();
    db.reset();
    platform::secret_store::set_for_testing(nullptr);
  }

  state::AppState& state() { return services->state; }
  // A running process in the tunnel manager's slot, as a started tunnel program leaves it.
  void hold_live_tunnel_child() {
    pid_t pid = -1;
    const char* argv[] = {"sleep", "300", nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    state().tunnel->set_child(tunnel::TunnelChild{pid, {}});
  }
  // Stops the tunnel and waits for the supervisor a restart started; the stop's own
  // request is taken back, so that it is not one of the next restart's.
  void end_tunnel_supervisor() {
    state().tunnel->stop(nullptr);
    EXPECT_TRUE(state().tunnel->join_supervisor_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    (void)state().tunnel->take_restart_request();
  }

  app::CommandReply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return app::invoke(*bridge, name, std::move(args));
  }

  // The value of a command that must succeed.
  nlohmann::ordered_json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  std::int64_t count_rows(const std::string& table) {
    auto g = db->lock();
    return g->query_row("SELECT COUNT(*) FROM " + table, [](db::Statement& s) { return s.int64(0); });
  }

  std::shared_ptr<MemorySecretStore> secrets;
  std::filesystem::path db_path;
  db::SharedDb db;
  std::optional<app::Services> services;
  std::shared_ptr<RecordingSink> sink;
  std::unique_ptr<app::Bridge> bridge;
};

}  // namespace vellano::testing
