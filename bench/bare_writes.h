// The peer of a scan's database work: the same reads and writes of the file index made by
// a bare SQLite program, on a copy of the scan's own database (so the same schema, indexes
// and triggers), with the scan's pragmas, statements, batch size and transaction
// boundaries, its checkpoints as the program makes them and a page cache as warm as the
// program's connection keeps it (warm_cache, before the timer starts), but nothing else: no
// walk, no job folder rules, no queues or threads between the steps.
//
// What the walk would have found is given (each job's files with their size and
// modification time). For each job, in order: its folder rows and status are read, its
// index rows are read by full path and each given file is compared with its row; rows no
// file matched are deleted in one transaction of 50-row statements with the triggers off
// and the job's figures moved once; new and changed files are queued. The queued rows are
// written in transactions of kScanBatchSize rows shared by the jobs: runs of new rows by the
// many-row insert with the triggers off and the figures added once per job, runs of changed
// rows by the many-row upsert with the triggers on; a job's folder stamp, mount point and
// status are written in the transaction that holds its last row.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/database.h"
#include "platform/fs.h"
#include "scanner/file_index.h"
#include "scanner/indexed_files.h"
#include "scanner/scan.h"
#include "support/uuid.h"

namespace vellano::bench {

// One file as a walk meets it, with the id a new row of it gets (made before timing).
struct BareFile {
  std::string path, name, extension, file_type;
  std::int64_t size = 0, mtime_ns = 0;
  std::string new_id;
};

struct BareJob {
  std::string id;
  std::vector<BareFile> files;
};

struct BareCounts {
  std::size_t compared = 0, inserted = 0, updated = 0, deleted = 0;
  // From the first read to the last commit: the open before it is left out (the program's
  // connection is open already), and so is the close after it, whose copy of the log into
  // the file and flush the program's writes never wait for.
  double seconds = 0;
};

namespace bare_detail {

[[noreturn]] inline void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bare writes: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// Prepared statements, kept for the run by the address of their text: each text is made
// once (as the scan makes its statement texts once), so that taking a statement builds no
// text and compares none, as the scan's own slots do not.
class Statements {
 public:
  explicit Statements(sqlite3* db) : db_(db) {}
  ~Statements() {
    for (auto& [sql, st] : kept_) sqlite3_finalize(st);
  }
  sqlite3_stmt* get(const std::string& sql) {
    auto it = kept_.find(&sql);
    if (it == kept_.end()) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        fail(db_, "prepare");
      }
      it = kept_.emplace(&sql, st).first;
    }
    sqlite3_reset(it->second);
    return it->second;
  }

 private:
  sqlite3* db_;
  std::unordered_map<const std::string*, sqlite3_stmt*> kept_;
};

// The text of each row count of a many-row statement.
template <std::size_t N>
std::vector<std::string> texts_of(const std::size_t (&counts)[N], std::string (*build)(std::size_t)) {
  std::vector<std::string> out;
  for (std::size_t rows : counts) out.push_back(build(rows));
  return out;
}
inline const std::string& insert_text(std::size_t k) {
  static const std::vector<std::string> texts =
      texts_of(scanner::kInsertStatementRows, scanner::file_index_insert_new_rows);
  return texts[k];
}
inline const std::string& upsert_text(std::size_t k) {
  static const std::vector<std::string> texts = texts_of(scanner::kUpsertStatementRows, scanner::file_index_upsert_rows);
  return texts[k];
}
inline const std::string& delete_text() {
  static const std::string text = scanner::file_index_delete_rows(scanner::kFileIndexDeleteRows);
  return text;
}
// A fixed statement's text, kept for the run.
#define VELLANO_BARE_SQL(literal) ([]() -> const std::string& { static const std::string s = literal; return s; }())

