#include "scanner/auto_import.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/folder_scope.h"
#include "db/time.h"
#include "platform/dir_list.h"
#include "platform/fs.h"
#include "scanner/contact.h"
#include "scanner/grammar.h"
#include "scanner/import_values.h"
#include "scanner/indexed_files.h"
#include "scanner/paths.h"
#include "scanner/records.h"
#include "scanner/scan.h"
#include "scanner/watched_roots.h"
#include "support/ascii.h"
#include "support/log.h"
#include "support/utf8.h"
#include "turkish/dates.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::scanner::auto_import {

namespace {

namespace dl = platform::dir_list;
using OptText = std::optional<std::string>;

constexpr std::array<std::string_view, 16> kMediaExtensions{
    "jpg", "png", "tif", "exr", "dng", "raw", "mp4", "mov", "m4v", "pdf", "psd", "jpeg", "heic", "heif", "webp", "tiff"};

constexpr std::size_t kMediaEntryLimit = 80;
// New jobs are written in transactions of at most this many: a commit costs a flush to
// disk, which would otherwise bound a first pass to a few hundred folders a second.
constexpr std::size_t kCreateBatch = 200;
constexpr std::size_t kSubfolderLimit = 40;
// Linked jobs are rescanned this many at a time, their writes shared (scan_weddings), on a
// thread of the pass's own while the pass reads the folders of the next group.
constexpr std::size_t kScanGroup = 256;
// Folder and job rows read under one hold of the mutex when the pass takes in new rows.
constexpr std::size_t kRefreshRows = 1000;

// One pass at a time across the process: two passes meeting the same new folder would
// otherwise both make a job for it.
std::mutex& discovery_lock() {
  static std::mutex mu;
  return mu;
}

bool is_media_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return false;
  std::string_view ext(name.data() + dot + 1, name.size() - dot - 1);
  if (!support::is_valid_utf8(ext)) return false;
  std::string lower = turkish::unicode_lowercase(ext);
  for (auto m : kMediaExtensions) {
    if (lower == m) return true;
  }
  return false;
}

template <typename... Opts>
OptText first_of(const Opts&... opts) {
  OptText out;
  ((out ? void() : (opts ? void(out = *opts) : void())), ...);
  return out;
}

OptText non_blank(OptText v) {
  if (v && turkish::trim_unicode_space(*v).empty()) return std::nullopt;
  return v;
}

std::string name_key(std::string_view name) { return turkish::lowercase(turkish::trim_unicode_space(name)); }

std::string email_key(std::string_view email) { return support::ascii_lower(turkish::trim_unicode_space(email)); }

// A folder row as the pass knows it.
struct KnownFolder {
  std::string id;
  std::string wedding_id;
  std::string path;
  std::string job_date;
};

// A job without any folder row, with what the match against a folder compares.
struct FolderlessJob {
  std::string id;
  std::string date;
  OptText bride;
  OptText groom;
  std::string email_primary;
  OptText email_secondary;
};

enum class Outcome { none, existing, renamed, folderless };

struct Resolution {
  Outcome kind = Outcome::none;
  std::size_t row = 0;  // index of the folder row (existing, renamed)
  std::string job_id;
};

// What the folder's name and contact file say, read without the mutex.
struct FolderReading {
  std::string path;  // as text
  std::string name;
  std::optional<ParsedFolder> reading;
  std::optional<ContactFile> contact;
  OptText name_date;  // a date the name itself gives (grammar, prefix, hint)
  std::string chosen_date;
};

class Pass {
 public:
  Pass(db::DbMutex& db, bool wedding, AutoImportResult& result, RescannedJobs& rescanned)
      : db_(db), wedding_(wedding), result_(result), rescanned_(rescanned) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() {
    if (scan_thread_.joinable()) scan_thread_.join();
  }

  std::uint64_t discover_in_directory(const std::string& folder, bool is_root,
                                      std::set<std::pair<dev_t, ino_t>>& entered);

  // Writes the new jobs waiting in the batch.
  void flush_creations();
  // Starts the rescan of the linked jobs waiting for it, once the group before them is
  // rescanned.
  void scan_queued();
  // Rescans the linked jobs still waiting and returns once every rescan is done.
  void finish_scans();

