// A job with folders and indexed files on a real SQLite file, and the services around
// it, for the delivery tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/state.h"
#include "db/database.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "support/clock.h"
#include "support/temp_home.h"
#include "support/uuid.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {

class DeliveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::canonical(make_temp_dir("delivery"));
    auto db = std::make_shared<db::DbMutex>(db::Database(db_path().string()));
    services_.emplace(app::build_services(db, std::string("test-imza-anahtari")));
    delivery::testing::set_free_space(std::uint64_t{1} << 50);
    // Frozen at the real time, so lifetimes read back in whole days.
    support::clock::testing::set(std::chrono::system_clock::now());
    std::error_code ec;
    std::filesystem::remove_all(delivery::deliveries_dir(), ec);
  }
  void TearDown() override {
    delivery::testing::set_free_space(std::nullopt);
    support::clock::testing::reset();
    app::release_services(*services_);
  }

  // The database file; a fixture whose cases restore backups gives it the program's own
  // file name, the one an archive's database entry carries.
  virtual std::filesystem::path db_path() const { return dir_ / "v.db"; }

  state::AppState& state() { return services_->state; }
  db::DbMutex& db() { return *services_->state.db; }

  // A job with one folder "{dir}/{folder}" (created on disk).
  std::string make_job(const std::string& folder = "Ayse_Can_2024", const std::string& email = "musteri@example.com",
                       const std::string& date = "2024-06-01", const std::string& venue = "Hilton") {
    wedding::CreateWeddingInput in;
    in.date = date;
    in.venue = venue;
    in.bride_name = std::string("Ayşe");
    in.groom_name = std::string("Can");
    in.email_primary = email;
    in.phone_primary = "+905321234567";
    std::filesystem::create_directories(dir_ / folder);
    auto g = db().lock();
    auto id = wedding::repository::create_wedding(g.conn(), in).id;
    wedding::repository::add_folder(g.conn(), id, (dir_ / folder).string(), "Ana klasör");
    return id;
  }

  // Writes `content` at {dir}/{rel} and indexes it for the job with the given index size
  // (the size the packaging choice reads; the file itself stays small).
  std::string add_file(const std::string& job, const std::string& rel, const std::string& content,
                       std::int64_t index_size = -1, const std::string& type = "photo") {
    const auto path = dir_ / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
    return index(job, path.string(), index_size < 0 ? static_cast<std::int64_t>(content.size()) : index_size, type);
  }

  std::string index(const std::string& job, const std::string& path, std::int64_t size, const std::string& type) {
    const std::string id = support::new_uuid_v4();
    auto g = db().lock();
    g->execute(
        "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '2024-06-02T10:00:00+00:00')",
        id, job, path, std::filesystem::path(path).filename().string(),
        std::filesystem::path(path).extension().string().substr(std::min<std::size_t>(1, std::filesystem::path(path).extension().string().size())),
        size, type);
    return id;
  }

  delivery::Delivery get(const std::string& id) {
    auto g = db().lock();
    return delivery::get_delivery(g.conn(), id);
  }

  std::vector<delivery::Delivery> all(const std::string& job) {
    auto g = db().lock();
    return delivery::list_deliveries(g.conn(), job);
  }

  std::int64_t count(const std::string& sql) {
    auto g = db().lock();
    return g->query_row(sql, [](db::Statement& st) { return st.int64(0); });
  }

  // Polls until pred holds (at most 20 s).
  bool wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::filesystem::path dir_;
  std::optional<app::Services> services_;
};

}  // namespace vellano::testing
