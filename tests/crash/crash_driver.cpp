// Runs one operation of the real core in the data folder that HOME and the XDG variables
// name, armed to end itself with SIGKILL at its N-th crash point (support/crash_point.h).
//
//   crash_driver <operation> <N>
//
// The crash points are the program's own and, through a counting layer under SQLite, the
// database's writes, flushes, truncations and deletions. N = 0 runs the operation to its end. On a normal end the driver prints
// "steps {count}" (the crash points passed) and exits 0; a failed operation prints its
// error and exits 1. Operations:
//   prepare   a studio's data: a job with its folder and files, a contact file, a backup
//             to restore, then a second job, another settings set and an older backup
//             and report at their destinations
//   package   creates a delivery of the job's files (a ZIP built at once)
//   background-package
//             the same with files the index calls large (a ZIP built in the background,
//             waited for)
//   export    exports a backup over the older one
//   restore   restores the prepared backup
//   report    exports the jobs' Excel report over the older one
//   contact   changes the job's venue in the database, then writes the job's contact file
//             through the command
//   settings  saves the second settings set over the first
//   start     the program's start-up: leftover clean-up, the database opened, the secret
//             generations the database does not name removed, the contact file writes a
//             kill cut short finished, the delivery packages' maintenance (and the package
//             builds it started, waited for)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include "app/events.h"
#include "app/state.h"
#include "backup/backup.h"
#include "backup/leftovers.h"
#include "branding/paths.h"
#include "commands/media.h"
#include "commands/reports.h"
#include "commands/settings.h"
#include "crash/counting_vfs.h"
#include "crash/crash_case.h"
#include "db/database.h"
#include "delivery/creation.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/signing_key.h"
#include "platform/data_dir.h"
#include "platform/secret_store.h"
#include "scanner/contact.h"
#include "scanner/contact_writes.h"
#include "settings/settings.h"
#include "support/crash_point.h"
#include "support/error.h"
#include "support/uuid.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace fs = std::filesystem;
using namespace vellano;
namespace crash = vellano::testing::crash;