 private:
  void process_project_folder(const std::string& raw_path, const std::string& name);
  bool read_folder(const std::string& raw_path, const std::string& name, FolderReading& out);
  void refresh();
  Resolution resolve(const FolderReading& f);
  bool folderless_matches(const FolderlessJob& job, const FolderReading& f) const;
  bool link_known(const FolderReading& f, const Resolution& r);
  wedding::CreateWeddingInput creation_input(const FolderReading& f) const;

  const std::string& canonical(const std::string& path) { return canon_.get(path); }
  platform::fs::Presence presence(const std::string& path);
  void index_row(std::size_t i);
  void build_canonical_index();
  // Waits for the group being rescanned and takes in its results.
  void collect_scans();

  db::DbMutex& db_;
  bool wedding_;
  AutoImportResult& result_;
  // The jobs this pass rescanned, with the files each scan found: a job linked again
  // without any change (its other folders) is not rescanned a second time.
  RescannedJobs& rescanned_;

  std::vector<KnownFolder> rows_;
  std::int64_t max_folder_rowid_ = 0;
  std::int64_t max_job_rowid_ = 0;
  std::unordered_map<std::string, FolderlessJob> folderless_;
  std::unordered_map<std::string, std::size_t> by_path_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_date_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_job_;
  std::unordered_map<std::string, std::size_t> by_canonical_;
  std::size_t canonical_indexed_ = 0;  // rows_[0, this) are in by_canonical_
  CanonicalCache canon_;
  std::unordered_map<std::string, platform::fs::Presence> presence_;
  std::vector<wedding::CreateWeddingInput> pending_;
  std::unordered_set<std::string> pending_canonical_;
  // Linked jobs whose rescan waits, each once, in the order they were linked.
  std::vector<std::string> to_scan_;
  std::unordered_set<std::string> queued_;
  // The group being rescanned on scan_thread_, and what each rescan found. While the
  // thread runs, the pass only reads scanning_ and leaves scanned_ to the thread.
  std::vector<std::string> scanning_;
  std::vector<std::optional<ScanResult>> scanned_;
  std::thread scan_thread_;
};

platform::fs::Presence Pass::presence(const std::string& path) {
  auto it = presence_.find(path);
  if (it != presence_.end()) return it->second;
  return presence_.emplace(path, platform::fs::probe(path)).first->second;
}

void Pass::index_row(std::size_t i) {
  const KnownFolder& r = rows_[i];
  by_path_.emplace(r.path, i);
  by_date_[r.job_date].push_back(i);
  by_job_[r.wedding_id].push_back(i);
}

void Pass::build_canonical_index() {
  for (; canonical_indexed_ < rows_.size(); ++canonical_indexed_) {
    by_canonical_.emplace(canonical(rows_[canonical_indexed_].path), canonical_indexed_);
  }
}

// Takes in the rows written since the last look (by this pass or anyone else). Rows are
// never re-read: a row changed or deleted meanwhile shows up when its write by id
// changes nothing, which counts as no match. The first look reads every folder and job
// of the archive: it reads them kRefreshRows at a time, each part under its own hold of
// the mutex, so that a command waits for one part and not for the whole archive. A
// folder written between the parts is taken in at the next look; a job that seems
// folderless meanwhile is checked again under the mutex before it is linked.
void Pass::refresh() {
  for (bool more = true; more;) {
    auto guard = db_.lock();
    auto st = guard->prepare(
        "SELECT wf.rowid, wf.id, wf.wedding_id, wf.path, w.date FROM wedding_folders wf "
        "JOIN weddings w ON w.id = wf.wedding_id WHERE wf.rowid > ?1 ORDER BY wf.rowid LIMIT ?2");
    st.bind_all(max_folder_rowid_, static_cast<std::int64_t>(kRefreshRows));
    std::size_t read = 0;
    while (st.step()) {
      ++read;
      max_folder_rowid_ = std::max(max_folder_rowid_, st.int64(0));
      try {
        rows_.push_back(KnownFolder{st.text(1), st.text(2), st.text(3), st.text(4)});
      } catch (const std::exception&) {
        continue;
      }
      folderless_.erase(rows_.back().wedding_id);
      index_row(rows_.size() - 1);
    }
    more = read == kRefreshRows;
  }
  // Whether a new job has a folder is decided from the rows just read: the folder table
  // has no index by job, and a sub-query per job would scan it each time.
  for (bool more = true; more;) {
    auto guard = db_.lock();
    auto st = guard->prepare(
        "SELECT w.rowid, w.id, w.date, w.bride_name, w.groom_name, w.email_primary, w.email_secondary "
        "FROM weddings w WHERE w.rowid > ?1 ORDER BY w.rowid LIMIT ?2");
    st.bind_all(max_job_rowid_, static_cast<std::int64_t>(kRefreshRows));
    std::size_t read = 0;
    while (st.step()) {
      ++read;
      max_job_rowid_ = std::max(max_job_rowid_, st.int64(0));
      try {
        FolderlessJob j{st.text(1), st.text(2), st.opt_text(3), st.opt_text(4), st.text(5), st.opt_text(6)};
        if (!by_job_.count(j.id)) folderless_[j.id] = std::move(j);
      } catch (const std::exception&) {
      }
    }
    more = read == kRefreshRows;
  }
}