inline void bind_text(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

inline void run(sqlite3* db, sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(db, "step");
}

inline std::string_view column_text(sqlite3_stmt* st, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string_view();
}

struct Figures {
  std::int64_t files = 0, photos = 0, videos = 0, bytes = 0;
  void add(std::string_view type, std::int64_t size, int sign) {
    files += sign;
    photos += type == "photo" ? sign : 0;
    videos += type == "video" ? sign : 0;
    bytes += sign * size;
  }
};

// Checkpoints the log as the program's database does: on a connection of its own once a
// commit leaves db::Database::kCheckpointPages pages in it, so that no commit copies the
// log back itself; past kWalCapPages the committing connection waits for a copy under way
// and copies the rest itself, so that the log starts again from its beginning.
class Checkpoints {
 public:
  explicit Checkpoints(const std::string& path) : path_(path), thread_([this] { serve(); }) {}
  ~Checkpoints() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  static int on_commit(void* self, sqlite3* writer, const char* schema, int pages) {
    auto* c = static_cast<Checkpoints*>(self);
    if (pages >= db::Database::kWalCapPages) {
      {
        std::unique_lock<std::mutex> lock(c->mu_);
        c->writer_copying_ = true;
        c->idle_.wait(lock, [c] { return !c->thread_copying_; });
      }
      sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::lock_guard<std::mutex> lock(c->mu_);
      c->writer_copying_ = false;
    } else if (pages >= db::Database::kCheckpointPages) {
      {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->due_ = true;
      }
      c->cv_.notify_all();
    }
    return SQLITE_OK;
  }

 private:
  void serve() {
    sqlite3* own = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &own, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail(own, "open");
    sqlite3_busy_timeout(own, 1000);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) break;
      due_ = false;
      if (writer_copying_) continue;
      thread_copying_ = true;
      lock.unlock();
      sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      thread_copying_ = false;
      idle_.notify_all();
    }
    lock.unlock();
    sqlite3_close(own);
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  bool due_ = false, stop_ = false, thread_copying_ = false, writer_copying_ = false;
  std::thread thread_;
};

// Brings the connection's page cache to where the program's connection has it after its
// last scan of these jobs: every page of the file index's own indexes and of the job and
// folder tables read, and then, last (so that the cache keeps them), the pages each job's
// row read meets. A lower bound must not pay for a cold cache the program never meets.
inline void warm_cache(sqlite3* db, const std::vector<std::string>& job_ids) {
  std::vector<std::string> reads = {"SELECT COUNT(*) FROM weddings", "SELECT COUNT(*) FROM wedding_folders"};
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'file_index'", -1,
                         &st, nullptr) != SQLITE_OK) {
    fail(db, "indexes");
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    reads.push_back(std::string("SELECT COUNT(*) FROM file_index INDEXED BY \"") +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + "\"");
  }
  sqlite3_finalize(st);
  for (const auto& sql : reads) exec(db, sql.c_str());
  if (sqlite3_prepare_v2(db,
                         "SELECT full_path, id, filename, extension, size_bytes, file_type, indexed_at, mtime_ns "
                         "FROM file_index WHERE wedding_id = ?1",
                         -1, &st, nullptr) != SQLITE_OK) {
    fail(db, "rows");
  }
  for (const auto& id : job_ids) {
    sqlite3_reset(st);
    sqlite3_bind_text64(st, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
  }
  sqlite3_finalize(st);
}

}  // namespace bare_detail