namespace {

void write_bytes(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw support::Error("Dosya yazılamadı: " + p.string());
}

// Bytes that do not compress, so the package is written in many blocks.
std::string noise(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string job_id(db::Connection& conn) {
  return conn.query_row("SELECT id FROM weddings WHERE venue = ?1",
                        [](db::Statement& st) { return st.text(0); }, crash::kJobVenue);
}

std::string add_job(db::Connection& conn, const std::string& venue, const std::string& bride,
                    const std::string& groom) {
  wedding::CreateWeddingInput in;
  in.date = "2024-06-01";
  in.venue = venue;
  in.bride_name = bride;
  in.groom_name = groom;
  in.email_primary = "musteri@example.com";
  in.phone_primary = "+905321234567";
  return wedding::repository::create_wedding(conn, in).id;
}

// The program runs on after its start-up: a package build the maintenance started (a
// delivery it took up again sends its mail at once and builds its ZIP in the background)
// ends before this run does, as it would in the running program.
void wait_for_package_builds(db::DbMutex& db) {
  std::vector<std::string> zips;
  {
    auto g = db.lock();
    auto st = g->prepare("SELECT id FROM deliveries");
    while (st.step()) zips.push_back(delivery::zip_path_for(st.text(0)).string());
  }
  for (const auto& zip : zips) {
    while (delivery::BuildClaim::held(zip)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "kullanım: %s <işlem> <adım>\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  const std::uint64_t at = std::strtoull(argv[2], nullptr, 10);
  try {
    // The database's own writes are crash points too (the prepared data is counted, never
    // killed: nothing is armed then).
    crash::install_counting_vfs();
    const crash::Paths paths = crash::paths();
    const fs::path data_dir = branding::resolve_app_data_dir();
    platform::data_dir::create_private_dir(data_dir);
    if (op == "prepare") {
      // The file backend, so that the secrets are a file the suite can watch.
      write_bytes(data_dir / platform::secret_store::kBackendRecordFile, platform::secret_store::kFileBackend);
    }
    platform::secret_store::set_data_folder(data_dir);

    if (op == "start") {
      support::testing::arm_crash_point(at);
      // In the order the program's start-up takes them.
      backup::remove_leftovers(data_dir);
      db::Database database(branding::resolve_db_path().string());
      backup::remove_stale_secrets(database.conn());
      auto key = delivery::load_or_create_signing_key(database.conn());
      auto shared = std::make_shared<db::DbMutex>(std::move(database));
      auto services = app::build_services(shared, std::move(key));
      scanner::contact_writes::finish_interrupted(*shared);
      delivery::startup_package_maintenance(services.state);
      wait_for_package_builds(*shared);
      app::release_services(services);
      std::printf("steps %llu\n", static_cast<unsigned long long>(support::testing::crash_points_passed()));
      return 0;
    }

    db::Database database(branding::resolve_db_path().string());
    auto key = delivery::load_or_create_signing_key(database.conn());
    auto shared = std::make_shared<db::DbMutex>(std::move(database));
    auto services = app::build_services(shared, std::move(key));
    db::DbMutex& db = *shared;

    if (op == "prepare") {
      {
        auto g = db.lock();
        const std::string id = add_job(g.conn(), crash::kJobVenue, "Ayşe", "Can");
        fs::create_directories(paths.job_folder);
        wedding::repository::add_folder(g.conn(), id, paths.job_folder.string(), "Ana klasör");
        for (unsigned i = 0; i < 3; ++i) {
          const fs::path file = paths.job_folder / ("kare_" + std::to_string(i + 1) + ".jpg");
          const std::string data = noise(160 * 1024, i + 1);
          write_bytes(file, data);
          g->execute(
              "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, "
              "indexed_at) VALUES (?1, ?2, ?3, ?4, 'jpg', ?5, 'photo', '2024-06-02T10:00:00+00:00')",
              support::new_uuid_v4(), id, file.string(), file.filename().string(),
              static_cast<std::int64_t>(data.size()));
        }
        settings::save_settings(g.conn(), crash::settings_set(0));
      }
      wedding::Wedding w;
      {
        auto g = db.lock();
        w = wedding::repository::get_wedding(g.conn(), job_id(g.conn()));
      }
      scanner::auto_import::write_contact_file(paths.job_folder.string(), "wedding", w);
      // The backup to restore holds this one job; the older backup at the destination
      // holds the second job too, and so does the database from now on.
      backup::export_backup(db, paths.restore_source.string());
      {
        auto g = db.lock();
        add_job(g.conn(), crash::kSecondVenue, "Zeynep", "Mert");
        settings::save_settings(g.conn(), crash::settings_set(1));
      }
      backup::export_backup(db, paths.backup_dest.string());
      fs::copy_file(paths.backup_dest, paths.backup_kept, fs::copy_options::overwrite_existing);
      fs::create_directories(paths.report_dest.parent_path());
      commands::reports::export_report_excel(db, "weddings", paths.report_dest.string());
      fs::copy_file(paths.report_dest, paths.report_kept, fs::copy_options::overwrite_existing);
    } else {
      std::string contact_job;
      if (op == "contact") {
        auto g = db.lock();
        // By its folder: a run before may have changed the venue already.
        contact_job = g->query_row("SELECT wedding_id FROM wedding_folders WHERE path = ?1",
                                   [](db::Statement& st) { return st.text(0); }, paths.job_folder.string());
        g->execute("UPDATE weddings SET venue = ?2 WHERE id = ?1", contact_job, crash::kNewVenue);
      }
      support::testing::arm_crash_point(at);
      if (op == "package") {
        std::string id;
        {
          auto g = db.lock();
          id = job_id(g.conn());
        }
        delivery::create_delivery(services.state, id, std::nullopt, "email", "https://musteri.example", std::nullopt);
      } else if (op == "background-package") {
        // The index says the files are large, so the package is built in the background
        // after the link is issued; the driver waits for the build to end.
        std::string id;
        {
          auto g = db.lock();
          id = job_id(g.conn());
          g->execute("UPDATE file_index SET size_bytes = 300 * 1048576 WHERE wedding_id = ?1", id);
        }
        const auto d =
            delivery::create_delivery(services.state, id, std::nullopt, "email", "https://musteri.example", std::nullopt);
        if (d.packaging != std::optional<std::string>("lazy_zip")) {
          throw support::Error("Paket arka planda oluşturulmadı: " + d.packaging.value_or("?"));
        }
        const std::string zip = delivery::zip_path_for(d.id).string();
        for (;;) {
          delivery::Delivery now;
          {
            auto g = db.lock();
            now = delivery::get_delivery(g.conn(), d.id);
          }
          if ((now.status == "failed" || now.zip_size != d.zip_size) && !delivery::BuildClaim::held(zip)) {
            if (now.status == "failed") throw support::Error("Paket oluşturulamadı: " + now.error_msg.value_or(""));
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else if (op == "export") {
        backup::export_backup(db, paths.backup_dest.string());
      } else if (op == "restore") {
        // A program in use has written since its last checkpoint: the log holds pages.
        {
          auto g = db.lock();
          g->execute("UPDATE weddings SET venue = venue");
        }
        backup::restore_backup(db, paths.restore_source.string());
      } else if (op == "report") {
        commands::reports::export_report_excel(db, "weddings", paths.report_dest.string());
      } else if (op == "contact") {
        // As the contact page saves: the job's new venue is in the database (committed
        // before the steps are armed), then the command writes the folder's file.
        commands::contact::write_contact_json_inner(db, contact_job);
      } else if (op == "settings") {
        // Through the command, as the settings page saves.
        commands::settings::save_settings(std::make_shared<app::EventHub>(), services.state, crash::settings_set(2));
      } else {
        std::fprintf(stderr, "bilinmeyen işlem: %s\n", op.c_str());
        return 2;
      }
    }
    const auto steps = support::testing::crash_points_passed();
    app::release_services(services);
    std::printf("steps %llu\n", static_cast<unsigned long long>(steps));
    return 0;
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const support::Error*>(&e);
    std::fprintf(stderr, "%s\n", err ? err->full().c_str() : e.what());
    return 1;
  }
}