bool Pass::folderless_matches(const FolderlessJob& job, const FolderReading& f) const {
  std::set<std::string> job_names;
  for (const auto& n : {job.bride, job.groom}) {
    if (n && !name_key(*n).empty()) job_names.insert(name_key(*n));
  }
  std::vector<OptText> folder_names;
  if (f.reading) {
    folder_names.push_back(f.reading->bride);
    folder_names.push_back(f.reading->groom);
  }
  if (f.contact) {
    const ContactFile& c = *f.contact;
    for (const auto& n : {c.client, c.bride_name, c.bride, c.groom_name, c.groom}) folder_names.push_back(n);
  }
  for (const auto& n : folder_names) {
    if (n && !name_key(*n).empty() && job_names.count(name_key(*n))) return true;
  }
  if (f.contact) {
    for (const auto& e : {f.contact->email_primary, f.contact->email}) {
      if (!e || email_key(*e).empty()) continue;
      if (email_key(*e) == email_key(job.email_primary)) return true;
      if (job.email_secondary && email_key(*e) == email_key(*job.email_secondary)) return true;
    }
  }
  return job_names.empty() && wedding::placeholders::is_placeholder_email(job.email_primary);
}

Resolution Pass::resolve(const FolderReading& f) {
  refresh();
  // Same path text.
  if (auto it = by_path_.find(f.path); it != by_path_.end()) return {Outcome::existing, it->second, {}};
  // Same folder through another form of its path.
  const std::string own = canonical(f.path);
  build_canonical_index();
  if (auto it = by_canonical_.find(own); it != by_canonical_.end()) return {Outcome::existing, it->second, {}};
  // Renamed in place: the old path is gone (not merely unreadable) and sat in this
  // folder's own parent.
  const auto own_parent = parent_canonical(f.path);
  std::optional<std::size_t> renamed;
  int renamed_count = 0;
  if (own_parent) {
    if (auto it = by_date_.find(f.chosen_date); it != by_date_.end()) {
      std::set<std::size_t> seen;
      for (std::size_t i : it->second) {
        const KnownFolder& r = rows_[i];
        if (!seen.insert(i).second || r.job_date != f.chosen_date) continue;
        if (canonical(r.path) == own) continue;
        if (presence(r.path) != platform::fs::Presence::absent) continue;
        auto parent = parent_canonical(r.path);
        if (!parent || presence(*parent) != platform::fs::Presence::present || *parent != *own_parent) continue;
        renamed = i;
        ++renamed_count;
      }
    }
  }
  if (renamed_count == 1) return {Outcome::renamed, *renamed, {}};
  // A job entered by hand without a folder: the only one of the date, and plainly the
  // same customer.
  const FolderlessJob* only = nullptr;
  int same_date = 0;
  for (const auto& [id, job] : folderless_) {
    if (job.date == f.chosen_date) {
      only = &job;
      ++same_date;
    }
  }
  if (same_date == 1 && folderless_matches(*only, f)) return {Outcome::folderless, 0, only->id};
  return {};
}