// The writes described above on the database file at db_path (a copy made for the run).
inline BareCounts bare_index_writes(const std::string& db_path, const std::vector<BareJob>& jobs,
                                    const std::string& mount_point = "/") {
  using namespace bare_detail;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail(db, "open");
  }
  exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; "
           "PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536;");
  {
    std::vector<std::string> ids;
    for (const BareJob& job : jobs) ids.push_back(job.id);
    warm_cache(db, ids);
  }
  BareCounts counts;
  {
    Checkpoints checkpoints(db_path);
    sqlite3_wal_hook(db, &Checkpoints::on_commit, &checkpoints);
    Statements statements(db);
    const auto started = std::chrono::steady_clock::now();
    auto triggers = [&](bool on) { sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, nullptr); };

    // A row to write, and the writes its job owes once its last row is in.
    struct Pending {
      const std::string* job;
      const BareFile* file;
      std::string id;  // its row's id when it has one
    };
    struct Later {
      std::size_t after;
      const std::string* job;
      std::optional<std::string> folder_stamp, mount, status;
    };
    std::vector<Pending> rows;
    std::vector<Later> later;
    std::size_t written = 0, later_done = 0;
    const std::string now = "2026-01-01T00:00:00.000Z";

    auto run_later = [&](std::size_t upto) {
      for (; later_done < later.size() && later[later_done].after <= upto; ++later_done) {
        const Later& l = later[later_done];
        if (l.folder_stamp) {
          auto* st = statements.get(VELLANO_BARE_SQL("UPDATE wedding_folders SET accessible = 1, last_scan = ?2 WHERE id = ?1"));
          bind_text(st, 1, *l.folder_stamp);
          bind_text(st, 2, now);
          run(db, st);
        }
        if (l.mount) {
          auto* st = statements.get(VELLANO_BARE_SQL("UPDATE wedding_folders SET mount_point = ?2 WHERE id = ?1"));
          bind_text(st, 1, *l.mount);
          bind_text(st, 2, mount_point);
          run(db, st);
        }
        if (l.status) {
          auto* st = statements.get(VELLANO_BARE_SQL("UPDATE weddings SET status = ?1, updated_at = ?2 WHERE id = ?3"));
          bind_text(st, 1, *l.status);
          bind_text(st, 2, now);
          bind_text(st, 3, *l.job);
          run(db, st);
        }
      }
    };
    auto bind_row = [&](sqlite3_stmt* st, int first, const Pending& p) {
      bind_text(st, first, p.id);
      bind_text(st, first + 1, *p.job);
      bind_text(st, first + 2, p.file->path);
      bind_text(st, first + 3, p.file->name);
      bind_text(st, first + 4, p.file->extension);
      sqlite3_bind_int64(st, first + 5, p.file->size);
      bind_text(st, first + 6, p.file->file_type);
      bind_text(st, first + 7, now);
      sqlite3_bind_int64(st, first + 8, p.file->mtime_ns);
    };
    auto add_figures = [&](const std::string& job, const Figures& f) {
      if (f.files == 0 && f.bytes == 0) return;
      auto* st = statements.get(VELLANO_BARE_SQL(
          "UPDATE weddings SET file_count = file_count + ?2, photo_count = photo_count + ?3, "
          "video_count = video_count + ?4, total_size_bytes = total_size_bytes + ?5 WHERE id = ?1"));
      bind_text(st, 1, job);
      sqlite3_bind_int64(st, 2, f.files);
      sqlite3_bind_int64(st, 3, f.photos);
      sqlite3_bind_int64(st, 4, f.videos);
      sqlite3_bind_int64(st, 5, f.bytes);
      run(db, st);
    };
    auto write_batch = [&](std::size_t count) {
      const std::size_t start = written, end = start + count;
      exec(db, "BEGIN IMMEDIATE");
      run_later(start);
      for (std::size_t i = start; i < end;) {
        const bool fresh = rows[i].id == rows[i].file->new_id;
        std::size_t j = i + 1;
        while (j < end && (rows[j].id == rows[j].file->new_id) == fresh) ++j;
        if (fresh) {
          std::vector<std::pair<const std::string*, Figures>> figures;
          std::size_t k = i;
          for (std::size_t s = 0; s < std::size(scanner::kInsertStatementRows); ++s) {
            const std::size_t n = scanner::kInsertStatementRows[s];
            for (; k + n <= j; k += n) {
              triggers(false);
              auto* st = statements.get(insert_text(s));
              for (std::size_t r = 0; r < n; ++r) bind_row(st, static_cast<int>(9 * r + 1), rows[k + r]);
              run(db, st);
              for (std::size_t r = 0; r < n; ++r) {
                const Pending& p = rows[k + r];
                if (figures.empty() || figures.back().first != p.job) figures.emplace_back(p.job, Figures{});
                figures.back().second.add(p.file->file_type, p.file->size, 1);
              }
            }
          }
          triggers(true);
          for (const auto& [job, f] : figures) add_figures(*job, f);
          counts.inserted += j - i;
        } else {
          triggers(true);
          std::size_t k = i;
          for (std::size_t s = 0; s < std::size(scanner::kUpsertStatementRows); ++s) {
            const std::size_t n = scanner::kUpsertStatementRows[s];
            for (; k + n <= j; k += n) {
              auto* st = statements.get(upsert_text(s));
              for (std::size_t r = 0; r < n; ++r) bind_row(st, static_cast<int>(9 * r + 1), rows[k + r]);
              run(db, st);
            }
          }
          counts.updated += j - i;
        }
        i = j;
      }
      run_later(end);
      exec(db, "COMMIT");
      written = end;
    };

    for (const BareJob& job : jobs) {
      // What the walks need: the job's folders and status.
      std::vector<std::string> folder_ids;
      std::vector<bool> stamp, mount;
      {
        auto* st = statements.get(VELLANO_BARE_SQL(
            "SELECT id, accessible, last_scan, mount_point FROM wedding_folders WHERE wedding_id = ?1"));
        bind_text(st, 1, job.id);
        while (sqlite3_step(st) == SQLITE_ROW) {
          folder_ids.emplace_back(column_text(st, 0));
          stamp.push_back(sqlite3_column_int64(st, 1) == 0 || sqlite3_column_type(st, 2) == SQLITE_NULL);
          mount.push_back(sqlite3_column_type(st, 3) == SQLITE_NULL);
        }
      }
      std::string status;
      {
        auto* st = statements.get(VELLANO_BARE_SQL("SELECT status, file_count FROM weddings WHERE id = ?1"));
        bind_text(st, 1, job.id);
        if (sqlite3_step(st) == SQLITE_ROW) status = std::string(column_text(st, 0));
      }
      // The job's rows by path, compared with what the walk found.
      struct Row {
        std::string id;
        std::int64_t size;
        std::optional<std::int64_t> mtime;
        std::string type;
        std::optional<std::string> indexed_at;
        bool seen = false;
      };
      std::unordered_map<std::string, Row> by_path;
      {
        auto* st = statements.get(VELLANO_BARE_SQL(
            "SELECT full_path, id, filename, extension, size_bytes, file_type, indexed_at, mtime_ns FROM file_index "
            "WHERE wedding_id = ?1"));
        bind_text(st, 1, job.id);
        while (sqlite3_step(st) == SQLITE_ROW) {
          Row r{std::string(column_text(st, 1)), sqlite3_column_int64(st, 4), std::nullopt,
                std::string(column_text(st, 5)), std::nullopt};
          if (sqlite3_column_type(st, 7) == SQLITE_INTEGER) r.mtime = sqlite3_column_int64(st, 7);
          if (sqlite3_column_type(st, 6) == SQLITE_TEXT) r.indexed_at.emplace(column_text(st, 6));
          by_path.emplace(std::string(column_text(st, 0)), std::move(r));
        }
      }
      const std::size_t first_row = rows.size();
      for (const BareFile& f : job.files) {
        ++counts.compared;
        auto it = by_path.find(f.path);
        if (it != by_path.end()) {
          it->second.seen = true;
          if (it->second.size == f.size && it->second.mtime == f.mtime_ns && it->second.type == f.file_type) continue;
          rows.push_back(Pending{&job.id, &f, it->second.id});
        } else {
          rows.push_back(Pending{&job.id, &f, f.new_id});
        }
      }
      // The rows no file matched.
      std::vector<std::pair<const std::string*, const Row*>> gone;
      for (const auto& [path, row] : by_path) {
        if (!row.seen) gone.emplace_back(&path, &row);
      }
      if (!gone.empty()) {
        std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a.second->id < b.second->id; });
        exec(db, "BEGIN IMMEDIATE");
        constexpr std::size_t n = scanner::kFileIndexDeleteRows;
        Figures taken;
        std::size_t i = 0;
        triggers(false);
        for (; i + n <= gone.size(); i += n) {
          auto* st = statements.get(delete_text());
          for (std::size_t k = 0; k < n; ++k) {
            const auto& [path, row] = gone[i + k];
            bind_text(st, static_cast<int>(3 * k + 1), row->id);
            bind_text(st, static_cast<int>(3 * k + 2), *path);
            if (row->indexed_at) {
              bind_text(st, static_cast<int>(3 * k + 3), *row->indexed_at);
            } else {
              sqlite3_bind_null(st, static_cast<int>(3 * k + 3));
            }
          }
          while (sqlite3_step(st) == SQLITE_ROW) {
            taken.add(column_text(st, 1), sqlite3_column_int64(st, 2), -1);
            ++counts.deleted;
          }
        }
        triggers(true);
        add_figures(job.id, taken);
        for (; i < gone.size(); ++i) {
          auto* st = statements.get(VELLANO_BARE_SQL("DELETE FROM file_index WHERE id = ?1 AND full_path = ?2 AND indexed_at IS ?3"));
          bind_text(st, 1, gone[i].second->id);
          bind_text(st, 2, *gone[i].first);
          if (gone[i].second->indexed_at) {
            bind_text(st, 3, *gone[i].second->indexed_at);
          } else {
            sqlite3_bind_null(st, 3);
          }
          run(db, st);
          counts.deleted += static_cast<std::size_t>(sqlite3_changes(db));
        }
        exec(db, "COMMIT");
      }
      // The job's folder and status writes, with its last row.
      const bool wrote = rows.size() > first_row;
      const std::string new_status = job.files.empty() ? "indexed" : "ready";
      for (std::size_t k = 0; k < folder_ids.size(); ++k) {
        Later l{rows.size(), &job.id, std::nullopt, std::nullopt, std::nullopt};
        if (stamp[k] || wrote) l.folder_stamp = folder_ids[k];
        if (mount[k] && !job.files.empty()) l.mount = folder_ids[k];
        if (k + 1 == folder_ids.size() && status != new_status) l.status = new_status;
        if (l.folder_stamp || l.mount || l.status) later.push_back(std::move(l));
      }
      while (rows.size() - written >= scanner::kScanBatchSize) write_batch(scanner::kScanBatchSize);
    }
    do {
      write_batch(std::min(scanner::kScanBatchSize, rows.size() - written));
    } while (written < rows.size());
    counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sqlite3_wal_hook(db, nullptr, nullptr);
  }
  sqlite3_close(db);
  return counts;
}

