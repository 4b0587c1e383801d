#include "backup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "backup/restored_data.h"
#include "db/connection.h"
#include "db/folder_scope.h"
#include "db/time.h"
#include "platform/file_locks.h"
#include "platform/pending_temps.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/crash_point.h"
#include "support/json.h"
#include "support/sys_error.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "support/uuid.h"
#include "support/zip_writer.h"

namespace vellano::backup {

namespace {

namespace fs = std::filesystem;
namespace sj = support::json;

constexpr const char* kDbName = "vellano.db";
constexpr const char* kLegacyDbName = "ostre-vane.db";

[[noreturn]] void throw_errno(int err) { throw support::Error(support::errno_text(err)); }

// Removes a file on scope exit unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Removes a folder and its content on scope exit; failures are ignored.
class RemoveTreeOnExit {
 public:
  explicit RemoveTreeOnExit(fs::path dir) : dir_(std::move(dir)) {}
  ~RemoveTreeOnExit() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

fs::path folder_of(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void fsync_dir(const fs::path& dir) {
  support::crash_point("backup: fsync folder");
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno);
  if (::fsync(fd.get()) != 0) throw_errno(errno);
}

void fsync_path(const std::string& path) {
  support::crash_point("backup: fsync");
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno);
  if (::fsync(fd.get()) != 0) throw_errno(errno);
}

// A new empty 0600 file "{dir}/{prefix}XXXXXX"; returns its path, the descriptor in *fd.
std::string make_private_temp(const fs::path& dir, const std::string& prefix, support::UniqueFd* fd) {
  std::string tmpl = (dir / (prefix + "XXXXXX")).string();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) throw_errno(errno);
  if (::fchmod(raw, 0600) != 0) {
    const int err = errno;
    ::close(raw);
    ::unlink(tmpl.c_str());
    throw_errno(err);
  }
  fd->reset(raw);
  return tmpl;
}

// Copies the open database behind `src` into the empty file at `dest_path` with SQLite's
// backup API, so the copy is one consistent state of the database with every committed
// change, whatever the write-ahead log holds. The caller holds the database mutex.
void copy_database(sqlite3* src, const std::string& dest_path) {
  support::crash_point("backup: copy database");
  db::Connection dest(dest_path, SQLITE_OPEN_READWRITE);
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", src, "main");
  if (!b) dest.throw_last_error(sqlite3_errcode(dest.raw()));
  const int step = sqlite3_backup_step(b, -1);
  const int finish = sqlite3_backup_finish(b);
  if (step != SQLITE_DONE) throw db::SqliteError(step, step, sqlite3_errstr(step));
  if (finish != SQLITE_OK) dest.throw_last_error(finish);
}

// A consistent copy of the shared database in a new 0600 file of `dir`; returns its path.
std::string snapshot(db::DbMutex& db, const fs::path& dir, const std::string& prefix) {
  support::UniqueFd fd;
  const std::string path = make_private_temp(dir, prefix, &fd);
  fd.reset();
  RemoveOnExit cleanup(path);
  {
    auto guard = db.lock();
    copy_database(guard.conn().raw(), path);
  }
  fsync_path(path);
  cleanup.release();
  return path;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  }
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a), ec1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b), ec2);
  return !ec1 && !ec2 && ca == cb;
}

std::string entry_name_for(const std::string& db_path) {
  const std::string name = fs::path(db_path).filename().string();
  if (name.empty() || !support::is_valid_utf8(name)) return kDbName;
  return name;
}

// The reading side of the restore over one opened archive file.
class ZipReader {
 public:
  explicit ZipReader(int fd) : a_(archive_read_new()) {
    if (!a_) throw support::Error("archive_read_new failed");
    archive_read_support_format_zip(a_);
    if (archive_read_open_fd(a_, fd, 64 * 1024) != ARCHIVE_OK) {
      // The destructor does not run for a constructor that throws.
      archive_read_free(a_);
      throw support::Error("Geçersiz yedek arşivi");
    }
  }
  ~ZipReader() { archive_read_free(a_); }

