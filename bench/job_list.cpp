// Job list and job search over a studio-sized register: 5,000 jobs with 200 index rows
// each (1,000,000 rows). Prints list_weddings, search_weddings (a name search and a date
// search) and a search from a customer message, each beside a bare prepared SELECT of the
// job rows alone in the same run, and beside the per-job aggregate over file_index that
// a listing would need without the figures kept with the job. Last, the index upsert's
// rate with the triggers that keep the figures beside the same upserts without them.
//
// Usage: bench_job_list [base-dir] [jobs] [files-per-job]   (default: $TMPDIR or /tmp, 5000, 200)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.h"
#include <sqlite3.h>

#include "db/database.h"
#include "scanner/file_index.h"
#include "support/uuid.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace {

namespace fs = std::filesystem;
using vellano::bench::best_of;
using vellano::bench::Clock;
using vellano::db::DbMutex;

std::size_t count_rows(vellano::db::Statement& st) {
  std::size_t n = 0;
  while (st.step()) {
    for (int c = 0; c < st.column_count(); ++c) (void)sqlite3_column_text(st.raw(), c);
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base_dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int per_job = argc > 3 ? std::atoi(argv[3]) : 200;
  std::string tmpl = base_dir + "/vellano-bench-joblist-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  int rc = 0;
  try {
    auto db = std::make_shared<DbMutex>(vellano::db::Database((base / "jobs.db").string()));
    const auto t_fill = Clock::now();
    {
      auto g = db->lock();
      vellano::db::Transaction tx(g.conn());
      auto job = g->prepare(
          "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'a@example.com', '+905321234567', 'ready', 'x', 'x')");
      auto file = g->prepare(
          "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
          "file_type, indexed_at) VALUES (?1, ?2, ?3, ?4, 'jpg', 1000, ?5, 'x')");
      for (int j = 0; j < jobs; ++j) {
        const std::string id = vellano::support::new_uuid_v4();
        job.bind_all(id, fmt::format("20{:02}-{:02}-{:02}", j % 30, j % 12 + 1, j % 28 + 1),
                     fmt::format("Salon {}", j % 97), fmt::format("Ayşe{}", j), fmt::format("Mehmet{}", j));
        job.run();
        job.reset();
        for (int f = 0; f < per_job; ++f) {
          file.bind_all(vellano::support::new_uuid_v4(), id, fmt::format("/d/{}/{}.jpg", j, f),
                        fmt::format("{}.jpg", f), f % 10 == 0 ? "video" : "photo");
          file.run();
          file.reset();
        }
      }
      tx.commit();
    }
    std::printf("register: %d jobs, %d index rows (filled in %.1f s)\n", jobs, jobs * per_job,
                std::chrono::duration<double>(Clock::now() - t_fill).count());

    std::size_t listed = 0, bare = 0, aggregate = 0, found_names = 0, found_date = 0, found_message = 0;
    const double t_list = best_of(5, [&] {
      auto g = db->lock();
      listed = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt).size();
    });
    const double t_names = best_of(5, [&] {
      auto g = db->lock();
      found_names = vellano::wedding::search::search_weddings(g.conn(), std::nullopt, std::nullopt,
                                                              std::string("Ayşe1234 Mehmet1234"))
                        .size();
    });
    const double t_date = best_of(5, [&] {
      auto g = db->lock();
      found_date = vellano::wedding::search::search_weddings(g.conn(), std::string("2012-06-14"), std::nullopt,
                                                             std::nullopt)
                       .size();
    });
    // As the mail handler does it: the job rows under the mutex, the message read without it.
    const double t_message = best_of(5, [&] {
      std::vector<vellano::db::models::Wedding> rows;
      {
        auto g = db->lock();
        rows = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt);
      }
      found_message = vellano::wedding::search::search_jobs_from_message(
                          rows, "Merhaba, 14 Haziran 2012 Salon 5 düğünümüzün fotoğrafları")
                          .size();
    });
    // The peer: the job rows alone, as a bare prepared SELECT.
    const double t_bare = best_of(5, [&] {
      auto g = db->lock();
      auto st = g->prepare(
          "SELECT id, date, time, venue, hall, bride_name, groom_name, email_primary, phone_primary, "
          "email_secondary, phone_secondary, status, created_at, updated_at FROM weddings ORDER BY date DESC");
      bare = count_rows(st);
    });
    // What a listing costs when the figures come from the index rows.
    const double t_aggregate = best_of(3, [&] {
      auto g = db->lock();
      auto st = g->prepare(
          "SELECT w.id, w.date, w.venue, COUNT(f.id), SUM(f.file_type = 'photo'), SUM(f.file_type = 'video'), "
          "COALESCE(SUM(f.size_bytes), 0) FROM weddings w LEFT JOIN file_index f ON f.wedding_id = w.id "
          "GROUP BY w.id ORDER BY w.date DESC");
      aggregate = count_rows(st);
    });
    std::printf("bare job SELECT (%zu rows):            %8.1f ms\n", bare, t_bare * 1e3);
    std::printf("aggregate over file_index (%zu rows):  %8.1f ms\n", aggregate, t_aggregate * 1e3);
    std::printf("list_weddings (%zu jobs):              %8.1f ms   ratio to bare: %.2f (goal <= 50 ms)\n", listed,
                t_list * 1e3, t_list / t_bare);
    std::printf("search_weddings by names (%zu found):  %8.1f ms   ratio to bare: %.2f (goal <= 100 ms)\n", found_names,
                t_names * 1e3, t_names / t_bare);
    std::printf("search_weddings by date (%zu found):   %8.1f ms   ratio to bare: %.2f (goal <= 100 ms)\n", found_date,
                t_date * 1e3, t_date / t_bare);
    std::printf("search from a message (%zu found):     %8.1f ms   ratio to bare: %.2f (goal <= 100 ms)\n",
                found_message, t_message * 1e3, t_message / t_bare);

    // What keeping the figures costs a scan's inserts: the same rows written by the
    // program's upsert in 150-row transactions, with the figure triggers and without.
    for (const bool with_figures : {true, false}) {
      const std::string path = (base / (with_figures ? "with.db" : "without.db")).string();
      auto one = std::make_shared<DbMutex>(vellano::db::Database(path));
      auto g = one->lock();
      if (!with_figures) {
        g->exec("DROP TRIGGER file_index_figures_insert; DROP TRIGGER file_index_figures_delete; "
                "DROP TRIGGER file_index_figures_update;");
      }
      const std::string job = vellano::support::new_uuid_v4();
      g->execute("INSERT INTO weddings (id, date, venue, email_primary, phone_primary) VALUES (?1, '2024-06-01', "
                 "'Salon', 'a@example.com', '+905321234567')",
                 job);
      auto up = g->prepare(vellano::scanner::kFileIndexUpsert);
      constexpr int kRows = 200000;
      const auto t0 = Clock::now();
      for (int i = 0; i < kRows; i += 150) {
        vellano::db::Transaction tx(g.conn());
        for (int k = i; k < std::min(kRows, i + 150); ++k) {
          up.bind_all(vellano::support::new_uuid_v4(), job, fmt::format("/d/{}/{}.jpg", k / 100, k),
                      fmt::format("{}.jpg", k), std::string("jpg"), static_cast<std::int64_t>(1000 + k),
                      std::string("photo"), std::string("2024-06-01T00:00:00Z"));
          up.run();
          up.reset();
        }
        tx.commit();
      }
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("index upsert %s the figure triggers: %8.0f rows/s\n", with_figures ? "with   " : "without",
                  kRows / t);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_job_list: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