// What a scan's walk of the folder would meet and index, read before anything is timed,
// in the walk's order: each file's stored path, name, extension, type, size and
// modification time, and an id made now for the row it would get.
inline std::vector<BareFile> files_under(const std::string& root, bool other_files = false) {
  std::vector<BareFile> out;
  platform::fs::WalkCallbacks cb;
  cb.file = [&](const std::string& path, const std::string& name, const platform::fs::Meta& meta) {
    auto type = scanner::indexed_file_type(name, other_files);
    if (!type) return;
    out.push_back(BareFile{path, name, scanner::file_extension(name), std::move(*type),
                           static_cast<std::int64_t>(meta.size),
                           static_cast<std::int64_t>(meta.mtime.tv_sec) * 1000000000LL + meta.mtime.tv_nsec,
                           std::string()});
  };
  platform::fs::walk(root, cb);
  auto ids = support::new_uuids_v7(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].new_id = std::move(ids[i]);
  return out;
}

// A copy of the database file (its log checkpointed into it first) at `to`, for the bare
// writes to work on; the program's database stays as it was.
inline void copy_database(sqlite3* from_conn, const std::string& to) {
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(to.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    bare_detail::fail(dest, "open the copy");
  }
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", from_conn, "main");
  if (!b) bare_detail::fail(dest, "backup");
  sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  sqlite3_close(dest);
}

}  // namespace vellano::bench