  // The next entry, or nullptr at the end. The first header that cannot be read means
  // the file is no ZIP archive; a later one is a damaged archive (the reader's text).
  archive_entry* next() {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) {
      if (first_) throw support::Error("Geçersiz yedek arşivi");
      fail();
    }
    first_ = false;
    return e;
  }

  // Reads the current entry's data in chunks; `sink` gets each. The checksum is checked
  // by the reader when the last byte has been read.
  template <typename Sink>
  void read_data(Sink&& sink) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n == 0) return;
      if (n < 0) fail();
      sink(buf.data(), static_cast<size_t>(n));
    }
  }

 private:
  [[noreturn]] void fail() {
    const char* msg = archive_error_string(a_);
    throw support::Error(msg ? msg : "Yedek arşivi okunamadı");
  }
  struct archive* a_;
  bool first_ = true;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void write_all(int fd, const char* data, size_t n) {
  support::crash_point("backup: write");
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void make_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_errno(errno);
  if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR);
  if (::chmod(dir.c_str(), 0700) != 0) throw_errno(errno);
}

// The extracted file must be a whole SQLite database of ours: quick_check clean, the
// `weddings` table present, data only (no trigger, view or unknown object, checked before
// anything else opens it with the schema steps), and openable through the ordinary steps
// (which also bring an older schema up to date). Then its stored paths are made safe for
// this machine.
void check_extracted(const std::string& path, const fs::path& data_dir) {
  try {
    {
      db::Connection c(path, SQLITE_OPEN_READWRITE);
      std::string verdict;
      std::size_t rows = 0;
      auto st = c.prepare("PRAGMA quick_check");
      while (st.step()) {
        ++rows;
        verdict = st.text(0);
      }
      if (rows != 1 || verdict != "ok") throw support::Error("quick_check");
      const auto tables = c.query_row(
          "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'weddings'",
          [](db::Statement& s) { return s.int64(0); });
      if (tables != 1) throw support::Error("weddings");
    }
  } catch (const std::exception&) {
    throw support::Error("Yedek veritabanı bozuk veya uyumsuz");
  }
  {
    db::Connection c(path, SQLITE_OPEN_READWRITE);
    check_schema_is_ours(c);
  }
  try {
    db::Database opened(path);
    mend_stored_paths(opened.conn(), data_dir);
  } catch (const std::exception&) {
    throw support::Error("Yedek veritabanı bozuk veya uyumsuz");
  }
}

// Secrets are not in a backup: they stay in this machine's secret store, under the
// generation the live database names. The restored file names the same one, so the
// secrets in use stay in use and the start-up clean-up never takes them for leftovers.
void carry_secret_generation(db::Connection& live, const std::string& extracted) {
  const auto gen = settings::store::read_plain_setting(live, settings::store::kSecretsGenerationKey);
  db::Connection c(extracted, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(c.raw(), 5000);
  if (gen) {
    c.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        settings::store::kSecretsGenerationKey, *gen);
  } else {
    c.execute("DELETE FROM settings WHERE key = ?1", settings::store::kSecretsGenerationKey);
  }
}

// The smaller of 10 times the archive's size and 4 GiB: a stored database entry is the
// database's own size, so anything bigger is an archive built to fill the disk.
std::uint64_t inflate_cap(std::uint64_t archive_size) {
  const std::uint64_t ten = archive_size > kMaxEntryBytes / 10 ? kMaxEntryBytes : archive_size * 10;
  return std::min<std::uint64_t>(ten, kMaxEntryBytes);
}

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) throw_errno(errno);
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

void refuse_if_held_elsewhere(const std::string& db_path) {
  for (const char* suffix : {"", "-shm", "-wal"}) {
    if (platform::locked_by_other_process(db_path + suffix)) throw support::Error(kHeldElsewhereText);
  }
}

// Empties the write-ahead log into the file through the shared connection, so no frame
// written for the replaced file is left for the restored one to pick up. A reader of this
// process still inside the log is waited for (the busy time-out); one that outlasts it
// fails the restore before anything changed.
void empty_wal(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.step() || st.int64(0) != 0) throw support::Error(kBusyText);
}

std::string utc_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(support::clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Gives the whole safety copy its name: "{db}.pre-restore-{stamp}.bak", or with "-2",
// "-3", ... before ".bak" when a restore of the same second made that one. Never replaces
// an earlier copy.
std::string name_safety_copy(const std::string& tmp, const std::string& db_path) {
  const std::string stamp = utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.pre-restore-{}.bak", db_path, stamp)
                                    : fmt::format("{}.pre-restore-{}-{}.bak", db_path, stamp, n);
    support::crash_point("restore: name safety copy");
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) throw_errno(errno);
  }
  throw_errno(EEXIST);
}

}  // namespace