bool Pass::read_folder(const std::string& raw_path, const std::string& name, FolderReading& out) {
  out.path = support::valid_utf8(raw_path);
  out.name = name;
  out.contact = read_contact_file(raw_path);
  bool impossible = false;
  OptText fallback;
  if (wedding_) {
    out.reading = parse_folder_name(name);
    if (out.reading) {
      impossible = !out.reading->date;
      out.name_date = out.reading->date;
    } else {
      out.name_date = date_from_folder_hint(name);
      if (!out.name_date) fallback = folder_modified_date(raw_path);
    }
  } else {
    out.reading = parse_folder_name_plain(raw_path, name);
    if (auto prefix = parse_leading_date(name)) {
      impossible = !prefix->date;
      out.name_date = prefix->date;
    } else {
      out.name_date = date_from_folder_hint(std::string(turkish::trim_unicode_space(name)));
      if (!out.name_date && out.reading) fallback = out.reading->date;
    }
  }

  OptText chosen;
  if (out.contact && out.contact->date) {
    chosen = out.contact->date;
  } else if (impossible) {
    support::log_line("Keşif: klasör adındaki tarih geçersiz, atlandı: {}", out.path);
    return false;
  } else {
    chosen = out.name_date ? out.name_date : fallback;
  }
  if (!chosen || chosen->empty()) return false;
  out.chosen_date = *chosen;
  return true;
}

wedding::CreateWeddingInput Pass::creation_input(const FolderReading& f) const {
  const ContactFile none;
  const ContactFile& c = f.contact ? *f.contact : none;
  const OptText title = f.reading ? OptText(f.reading->title) : std::nullopt;
  const OptText reading_bride = f.reading ? f.reading->bride : std::nullopt;
  const OptText reading_groom = f.reading ? f.reading->groom : std::nullopt;

  wedding::CreateWeddingInput in;
  in.date = f.chosen_date;
  in.time = c.time;
  in.venue = *first_of(c.project, c.location, c.venue, title, OptText(f.name));
  if (wedding_) {
    in.bride_name = first_of(c.client, c.bride_name, c.bride, reading_bride);
    in.groom_name = first_of(c.groom_name, c.groom, reading_groom);
  } else {
    in.bride_name = c.client;
  }
  in.email_primary = first_of(c.email_primary, c.email).value_or(std::string(wedding::placeholders::kEmail));
  in.phone_primary = first_of(c.phone_primary, c.phone).value_or(std::string(wedding::placeholders::kPhone));
  in.folder_path = f.path;
  in.folder_label = kDiscoveredFolderLabel;
  return in;
}

// Each job in its own savepoint of one transaction: a failing one ends the pass with its
// error, and the jobs made before it in the batch stay.
void Pass::flush_creations() {
  if (pending_.empty()) return;
  std::vector<wedding::CreateWeddingInput> batch;
  batch.swap(pending_);
  pending_canonical_.clear();
  std::vector<std::string> made;
  std::optional<support::Error> failure;
  {
    auto guard = db_.lock();
    db::Transaction tx(guard.conn());
    for (const auto& in : batch) {
      try {
        made.push_back(wedding::repository::create_wedding(guard.conn(), in, true).id);
        // The values the job was made with are the import's own: a later import of the
        // folder may change them, until the studio edits one.
        JobValues record;
        record[JobField::date] = in.date;
        record[JobField::time] = in.time;
        record[JobField::venue] = in.venue;
        record[JobField::bride_name] = in.bride_name;
        record[JobField::groom_name] = in.groom_name;
        write_imported_values(guard.conn(), made.back(), record);
      } catch (const support::Error& e) {
        failure = e;
        break;
      }
    }
    tx.commit();
  }
  if (!made.empty()) db::folder_scope_changed();
  for (auto& id : made) {
    result_.discovered_ids.push_back(std::move(id));
    ++result_.discovered;
  }
  if (failure) throw *failure;
}

