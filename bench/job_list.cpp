// Job list and job search over a studio-sized register: 5,000 jobs with 200 index rows
// each (1,000,000 rows). Prints list_weddings beside the bare prepared SELECT of the same
// rows (the same statement, every column read, no record built) in the same run (goal:
// at most 4 times it), and search_weddings (a name search and a date search) and a search
// from a customer message each beside list_weddings itself (goal: at most 1.5 times it);
// also the per-job aggregate over file_index that a listing would need without the
// figures kept with the job. The timed calls take turns, so that a busy moment of the
// machine falls on all of them alike. Last, the index upsert's rate with the triggers that
// keep the figures beside the same upserts without them.
//
// Usage: bench_job_list [base-dir] [jobs] [files-per-job]   (default: $TMPDIR or /tmp, 5000, 200)
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdint>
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
#include "wedding/records.h"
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

// Reads every column of every row as its own kind (texts as text, integers as integers),
// building nothing: what any reader of the rows pays.
std::size_t read_columns(vellano::db::Statement& st) {
  std::size_t n = 0, bytes = 0;
  std::int64_t sum = 0;
  sqlite3_stmt* raw = st.raw();
  while (st.step()) {
    for (int c = 0; c < st.column_count(); ++c) {
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_TEXT:
          (void)sqlite3_column_text(raw, c);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, c));
          break;
        case SQLITE_INTEGER: sum += sqlite3_column_int64(raw, c); break;
        default: break;
      }
    }
    ++n;
  }
  return n + (bytes + static_cast<std::size_t>(sum)) * 0;
}

// The best of `runs` turns of each body, the bodies taking turns within each round.
template <std::size_t N>
std::array<double, N> best_in_turns(int runs, const std::array<std::function<void()>, N>& bodies) {
  std::array<double, N> best;
  best.fill(1e9);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto t0 = Clock::now();
      bodies[i]();
      best[i] = std::min(best[i], vellano::bench::seconds_since(t0));
    }
  }
  return best;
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

    vellano::bench::print_load("before the timed reads");
    std::size_t listed = 0, bare = 0, aggregate = 0, found_names = 0, found_date = 0, found_message = 0;
    // The peer: the statement list_weddings runs, every column of every row read.
    const std::string job_select =
        "SELECT w.id, w.date, w.time, w.venue, w.hall, w.bride_name, w.groom_name, "
        "w.email_primary, w.phone_primary, w.email_secondary, w.phone_secondary, w.status, "
        "w.created_at, w.updated_at, w.file_count, w.photo_count, w.video_count, w.total_size_bytes "
        "FROM weddings w ORDER BY w.date DESC, w.id";
    const std::array<std::function<void()>, 5> bodies{
        [&] {
          auto g = db->lock();
          auto st = g->prepare(job_select);
          bare = read_columns(st);
        },
        [&] {
          auto g = db->lock();
          listed = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt).size();
        },
        [&] {
          auto g = db->lock();
          found_names = vellano::wedding::search::search_weddings(g.conn(), std::nullopt, std::nullopt,
                                                                  std::string("Ayşe1234 Mehmet1234"))
                            .size();
        },
        [&] {
          auto g = db->lock();
          found_date = vellano::wedding::search::search_weddings(g.conn(), std::string("2012-06-14"),
                                                                 std::nullopt, std::nullopt)
                           .size();
        },
        // As the mail handler does it: the job rows under the mutex, the message read without it.
        [&] {
          std::vector<vellano::wedding::Wedding> rows;
          {
            auto g = db->lock();
            rows = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt);
          }
          found_message = vellano::wedding::search::search_jobs_from_message(
                              rows, "Merhaba, 14 Haziran 2012 Salon 5 düğünümüzün fotoğrafları")
                              .size();
        }};
    const auto t = best_in_turns(15, bodies);
    const double t_bare = t[0], t_list = t[1], t_names = t[2], t_date = t[3], t_message = t[4];
    // What a listing costs when the figures come from the index rows.
    const double t_aggregate = best_of(3, [&] {
      auto g = db->lock();
      auto st = g->prepare(
          "SELECT w.id, w.date, w.venue, COUNT(f.id), SUM(f.file_type = 'photo'), SUM(f.file_type = 'video'), "
          "COALESCE(SUM(f.size_bytes), 0) FROM weddings w LEFT JOIN file_index f ON f.wedding_id = w.id "
          "GROUP BY w.id ORDER BY w.date DESC");
      aggregate = count_rows(st);
    });
    vellano::bench::print_load("after the timed reads");
    std::printf("bare job SELECT (%zu rows):            %8.2f ms\n", bare, t_bare * 1e3);
    std::printf("aggregate over file_index (%zu rows):  %8.2f ms\n", aggregate, t_aggregate * 1e3);
    std::printf("list_weddings (%zu jobs):              %8.2f ms   list/bare:   %5.2f (goal <= 4)\n", listed,
                t_list * 1e3, t_list / t_bare);
    std::printf("search_weddings by names (%zu found):  %8.2f ms   search/list: %5.2f (goal <= 1.5)\n", found_names,
                t_names * 1e3, t_names / t_list);
    std::printf("search_weddings by date (%zu found):   %8.2f ms   search/list: %5.2f (goal <= 1.5)\n", found_date,
                t_date * 1e3, t_date / t_list);
    std::printf("search from a message (%zu found):     %8.2f ms   search/list: %5.2f (goal <= 1.5)\n",
                found_message, t_message * 1e3, t_message / t_list);
    std::fflush(stdout);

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