nlohmann::ordered_json to_json(const BackupExportResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["size_bytes"] = r.size_bytes;
  return j;
}

nlohmann::ordered_json to_json(const BackupRestoreResult& r) {
  nlohmann::ordered_json j;
  j["needs_restart"] = r.needs_restart;
  j["message"] = r.message;
  return j;
}

std::string manifest_text(const BackupManifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["app_version"] = m.app_version;
  j["created_at"] = m.created_at;
  j["platform"] = m.platform;
  return j.dump(2);
}

BackupManifest parse_manifest(std::string_view text) {
  const sj::Json v = sj::parse_strict(text);
  BackupManifest m;
  sj::read_struct(v, "BackupManifest",
                  {
                      {"version", true, [&](const sj::Json& x) { m.version = sj::read_u32(x); }},
                      sj::req_string("app_version", m.app_version),
                      sj::req_string("created_at", m.created_at),
                      sj::req_string("platform", m.platform),
                  });
  return m;
}

BackupExportResult export_backup(db::DbMutex& db, const std::string& dest_path) {
  const std::string& db_path = db.path();
  struct stat db_st {};
  if (::stat(db_path.c_str(), &db_st) != 0) throw support::Error(fmt::format("Veritabanı bulunamadı: {}", db_path));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (same_file(dest_path, db_path + suffix)) throw support::Error("Yedek veritabanının üzerine yazılamaz");
  }

  const fs::path dest_dir = folder_of(dest_path);
  {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) throw support::Error(support::errno_text(ec.value()));
  }

  const std::string copy_path = snapshot(db, folder_of(db_path), ".vellano-export-");
  RemoveOnExit copy_cleanup(copy_path);
  {
    // Data only: the schema's own triggers are made again when the backup is restored.
    db::Connection copy(copy_path, SQLITE_OPEN_READWRITE);
    db::migrations::drop_job_figure_triggers(copy);
  }
  fsync_path(copy_path);
  struct stat copy_st {};
  if (::stat(copy_path.c_str(), &copy_st) != 0) throw_errno(errno);
  const auto db_size = static_cast<std::uint64_t>(copy_st.st_size);
  if (db_size > kMaxEntryBytes) throw support::Error("Veritabanı 4 GiB'den büyük; yedeklenemez");

  // The temporary's name is noted in the data folder before it exists, so one left by a
  // kill beside the user's destination is removed at the next start.
  const std::string tmp_path =
      (dest_dir / fmt::format(".{}.tmp-{}", fs::path(dest_path).filename().string(), support::new_uuid_v4())).string();
  platform::pending_temps::Note note(folder_of(db_path), tmp_path);
  support::UniqueFd out(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    throw support::Error::wrap("Yedek dosyası oluşturulamadı", support::Error(support::errno_text(errno)));
  }
  RemoveOnExit tmp_cleanup(tmp_path);
  if (::fchmod(out.get(), 0600) != 0) throw_errno(errno);

  BackupManifest manifest{kFormatVersion, VELLANO_VERSION, db::now_iso(), "linux"};
  const std::string manifest_bytes = manifest_text(manifest);
  {
    const int fd = out.get();
    auto zip = support::zip::ZipWriter::to_sink([fd](const char* data, std::size_t size) { write_all(fd, data, size); });
    zip.add_file(entry_name_for(db_path), copy_path, support::zip::Method::store);
    zip.add_bytes(kManifestName, manifest_bytes, support::zip::Method::store);
    zip.finish();
  }
  support::crash_point("export: fsync");
  if (::fsync(out.get()) != 0) throw_errno(errno);
  out.reset();
  support::crash_point("export: rename");
  if (::rename(tmp_path.c_str(), dest_path.c_str()) != 0) throw_errno(errno);
  tmp_cleanup.release();
  fsync_dir(dest_dir);

  struct stat dest_st {};
  if (::stat(dest_path.c_str(), &dest_st) != 0) throw_errno(errno);
  return {dest_path, static_cast<std::uint64_t>(dest_st.st_size)};
}