// Writes the folder row and the job's values of a known job in one transaction and queues the
// job's rescan. False when the row or job it resolved to is gone (its write by id changed
// nothing): nothing is written then.
bool Pass::link_known(const FolderReading& f, const Resolution& r) {
  const ContactFile none;
  const ContactFile& c = f.contact ? *f.contact : none;
  const std::string job_id = r.kind == Outcome::folderless ? r.job_id : rows_[r.row].wedding_id;
  const bool same_path = r.kind == Outcome::existing && rows_[r.row].path == f.path;

  OptText date, venue, bride, groom;
  if (!(same_path && !f.reading && !f.contact)) {
    date = first_of(c.date, f.name_date);
    venue = non_blank(first_of(c.project, c.location, c.venue, f.reading ? OptText(f.reading->title) : std::nullopt));
    bride = first_of(c.client, c.bride_name, c.bride, f.reading ? f.reading->bride : std::nullopt);
    groom = first_of(c.groom_name, c.groom, f.reading ? f.reading->groom : std::nullopt);
  }
  const bool update_job = date || venue || bride || groom;
  const bool accessible = same_path ? true : wedding::repository::folder_accessible(f.path);

  bool folder_written = false;
  bool job_written = false;
  JobValues written;  // the values this link writes (absent: the column stays)
  {
    auto guard = db_.lock();
    auto& conn = guard.conn();
    // Everything is read before anything is written (the mutex keeps other writers out):
    // a folder read again as it was opens no transaction.
    if (same_path) {
      auto n = conn.query_row("SELECT COUNT(*) FROM wedding_folders WHERE id = ?1",
                              [](db::Statement& s) { return s.int64(0); }, rows_[r.row].id);
      if (n == 0) return false;
    } else if (r.kind == Outcome::folderless) {
      auto jobs = conn.query_row("SELECT COUNT(*) FROM weddings WHERE id = ?1",
                                 [](db::Statement& s) { return s.int64(0); }, job_id);
      auto folders = conn.query_row("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = ?1",
                                    [](db::Statement& s) { return s.int64(0); }, job_id);
      if (jobs == 0 || folders != 0) return false;
    }
    bool job_changed = false;
    bool record_changed = false;
    JobValues record;  // what the import wrote, as it stands after this link
    if (update_job) {
      JobValues given;
      given[JobField::date] = date;
      given[JobField::time] = c.time;
      given[JobField::venue] = venue;
      given[JobField::bride_name] = bride;
      given[JobField::groom_name] = groom;
      // Only values that differ are written: a folder read again as it was read before
      // changes no row (and no updated_at). A value the studio typed (not empty, and not
      // what the import last wrote there) is never written over.
      auto st = conn.prepare(
          "SELECT date, time, venue, bride_name, groom_name, import_values FROM weddings WHERE id = ?1");
      st.bind(1, job_id);
      if (!st.step()) return false;
      const JobValues last = parse_imported_values(st.opt_text(5));
      record = last;
      for (std::size_t i = 0; i < kJobFieldCount; ++i) {
        const OptText& value = given.values[i];
        if (!value) continue;
        const OptText current = st.opt_text(static_cast<int>(i));
        if (!import_owns(current, last.values[i])) continue;
        if (current != value) {
          written.values[i] = value;
          job_changed = true;
        }
        record.values[i] = value;
      }
      record_changed = record != last;
    }
    if (!same_path || job_changed || record_changed) {
      db::Transaction tx(conn);
      if (r.kind == Outcome::folderless) {
        wedding::repository::add_folder(conn, job_id, f.path, f.name, accessible);
        folder_written = true;
      } else if (!same_path) {
        auto n = conn.execute("UPDATE wedding_folders SET path = ?2, accessible = ?3, label = ?4 WHERE id = ?1",
                              rows_[r.row].id, f.path, accessible ? 1 : 0, f.name);
        if (n == 0) return false;
        folder_written = true;
      }
      if (job_changed) {
        auto n = conn.execute(
            "UPDATE weddings SET date = COALESCE(?2, date), time = COALESCE(?3, time), "
            "venue = COALESCE(?4, venue), bride_name = COALESCE(?5, bride_name), "
            "groom_name = COALESCE(?6, groom_name), import_values = ?7, updated_at = ?8 WHERE id = ?1",
            job_id, written[JobField::date], written[JobField::time], written[JobField::venue],
            written[JobField::bride_name], written[JobField::groom_name], render_imported_values(record),
            db::now_iso());
        if (n == 0) return false;
        job_written = true;
      } else if (record_changed) {
        // The job already holds the folder's values: only the record of them is new.
        write_imported_values(conn, job_id, record);
      }
      tx.commit();
    }
  }
  if (folder_written) db::folder_scope_changed();

  // The pass's picture follows what was written.
  if (r.kind == Outcome::folderless) {
    folderless_.erase(job_id);
  } else if (!same_path) {
    KnownFolder& row = rows_[r.row];
    if (auto it = by_path_.find(row.path); it != by_path_.end() && it->second == r.row) by_path_.erase(it);
    row.path = f.path;
    by_path_.emplace(row.path, r.row);
    if (r.row < canonical_indexed_) by_canonical_.emplace(canonical(row.path), r.row);
  }
  if (const OptText& new_date = written[JobField::date]) {
    for (std::size_t i : by_job_[job_id]) {
      if (rows_[i].job_date != *new_date) {
        rows_[i].job_date = *new_date;
        by_date_[*new_date].push_back(i);
      }
    }
  }

  // A job already waiting is scanned after this link too.
  // A job whose rescan is running counts as rescanned: what it reads is what this link
  // left, since the link wrote nothing.
  const bool rescanned =
      rescanned_.count(job_id) || std::find(scanning_.begin(), scanning_.end(), job_id) != scanning_.end();
  if (!queued_.count(job_id) && (folder_written || job_written || !rescanned)) {
    queued_.insert(job_id);
    to_scan_.push_back(job_id);
    if (to_scan_.size() >= kScanGroup) scan_queued();
  }
  ++result_.updated;
  return true;
}

