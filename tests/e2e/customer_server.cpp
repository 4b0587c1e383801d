// A test-only launcher of the customer download server for the browser tests of the
// download page's scripts: the real DownloadServer (port 0) over a real SQLite file in the
// data folder that HOME / XDG_DATA_HOME name, with one job and its deliveries.
//
// It writes the packages into the delivery cache (the only folder besides the job's own
// that the server sends packages from), prints one line,
// http://127.0.0.1:PORT/health, writes {HOME}/customer-server.json
//   {"port", "small": {token, path}, "large": {...}, "swapped": {...}, "hostile": {...},
//    "waiting": {token, path (not written yet)}, "gallery": {token, photo}}
// and serves until its standard input closes or it is killed.
//   small    3 MiB + 17 bytes: below the large-package size (blob way)
//   large    20 MiB + 5 bytes: the large-package way (StreamSaver, background request)
//   swapped  like large, of its own: the test builds it again while it is being downloaded
//   hostile  like small, its download name and the job's names are markup
//   waiting  not ready: its ZIP appears when the test writes the file at `path`
//   gallery  a gallery link of the job, whose one photo has a markup file name
//   failed   a delivery whose package could not be made (status "failed")
//   script_sources  the script-src sources of the download page's inline scripts
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "branding/paths.h"
#include "db/database.h"
#include "db/time.h"
#include "delivery/http_server.h"
#include "delivery/packaging.h"
#include "delivery/pages.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/services.h"
#include "platform/data_dir.h"
#include "platform/secret_store.h"
#include "support/clock.h"
#include "support/uuid.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

using namespace vellano;

constexpr const char* kMarkup = "\"><img src=x onerror=\"window.__xss=1\"><script>window.__xss=2</script>";

// Bytes that differ at every offset, so a shifted or repeated chunk shows.
void write_pattern(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<char>(x >> 24);
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string add_delivery(db::DbMutex& db, const std::string& job, const std::filesystem::path& path,
                         std::int64_t zip_size, const std::string& name) {
  const std::string id = support::new_uuid_v4();
  auto g = db.lock();
  g->execute(
      "INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, zip_path, download_filename, status, "
      "created_at, packaging, link_expires_at) VALUES (?1, ?2, 'email', 3, ?3, ?4, ?5, 'sent', ?6, 'zip', ?7)",
      id, job, zip_size, path.string(), name, db::now_iso(), delivery::link_expires_iso_for_days(7));
  return id;
}

}  // namespace

int main() {
  delivery::http::ignore_sigpipe();
  try {
    const auto db_path = branding::resolve_db_path();
    platform::data_dir::create_private_dir(db_path.parent_path());
    platform::secret_store::set_data_folder(db_path.parent_path());
    auto shared_db = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
    app::Services services = app::build_services(shared_db, support::new_uuid_v4());

    const char* home = std::getenv("HOME");
    if (!home) throw std::runtime_error("HOME is not set");
    const std::filesystem::path dir = std::filesystem::path(home) / "teslim";
    std::filesystem::create_directories(dir / "Arsiv");

    wedding::CreateWeddingInput in;
    in.date = "2024-06-01";
    in.venue = kMarkup;
    in.bride_name = std::string("Ayşe") + kMarkup;
    in.groom_name = std::string("Can");
    in.email_primary = "musteri@example.com";
    in.phone_primary = "+905321234567";
    std::string job;
    {
      auto g = shared_db->lock();
      job = wedding::repository::create_wedding(g.conn(), in).id;
      wedding::repository::add_folder(g.conn(), job, (dir / "Arsiv").string(), "Ana klasör");
    }
    // A gallery photo whose file name is markup (a name may hold anything but "/").
    const auto photo = dir / "Arsiv" / "<img src=x onerror=window.__xss=3>.jpg";
    write_pattern(photo, 2048, 9);
    {
      auto g = shared_db->lock();
      g->execute(
          "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) "
          "VALUES (?1, ?2, ?3, ?4, 'jpg', 2048, 'photo', '2024-06-02T10:00:00+00:00')",
          support::new_uuid_v4(), job, photo.string(), photo.filename().string());
    }

    const std::size_t small_size = (3u << 20) + 17, large_size = (20u << 20) + 5;
    const std::filesystem::path cache = delivery::deliveries_dir();
    std::filesystem::create_directories(cache);
    write_pattern(cache / "kucuk.zip", small_size, 1);
    write_pattern(cache / "buyuk.zip", large_size, 2);
    write_pattern(cache / "tehlikeli.zip", small_size, 3);
    write_pattern(cache / "degisen.zip", large_size, 4);
    const auto small = add_delivery(*shared_db, job, cache / "kucuk.zip", small_size, "kucuk.zip");
    const auto large = add_delivery(*shared_db, job, cache / "buyuk.zip", large_size, "Büyük paket.zip");
    const auto swapped = add_delivery(*shared_db, job, cache / "degisen.zip", large_size, "degisen.zip");
    const auto hostile =
        add_delivery(*shared_db, job, cache / "tehlikeli.zip", small_size, std::string(kMarkup) + ".zip");
    const auto waiting = add_delivery(*shared_db, job, cache / "bekleyen.zip", small_size, "bekleyen.zip");
    const auto failed = add_delivery(*shared_db, job, cache / "olmayan.zip", small_size, "olmayan.zip");
    {
      auto g = shared_db->lock();
      g->execute("UPDATE deliveries SET status = 'failed', error_msg = 'ZIP oluşturulamadı: test' WHERE id = ?1", failed);
    }

    auto server = std::make_shared<delivery::DownloadServer>(services.state.download_secret, services.slot,
                                                             mail::web_verifier(services.slot), 0);
    server->start();
    for (int i = 0; i < 2000 && !server->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server->listening()) throw std::runtime_error("the customer server does not listen");

    const std::int64_t expiry = support::clock::unix_now() + 7 * 86400;
    auto entry = [&](const std::string& id, const std::filesystem::path& path) {
      return nlohmann::json{{"token", server->create_token(id, expiry)}, {"path", path.string()}};
    };
    nlohmann::json info{
        {"port", server->port()},
        {"small", entry(small, cache / "kucuk.zip")},
        {"large", entry(large, cache / "buyuk.zip")},
        {"swapped", entry(swapped, cache / "degisen.zip")},
        {"hostile", entry(hostile, cache / "tehlikeli.zip")},
        {"waiting", entry(waiting, cache / "bekleyen.zip")},
        {"failed", entry(failed, cache / "olmayan.zip")},
        {"script_sources", delivery::download_page_script_sources()},
        {"gallery", {{"token", server->create_gallery_token(job, expiry)}, {"photo", photo.string()}}},
    };
    {
      const auto out = std::filesystem::path(home) / "customer-server.json";
      std::ofstream(out.string() + ".tmp") << info.dump();
      std::filesystem::rename(out.string() + ".tmp", out);
    }
    std::printf("http://127.0.0.1:%u/health\n", static_cast<unsigned>(server->port()));
    std::fflush(stdout);

    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    server->shutdown();
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "customer_server: %s\n", e.what());
    return 1;
  }
}