BackupRestoreResult restore_backup(db::DbMutex& db, const std::string& src_path) {
  struct stat src_st {};
  if (::stat(src_path.c_str(), &src_st) != 0) throw support::Error("Yedek dosyası bulunamadı");
  support::UniqueFd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) throw_errno(errno);

  const std::string& db_path = db.path();
  const fs::path db_dir = folder_of(db_path);
  const fs::path tmp_dir = db_dir / kRestoreTmpDir;
  const std::string file_name =
      fs::path(db_path).filename().empty() ? std::string(kDbName) : fs::path(db_path).filename().string();
  const std::string extracted = (tmp_dir / file_name).string();
  refuse_if_held_elsewhere(db_path);
  const std::uint64_t cap = inflate_cap(static_cast<std::uint64_t>(src_st.st_size));

  {
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
  }
  RemoveTreeOnExit tmp_cleanup(tmp_dir);

  std::optional<BackupManifest> manifest;
  bool have_db = false;
  {
    ZipReader zip(src.get());
    while (archive_entry* e = zip.next()) {
      const char* raw_name = archive_entry_pathname(e);
      const std::string name = raw_name ? raw_name : "";
      if (name == kManifestName) {
        if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > kMaxManifestBytes) {
          throw support::Error("Geçersiz yedek arşivi");
        }
        std::string text;
        zip.read_data([&](const char* d, size_t n) {
          if (text.size() + n > kMaxManifestBytes) throw support::Error("Geçersiz yedek arşivi");
          text.append(d, n);
        });
        manifest = parse_manifest(text);
      } else if (ends_with(name, kDbName) || ends_with(name, kLegacyDbName)) {
        std::error_code ec;
        fs::create_directories(db_dir, ec);
        if (ec) throw support::Error(support::errno_text(ec.value()));
        // Refused before a byte is written when the entry says it is too big, and cut
        // off as soon as it grows past the limits when it does not say.
        const std::uint64_t room = free_bytes(db_dir);
        auto check_size = [&](std::uint64_t size) {
          if (size > cap) throw support::Error(kInflatedText);
          if (size > room) throw support::Error(kNoRoomText);
        };
        if (archive_entry_size_is_set(e)) check_size(static_cast<std::uint64_t>(archive_entry_size(e)));
        make_private_folder(tmp_dir);
        support::UniqueFd out(::open(extracted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) throw_errno(errno);
        if (::fchmod(out.get(), 0600) != 0) throw_errno(errno);
        std::uint64_t written = 0;
        zip.read_data([&](const char* d, size_t n) {
          written += n;
          check_size(written);
          write_all(out.get(), d, n);
        });
        support::crash_point("restore: fsync extracted");
        if (::fsync(out.get()) != 0) throw_errno(errno);
        have_db = true;
      } else {
        zip.read_data([](const char*, size_t) {});
      }
    }
  }
  src.reset();

  if (!manifest) throw support::Error("Yedek manifest.json içermiyor");
  if (manifest->version > kFormatVersion) throw support::Error("Bu yedek daha yeni bir sürümle oluşturulmuş");
  if (!have_db) throw support::Error("Yedek veritabanı dosyası bulunamadı");
  check_extracted(extracted, db_dir);

  {
    auto guard = db.lock();
    refuse_if_held_elsewhere(db_path);
    carry_secret_generation(guard.conn(), extracted);
    fsync_path(extracted);
    // Before the safety copy, so a restore refused here leaves nothing behind.
    empty_wal(guard.conn());

    // The safety copy: the current state by the backup API, into a 0600 file that gets
    // its final name only once it is whole. An earlier copy is never replaced.
    support::UniqueFd fd;
    const std::string safety_tmp = make_private_temp(db_dir, ".vellano-pre-restore-", &fd);
    fd.reset();
    RemoveOnExit safety_cleanup(safety_tmp);
    copy_database(guard.conn().raw(), safety_tmp);
    fsync_path(safety_tmp);
    name_safety_copy(safety_tmp, db_path);
    safety_cleanup.release();

    // The log is empty and nothing writes until the connection is open again, so the
    // restored file takes the name with the log and its index left where they are (a
    // connection of this process still reading the replaced file keeps using them).
    guard.reopen_with([&](const std::string& path) {
      support::crash_point("restore: rename");
      if (::rename(extracted.c_str(), path.c_str()) != 0) throw_errno(errno);
      fsync_dir(folder_of(path));
    });
  }
  // The restored file brings its own roots and job folders.
  db::folder_scope_changed();
  return {true, kRestoredMessage};
}

}  // namespace vellano::backup