void Pass::scan_queued() {
  collect_scans();
  if (to_scan_.empty()) return;
  scanning_.swap(to_scan_);
  queued_.clear();
  auto rescan = [this] {
    try {
      scanned_ = scan_weddings(db_, scanning_);
    } catch (const std::exception&) {
      scanned_.clear();  // no result for any of them, as for a failed rescan
    }
  };
  try {
    scan_thread_ = std::thread(rescan);
  } catch (const std::system_error&) {
    rescan();  // no thread to be had: rescanned here, before the pass goes on
  }
}

void Pass::collect_scans() {
  if (scan_thread_.joinable()) scan_thread_.join();
  for (std::size_t i = 0; i < scanning_.size(); ++i) {
    if (i < scanned_.size() && scanned_[i]) {
      rescanned_[scanning_[i]] = scanned_[i]->files_found;
    } else {
      rescanned_.erase(scanning_[i]);
    }
  }
  scanning_.clear();
  scanned_.clear();
}

void Pass::finish_scans() {
  scan_queued();
  collect_scans();
}

void Pass::process_project_folder(const std::string& raw_path, const std::string& name) {
  FolderReading f;
  if (!read_folder(raw_path, name, f)) {
    ++result_.skipped;
    return;
  }
  Resolution r = resolve(f);
  // The same folder through another path of the same batch: write the batch, then look
  // again.
  if (r.kind == Outcome::none && pending_canonical_.count(canonical(f.path))) {
    flush_creations();
    r = resolve(f);
  }
  if (r.kind != Outcome::none) {
    bool linked = false;
    try {
      linked = link_known(f, r);
    } catch (const std::exception&) {
      // The pass ends with this error; the jobs found before it are still written.
      try {
        flush_creations();
      } catch (const std::exception&) {
      }
      throw;
    }
    if (linked) return;
  }
  pending_.push_back(creation_input(f));
  pending_canonical_.insert(canonical(f.path));
  if (pending_.size() >= kCreateBatch) flush_creations();
}

std::uint64_t Pass::discover_in_directory(const std::string& folder, bool is_root,
                                          std::set<std::pair<dev_t, ino_t>>& entered) {
  if (!wedding_ && is_root && count_importable_children(folder) == 0) {
    std::string name = folder_entry_name(folder);
    if (name.empty()) name = support::valid_utf8(folder);
    if (looks_like_import_folder(folder, name, false)) {
      process_project_folder(folder, name);
      flush_creations();
      return 1;
    }
  }
  // A year folder that leads back to a folder already entered (a link loop) is not
  // entered again.
  if (auto id = dl::identity(folder)) {
    if (!entered.insert({id->device, id->inode}).second) return 0;
  }
  auto entries = dl::list(folder);
  if (!entries) return 0;
  // In name order, not the file system's (hash order on ext4): jobs are made in the
  // archive's own order, and the jobs a pass rescans write their rows in the order of
  // their paths, so that the path index grows at its end rather than at random pages.
  std::sort(entries->begin(), entries->end(), [](const dl::Entry& a, const dl::Entry& b) { return a.name < b.name; });
  std::uint64_t count = 0;
  for (const auto& e : *entries) {
    if (e.kind != dl::EntryKind::directory) continue;
    ++count;
    const std::string path = join_path(folder, e.name);
    const std::string name = support::valid_utf8(e.name);
    if (is_year_folder_name(name)) {
      count += discover_in_directory(path, false, entered);
    } else if (looks_like_import_folder(path, name, wedding_)) {
      process_project_folder(path, name);
    } else {
      ++result_.skipped;
    }
  }
  flush_creations();
  return count;
}

}  // namespace

nlohmann::ordered_json to_json(const AutoImportResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["discovered"] = r.discovered;
  o["updated"] = r.updated;
  o["skipped"] = r.skipped;
  o["folders_scanned"] = r.folders_scanned;
  o["discovered_ids"] = r.discovered_ids;
  return o;
}

nlohmann::ordered_json to_json(const BulkScanResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["discovered"] = r.discovered;
  o["scanned"] = r.scanned;
  o["total_files"] = r.total_files;
  o["discovered_ids"] = r.discovered_ids;
  return o;
}

bool is_year_folder_name(const std::string& name) {
  if (name.size() != 4) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool has_media_files(const std::string& folder) {
  auto entries = dl::list(folder, kMediaEntryLimit);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.kind == dl::EntryKind::regular && is_media_name(e.name)) return true;
  }
  return false;
}

bool has_media_files_at_depth(const std::string& folder, int depth) {
  if (has_media_files(folder)) return true;
  if (depth >= 2) return false;
  auto entries = dl::list(folder, kSubfolderLimit);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.kind != dl::EntryKind::directory || is_ignored_folder_name(support::valid_utf8(e.name))) continue;
    if (has_media_files_at_depth(join_path(folder, e.name), depth + 1)) return true;
  }
  return false;
}

bool looks_like_import_folder(const std::string& folder, const std::string& name, bool wedding_grammar) {
  if (is_ignored_folder_name(name)) return false;
  if (parse_folder_name(name)) return true;
  if (wedding_grammar) {
    const std::string lower = turkish::unicode_lowercase(name);
    for (const auto& month : turkish::kMonthNames) {
      if (lower.find(month.form) != std::string::npos) return true;
    }
    if (read_contact_file(folder)) return true;
    return has_media_files(folder);
  }
  if (parse_yyyy_mm_dd_prefix(name)) return true;
  if (read_contact_file(folder)) return true;
  return has_media_files_at_depth(folder, 0);
}

std::uint64_t count_importable_children(const std::string& folder) {
  auto entries = dl::list(folder);
  if (!entries) return 0;
  std::uint64_t n = 0;
  for (const auto& e : *entries) {
    if (e.kind != dl::EntryKind::directory) continue;
    const std::string name = support::valid_utf8(e.name);
    if (is_year_folder_name(name)) continue;
    if (looks_like_import_folder(join_path(folder, e.name), name, false)) ++n;
  }
  return n;
}

AutoImportResult auto_discover_weddings(db::DbMutex& db) {
  RescannedJobs rescanned;
  return auto_discover_weddings(db, rescanned);
}

AutoImportResult auto_discover_weddings(db::DbMutex& db, RescannedJobs& rescanned) {
  std::lock_guard<std::mutex> pass_lock(discovery_lock());
  std::vector<WatchedRoot> roots;
  bool wedding = true;
  {
    auto guard = db.lock();
    wedding = stored_preset(guard.conn()) == "wedding";
    roots = list_watched_roots(guard.conn());
  }
  AutoImportResult result;
  Pass pass(db, wedding, result, rescanned);
  try {
    for (const auto& root : roots) {
      if (!platform::fs::stat_path(root.path)) continue;
      std::set<std::pair<dev_t, ino_t>> entered;
      result.folders_scanned += pass.discover_in_directory(root.path, true, entered);
    }
  } catch (const std::exception&) {
    // A pass that ends with an error still rescans the jobs it linked before it.
    try {
      pass.finish_scans();
    } catch (const std::exception&) {
    }
    throw;
  }
  pass.finish_scans();
  return result;
}

BulkScanResult bulk_scan(db::DbMutex& db) {
  RescannedJobs rescanned;
  AutoImportResult pass = auto_discover_weddings(db, rescanned);
  const std::vector<std::string> ids = all_wedding_ids(db);
  BulkScanResult out;
  out.discovered = pass.discovered + pass.updated;
  out.discovered_ids = std::move(pass.discovered_ids);
  out.scanned = ids.size();
  std::vector<std::string> rest;
  for (const auto& id : ids) {
    // A job the pass has just rescanned is not walked again.
    if (auto it = rescanned.find(id); it != rescanned.end()) {
      out.total_files += it->second;
    } else {
      rest.push_back(id);
    }
  }
  for (const auto& r : scan_weddings(db, rest)) {
    if (r) out.total_files += r->files_found;
  }
  return out;
}

}  // namespace vellano::scanner::auto_import
