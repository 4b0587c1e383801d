/*
 * Builds the ZIP packages of deliveries, names and records the packages of galleries, and clears
 * old files from the folder they share. A build holds a claim on its target path, writes a ".part"
 * beside it and renames that into place, so the final name does not show a half-written archive.
 * The sweeps ask the same set of claims before they remove a ".part", except when a job's own
 * files are being removed. Gallery files carry expiry, job and link digest in their names, so they
 * can be judged without a table of their own. At start-up leftovers go first, then missing
 * packages are built, and the general sweep comes last.
 */
#include "delivery/packaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "branding/paths.h"
#include "db/time.h"
#include "delivery/creation.h"
#include "delivery/records.h"
#include "delivery/tokens.h"
#include "platform/fs.h"
#include "scanner/file_index.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/crash_point.h"
#include "support/error.h"
#include "support/log.h"
#include "support/stop.h"
#include "support/unique_fd.h"
#include "support/uuid.h"
#include "support/zip_writer.h"
#include "turkish/text.h"
#include "support/utf8.h"

namespace vellano::delivery {

namespace {

// 50 MiB (50 * 1024 * 1024). A file of exactly this size is stored, not deflated.
constexpr std::uint64_t kDeflateLimit = 52428800;

#ifdef VELLANO_TEST_BUILD
// Guards the override below. A static inside a function is made on first use, so the order in
// which source files are initialised does not matter.
std::mutex& free_space_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::uint64_t>& free_space_override() {
  static std::optional<std::uint64_t> v;
  return v;
}
#endif

// Full Unicode case folding, independent of the locale. It serves only to compare names: "IMG.JPG"
// and "img.jpg" fold alike and would overwrite each other when unpacked on a file system that
// ignores case.
std::string fold(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
  return out;
}

// "/", "\" and control characters (C0, DEL and C1) become "_"; bytes that are not UTF-8
// are kept as they are (names were made valid UTF-8 when they were indexed).
std::string clean_entry_name(const std::string& name) {
  std::string out;
  support::for_each_code_point(name, [&](std::int32_t c, std::string_view piece) {
    if (c == '/' || c == '\\' || (c >= 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f)) {
      out.push_back('_');
    } else {
      out.append(piece);
    }
  });
  return out;
}

// Guards the set of claimed paths. The set lives in memory, so claims bind this process only and
// are gone after a restart.
std::mutex& builds_mu() {
  static std::mutex mu;
  return mu;
}
// Target paths of the packages being built, compared as plain text: whoever takes or asks for a
// claim must spell the path the same way, without the ".part".
std::unordered_set<std::string>& builds() {
  static std::unordered_set<std::string> paths;
  return paths;
}

// The build itself, on whatever thread calls it, under the package's claim.
void run_zip_build(db::DbMutex& db, const std::string& id, const std::vector<FileIndexEntry>& files,
                   const BuildClaim& claim, std::stop_token stop) {
  const std::string& path = claim.path();
  support::log_line("Arka plan ZIP başladı ({}, {} dosya)…", id, files.size());
  try {
    const std::uint64_t size = create_zip(files, path, std::move(stop));
    // The finished package is already in place here, so a failure to record its size is only
    // logged. Letting it reach the outer handler would mark a good delivery failed.
    try {
      auto g = db.lock();
      g->execute("UPDATE deliveries SET zip_size = ?1, error_msg = NULL WHERE id = ?2",
                 static_cast<std::int64_t>(size), id);
    } catch (const std::exception& e) {
      support::log_line("Teslimat boyutu yazılamadı ({}): {}", id, e.what());
    }
    support::log_line("Arka plan ZIP tamam: {} ({} bayt)", id, size);
  } catch (const ZipBuildStopped&) {
    // The delivery is as sound as after a crash: the next start builds its package.
    support::log_line("Arka plan ZIP kapanışta yarıda kaldı ({}); açılışta yeniden oluşturulacak", id);
  } catch (const std::exception& e) {
    support::log_line("Arka plan ZIP hata ({}): {}", id, e.what());
    mark_failed(db, id, fmt::format("ZIP oluşturulamadı: {}", e.what()));
  }
}

// A rename is sure to survive a power cut only once its folder has been synced. This is best
// effort: a folder that cannot be opened or synced is passed over in silence.
void fsync_dir(const std::filesystem::path& dir) {
  const support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

void spawn_build(const state::AppState& state, const std::string& delivery_id, std::vector<FileIndexEntry> files,
                 BuildClaim claim) {
  // The task captures this handle and not a reference to `state`, which may be gone by the time
  // the task runs.
  db::SharedDb db = state.db;
  // Without a task runner the package is built on the calling thread, and the function returns
  // when the build has ended.
  if (!state.tasks) {
    run_zip_build(*db, delivery_id, files, claim, {});
    return;
  }
  try {
    // The task's body is copied into a std::function: the claim goes in by a shared handle.
    auto held = std::make_shared<BuildClaim>(std::move(claim));
    // Shared for the same reason as the claim: copying the task then copies a pointer and not the
    // whole file list.
    auto listed = std::make_shared<const std::vector<FileIndexEntry>>(std::move(files));
    state.tasks->start([db, delivery_id, listed, held](std::stop_token stop) {
      run_zip_build(*db, delivery_id, *listed, *held, std::move(stop));
    });
  } catch (const std::exception& e) {
    // The build never began, so nobody else will report it; the delivery is failed here. The claim
    // is released as the last handle to it goes.
    support::log_line("Arka plan ZIP hata ({}): {}", delivery_id, e.what());
    mark_failed(*db, delivery_id, fmt::format("ZIP oluşturulamadı: {}", e.what()));
  }
}

}  // namespace

// The insert is both the question and the taking, in one step under the lock, so of two callers
// with the same path exactly one gets the claim. The other gets none at once and does not wait.
std::optional<BuildClaim> BuildClaim::try_take(const std::string& zip_path) {
  std::lock_guard<std::mutex> lock(builds_mu());
  if (!builds().insert(zip_path).second) return std::nullopt;
  return std::optional<BuildClaim>(BuildClaim(zip_path));
}

// Tells only how things stand at this moment. Code that means to build must use try_take, since
// another thread may claim the path right after this returns.
bool BuildClaim::held(const std::string& zip_path) {
  std::lock_guard<std::mutex> lock(builds_mu());
  return builds().count(zip_path) > 0;
}

// A moved-from string may still hold text, so it is cleared by hand. Otherwise both objects would
// release the path, and the first to go would free it while the build still runs.
BuildClaim::BuildClaim(BuildClaim&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

// An empty path marks a claim that was moved away; only the present holder gives the path back.
BuildClaim::~BuildClaim() {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(builds_mu());
  builds().erase(path_);
}

std::filesystem::path deliveries_dir() { return branding::resolve_app_data_dir() / "deliveries"; }

// cleanup_deliveries_folder gets the id back by cutting ".zip" off this name, so the two must
// change together.
std::filesystem::path zip_path_for(const std::string& delivery_id) {
  return deliveries_dir() / fmt::format("{}.zip", delivery_id);
}

// Deflate is worth its time only on text; photos and video are compressed already. "notes.TXT" of
// 10 KB is deflated, while "photo.jpg", "README" (no dot) and a 60 MiB "data.csv" are stored.
bool deflate_entry(std::string_view filename, std::uint64_t size) {
  if (size >= kDeflateLimit) return false;
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = support::ascii_lower(filename.substr(dot + 1));
  static const std::set<std::string> kText = {"md", "txt", "xml", "htm", "csv", "svg", "json", "html"};
  return kText.count(ext) > 0;
}

// Gives one name per file in the same order, as create_zip pairs names and files by index. Names
// are compared folded but written as they are: "a.jpg", "A.jpg", "a.jpg" become "a.jpg", "A
// (2).jpg", "a (3).jpg", because "a (2).jpg" folds to a name already used.
std::vector<std::string> entry_names(const std::vector<FileIndexEntry>& files) {
  std::vector<std::string> out;
  std::unordered_set<std::string> used;
  for (const auto& f : files) {
    // A file without a name is called "dosya", and the second such file becomes "dosya (2)".
    const std::string base = clean_entry_name(f.filename.empty() ? std::string("dosya") : f.filename);
    std::string name = base;
    if (!used.insert(fold(name)).second) {
      // The extension stays last; a leading dot (".profile") is no extension.
      const auto dot = base.rfind('.');
      const bool has_ext = dot != std::string::npos && dot > 0;
      const std::string stem = has_ext ? base.substr(0, dot) : base;
      const std::string ext = has_ext ? base.substr(dot) : std::string();
      // Each round tries a name not tried before for this file, and `used` is finite, so the loop
      // ends.
      for (int k = 2;; ++k) {
        name = fmt::format("{} ({}){}", stem, k, ext);
        if (used.insert(fold(name)).second) break;
      }
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Packs the files in the given order and returns the size of the finished archive. Any file that
// cannot be read fails the whole package, so a customer does not get one with a photo quietly left
// out. The caller should hold the claim on `path`, since two builds would write the same ".part".
std::uint64_t create_zip(const std::vector<FileIndexEntry>& files, const std::string& path, std::stop_token stop) {
  // Kept in the same folder as the target: a rename within one file system replaces the name in a
  // single step, which it cannot do across two.
  const std::string part = path + ".part";
  try {
    auto writer = support::zip::ZipWriter::to_file(part, stop);
    const std::vector<std::string> names = entry_names(files);
    const std::size_t total = files.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (stop.stop_requested()) throw ZipBuildStopped();
      // Looked up now and not taken from the index, because the size that decides the method may
      // have changed since the file was indexed.
      const auto meta = platform::fs::stat_path(f.full_path);
      if (!meta) throw support::Error(fmt::format("Dosya bilgisi okunamadı: {}", f.full_path));
      const auto method = deflate_entry(f.filename, meta->size) ? support::zip::Method::deflate
                                                                : support::zip::Method::store;
      writer.add_file(names[i], f.full_path, method);
      ++count;
      // Logs the first file, each 25th and the last: for 60 files the lines come at 1, 25, 50 and
      // 60.
      if (count % 25 == 0 || count == 1 || count == total) {
        support::log_line("ZIP ilerleme: {}/{} dosya paketlendi", count, total);
      }
    }
    writer.finish();
    std::error_code ec;
    support::crash_point("package: rename");
    // Runs only after finish(), so the archive is complete when it takes the final name. An older
    // package at that path is replaced.
    std::filesystem::rename(part, path, ec);
    if (ec) throw support::Error(fmt::format("ZIP dosyası yerine konamadı: {} ({})", path, ec.message()));
    support::crash_point("package: fsync folder");
    fsync_dir(std::filesystem::path(path).parent_path());
    const auto meta = platform::fs::stat_path(path);
    if (!meta) throw support::Error(fmt::format("ZIP dosyası okunamadı: {}", path));
    return meta->size;
  } catch (...) {
    // A build the stop cut short leaves its ".part", as a crash would.
    std::error_code ec;
    // During a stop any error counts as the stop, whatever its type, and so does not fail the
    // delivery. If a file already stands at `path`, the original error is passed on instead and
    // the ".part" is removed.
    if (stop.stop_requested() && !std::filesystem::exists(path, ec)) throw ZipBuildStopped();
    std::filesystem::remove(part, ec);
    throw;
  }
}

// Makes a download name that common file systems accept and that ends in ".zip". "2024/06:
// Album.zip" gives "2024_06_ Album.zip".
std::string sanitize_zip_filename(std::string_view raw) {
  std::string_view s = turkish::trim_unicode_space(raw);
  auto strip_all = [&](std::string_view suffix) {
    while (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
  };
  // Repeated endings go too: "album.zip.zip" is cut to "album" before one ".zip" is added back.
  strip_all(".zip");
  strip_all(".ZIP");
  std::string out;
  support::for_each_code_point(s, [&](std::int32_t c, std::string_view piece) {
    // The separators and signs that Windows forbids in file names, and the control characters C0,
    // DEL and C1. Other letters, Turkish ones included, stay as they are.
    const bool bad = c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                     c == '>' || c == '|' || (c >= 0 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f);
    if (bad) {
      out.push_back('_');
    } else {
      out.append(piece);
    }
  });
  auto trim_char = [&](char ch) {
    const auto b = out.find_first_not_of(ch);
    // Text made only of `ch` has no first other character, so it is emptied here; past this point
    // the last such character is sure to exist and the length below is valid.
    if (b == std::string::npos) {
      out.clear();
      return;
    }
    out = out.substr(b, out.find_last_not_of(ch) - b + 1);
  };
  trim_char('.');
  trim_char('_');
  if (out.empty()) out = kZipFallbackName;
  return out + ".zip";
}

// Goes from the most telling name to the least: date with the couple's names, date with venue, a
// folder's name, a folder's label, then the fixed fallback. A database error in one stage only
// moves on to the next, so a download always has a name to go by.
std::string download_filename_for_wedding(db::Connection& conn, const std::string& wedding_id) {
  try {
    auto st = conn.prepare("SELECT date, venue, bride_name, groom_name FROM weddings WHERE id = ?1");
    st.bind(1, wedding_id);
    if (st.step()) {
      const std::string date = st.opt_text(0).value_or("");
      const std::string venue = st.opt_text(1).value_or("");
      const auto bride = st.opt_text(2);
      const auto groom = st.opt_text(3);
      std::string names;
      if (bride && groom) {
        names = *bride + "_" + *groom;
      } else if (bride) {
        names = *bride;
      } else if (groom) {
        names = *groom;
      }
      // The date may be missing: "_" plus the names then starts with an underscore, which the
      // sanitiser trims away.
      if (!names.empty()) return sanitize_zip_filename(date + "_" + names);
      if (!date.empty() && !venue.empty()) return sanitize_zip_filename(date + "_" + venue);
    }
  } catch (const std::exception&) {
    // An unreadable job row falls back to its folders.
  }
  try {
    // The folder scanned most recently is tried first and folders never scanned come last; rowid
    // settles ties so the name does not vary between calls.
    auto st = conn.prepare(
        "SELECT path, label FROM wedding_folders WHERE wedding_id = ?1 ORDER BY last_scan DESC NULLS LAST, rowid");
    st.bind(1, wedding_id);
    while (st.step()) {
      try {
        const std::string path = st.text(0);
        const auto label = st.opt_text(1);
        std::string_view p = path;
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        const auto slash = p.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
        const std::string last_s(last);
        // Counts bytes, not characters. A shorter name such as "Album" gives way to the label, and
        // so does a name that is not valid UTF-8, which Linux allows in a path. The path "/"
        // leaves an empty last part and is passed over in the same way.
        if (last_s.size() >= 10 && support::is_valid_utf8(last_s)) {
          return sanitize_zip_filename(last_s);
        }
        // The label "Otomatik keşif" (automatic discovery) tells how a folder was found and not
        // whose it is, so it is no use as a file name.
        if (label && !label->empty() && *label != "Otomatik keşif") return sanitize_zip_filename(*label);
      } catch (const std::exception&) {
        // An unreadable folder row is skipped.
      }
    }
  } catch (const std::exception&) {
  }
  return sanitize_zip_filename(kZipFallbackName);
}

// Returns the picked files in the listing's order. Ids that are no longer listed are dropped
// without an error and repeated ids count once, unlike files_of_selection, which refuses a list it
// cannot fill.
std::vector<FileIndexEntry> collect_gallery_files(const state::AppStateSlot& slot, const std::string& wedding_id,
                                                  const std::vector<std::string>& selected_ids) {
  std::optional<state::AppState> state = slot ? state::state_from_slot(slot) : std::nullopt;
  if (!state) throw support::Error("Sistem hazır değil");
  const auto listed = scanner::get_files_for_wedding(*state->db, wedding_id);
  const std::unordered_set<std::string> wanted(selected_ids.begin(), selected_ids.end());
  std::vector<FileIndexEntry> out;
  for (const auto& f : listed) {
    if (wanted.count(f.id)) out.push_back(f);
  }
  return out;
}

// The claim is taken before the task is started, so a second call for the same package sees it at
// once, even while the first task still waits to run. It then travels with the task and ends with
// it.
void spawn_lazy_zip_build(state::AppState state, const std::string& delivery_id, std::vector<FileIndexEntry> files,
                          const std::string& zip_path) {
  auto claim = BuildClaim::try_take(zip_path);
  if (!claim) {
    support::log_line("Teslimat {}: paket zaten hazırlanıyor, ikinci derleme başlatılmadı", delivery_id);
    return;
  }
  spawn_build(state, delivery_id, std::move(files), std::move(*claim));
}

// Rebuilds the exact file list of a delivery already sent, so it is strict: a list that cannot be
// parsed, an empty one or an id no longer listed throws, and no smaller package is made in its
// place.
std::vector<FileIndexEntry> files_of_selection(db::DbMutex& db, const delivery::Delivery& d) {
  std::vector<std::string> ids;
  try {
    const auto j = nlohmann::json::parse(d.selected_file_ids.value_or(""));
    for (const auto& v : j) ids.push_back(v.get<std::string>());
  } catch (const std::exception&) {
    throw support::Error("Teslimatın dosya listesi okunamadı.");
  }
  if (ids.empty()) throw support::Error("Teslimatın dosya listesi okunamadı.");
  const auto listed = scanner::get_files_for_wedding(db, d.wedding_id);
  std::unordered_map<std::string, const FileIndexEntry*> by_id;
  // The map points into `listed`, which must stay alive and unchanged until the copies below are
  // made.
  for (const auto& f : listed) by_id.emplace(f.id, &f);
  std::vector<FileIndexEntry> out;
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      throw support::Error("Teslimattaki bir dosya artık klasörde listelenmiyor; paket yeniden oluşturulamadı.");
    }
    out.push_back(*it->second);
  }
  // The package keeps the listing's order, whatever order the ids were stored in.
  std::unordered_map<std::string, std::size_t> pos;
  // With a listing of a, b, c and stored ids c, a, the positions are 2 and 0, so the package holds
  // a, then c.
  for (std::size_t i = 0; i < listed.size(); ++i) pos.emplace(listed[i].id, i);
  std::stable_sort(out.begin(), out.end(),
                   [&](const FileIndexEntry& a, const FileIndexEntry& b) { return pos[a.id] < pos[b.id]; });
  return out;
}

namespace {

// The files for a rebuild, or none after failing the delivery.
std::optional<std::vector<FileIndexEntry>> rebuild_files(db::DbMutex& db, const delivery::Delivery& d) {
  try {
    return files_of_selection(db, d);
  } catch (const std::exception& e) {
    support::log_line("Arka plan ZIP hata ({}): {}", d.id, e.what());
    mark_failed(db, d.id, fmt::format("ZIP oluşturulamadı: {}", e.what()));
    return std::nullopt;
  }
}

// True only for a sent delivery that is packed as a ZIP, has a path and whose file is surely
// absent. Any other answer from the probe counts as no reason to build, so a disk that cannot be
// read for the moment does not set off a rebuild.
bool needs_rebuild(const delivery::Delivery& d) {
  if (d.status != "sent" || !d.packaging || (*d.packaging != "zip" && *d.packaging != "lazy_zip")) return false;
  if (!d.zip_path || d.zip_path->empty()) return false;
  return platform::fs::probe(*d.zip_path) == platform::fs::Presence::absent;
}

}  // namespace

// True means the missing package has been dealt with: a build runs, has been started, or could not
// be and the delivery is now failed. False means that nothing needed building, or that the check
// itself failed, which is logged.
bool rebuild_missing_zip(const state::AppState& state, const delivery::Delivery& d) {
  try {
    if (!needs_rebuild(d)) return false;
    auto claim = BuildClaim::try_take(*d.zip_path);
    if (!claim) return true;  // the running build finishes this package
    // Looked at again under the claim: a build may have finished in between.
    if (!needs_rebuild(d)) return false;
    auto files = rebuild_files(*state.db, d);
    if (!files) return true;
    // Old files go before the new package needs their room. The claim is already held, so this
    // sweep leaves the package's own ".part" alone.
    cleanup_deliveries_folder(*state.db, CleanupMode::before_new_zip);
    spawn_build(state, d.id, std::move(*files), std::move(*claim));
    return true;
  } catch (const std::exception& e) {
    support::log_line("Teslimat paketi yeniden oluşturulamadı ({}): {}", d.id, e.what());
    return false;
  }
}

// Removes packages whose delivery is gone or failed, those whose link expired over 30 days ago,
// and ".part" files nobody is writing. The rows are read first under the mutex and the files are
// handled after it is released, so slow disk work does not hold up the database.
std::size_t cleanup_deliveries_folder(db::DbMutex& db, CleanupMode mode) {
  struct Row {
    std::string status;
    std::optional<std::string> expires;
  };
  std::unordered_map<std::string, Row> rows;
  std::unordered_set<std::string> protected_paths;
  try {
    auto g = db.lock();
    auto st = g->prepare("SELECT id, status, link_expires_at, packaging, zip_path FROM deliveries");
    while (st.step()) {
      try {
        const std::string id = st.text(0);
        rows[id] = Row{st.opt_text(1).value_or(""), st.opt_text(2)};
        const auto packaging = st.opt_text(3);
        const auto path = st.opt_text(4);
        // The path of a "direct" delivery is kept from removal even if its name looks like one of
        // the packages here.
        if (packaging && *packaging == "direct" && path) protected_paths.insert(*path);
      } catch (const std::exception&) {
        // A row that cannot be read protects its files: its id is still known.
        if (!st.is_null(0)) {
          try {
            // An empty status and no expiry match none of the rules that remove a finished
            // package, so it stays. Without this entry the file would look like one whose delivery
            // is gone.
            rows[st.text(0)] = Row{"", std::nullopt};
          } catch (const std::exception&) {
          }
        }
      }
    }
  } catch (const std::exception& e) {
    support::log_line("Teslimat klasörü temizlenemedi: {}", e.what());
    // Must stop here: with no rows read, each package in the folder would seem to have no delivery
    // and would be removed.
    return 0;
  }

  const auto now = support::clock::now();
  std::size_t removed = 0;
  std::error_code ec;
  const auto dir = deliveries_dir();
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool part = false;
    std::string id;
    // The ending is 9 characters long, so a longer name leaves at least one character for the id.
    if (name.size() > 9 && name.ends_with(".zip.part")) {
      part = true;
      id = name.substr(0, name.size() - 9);
    } else if (name.size() > 4 && name.ends_with(".zip")) {
      id = name.substr(0, name.size() - 4);
    } else {
      continue;
    }
    // Only names made of a UUID are judged in this loop. Gallery files and whatever else lies in
    // the folder are passed over.
    if (!support::is_uuid_text(id)) continue;
    if (protected_paths.count(it->path().string())) continue;
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;

    auto row = rows.find(id);
    const bool failed = row != rows.end() && row->second.status == "failed";
    bool remove = false;
    if (part) {
      // A ".part" being written belongs to its build, whatever the row says now.
      remove = (mode == CleanupMode::startup || failed) &&
               !BuildClaim::held((it->path().parent_path() / fmt::format("{}.zip", id)).string());
    } else if (row == rows.end() || failed) {
      remove = true;
    } else if (row->second.expires) {
      const auto expiry = db::parse_iso(*row->second.expires);
      // A link that expired 29 days ago keeps its package, so refreshing it needs no rebuild;
      // after 31 days the package goes. An expiry that cannot be parsed keeps the file.
      remove = expiry && now - *expiry > std::chrono::hours(24 * 30);
    }
    if (!remove) continue;
    std::error_code rec;
    if (std::filesystem::remove(it->path(), rec)) {
      // A removal that returns false without an error means the file had already gone, so it is
      // neither counted nor logged.
      ++removed;
    } else if (rec) {
      support::log_line("Eski teslimat dosyası silinemedi: {} ({})", it->path().string(), rec.message());
    }
  }
  removed += cleanup_gallery_packages(db, mode);
  if (removed > 0) support::log_line("Teslimat klasöründen {} eski dosya temizlendi.", removed);
  return removed;
}

namespace {

constexpr std::string_view kGalleryPrefix = "galeri-";
// 64 MiB kept free beyond the package's estimated size.
constexpr std::uint64_t kGallerySpaceMargin = 64ull * 1024 * 1024;

// The parts of a kept gallery file's name: its expiry, its job and its link's digest.
struct GalleryName {
  // Unix seconds, compared directly with the clock by the sweep.
  std::int64_t expiry = 0;
  std::string job;
  std::string link;
  // At most one of these three flags is set; a finished package has none of them.
  bool part = false;
  bool selection = false;
  bool stamps = false;
};

// Takes lowercase digits only, so a name holding "AB12" is not recognised as a gallery file.
bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads what gallery_package_for writes: "galeri-{expiry}-{job}-{link}.sel", or the same with
// "-{pick}.zip" at the end and perhaps ".part" or ".files" after that. The job id holds dashes of
// its own, so the parts of fixed length are cut from the right first. Any mismatch gives none, and
// the sweeps then leave the file alone.
std::optional<GalleryName> parse_gallery_name(std::string_view name) {
  if (!name.starts_with(kGalleryPrefix)) return std::nullopt;
  GalleryName out;
  std::string_view rest = name.substr(kGalleryPrefix.size());
  if (rest.ends_with(".sel")) {
    out.selection = true;
    rest.remove_suffix(4);
  } else if (rest.ends_with(".zip.part")) {
    out.part = true;
    rest.remove_suffix(9);
  } else if (rest.ends_with(".zip.files")) {
    out.stamps = true;
    rest.remove_suffix(10);
  } else if (rest.ends_with(".zip")) {
    rest.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  if (!out.selection) {
    // "-{pick}" ends a package's name.
    if (rest.size() < 17 || rest[rest.size() - 17] != '-' || !is_hex(rest.substr(rest.size() - 16))) return std::nullopt;
    rest.remove_suffix(17);
  }
  // 33 is the dash and the 32 digits of the link's digest, which selections and packages both
  // carry.
  if (rest.size() < 33 || rest[rest.size() - 33] != '-' || !is_hex(rest.substr(rest.size() - 32))) return std::nullopt;
  out.link = std::string(rest.substr(rest.size() - 32));
  rest.remove_suffix(33);
  // The first dash ends the expiry; all that follows is the job id, whose own dashes must stay.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view digits = rest.substr(0, dash);
  // At most 18 digits, so the largest value, 999999999999999999, still fits in 64 bits and stoll
  // cannot overflow.
  if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  out.expiry = std::stoll(std::string(digits));
  out.job = std::string(rest.substr(dash + 1));
  if (!support::is_uuid_text(out.job)) return std::nullopt;
  return out;
}

// Both the content of the ".sel" file and the input of the digest. The newline after each id, the
// last included, keeps "ab", "c" apart from "a", "bc" and lets a reader notice a cut file.
std::string pick_text(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    text += id;
    text += '\n';
  }
  return text;
}

// The order of the ids counts: the same files in another order give another digest and so another
// package. Changing this text or its length gives every pick a new name, and packages already
// built would no longer be found.
std::string pick_digest(const std::string& key, const std::vector<std::string>& ids) {
  return tokens::mac_hex(key, "gallery-pick:" + pick_text(ids)).substr(0, 16);
}

}  // namespace

// Works out the names only and touches no file. The selection's name leaves out the pick, so a
// link has one record of its latest choice, while each pick has a package of its own.
std::optional<GalleryPackage> gallery_package_for(const std::string& key, const std::string& token,
                                                  const std::string& job_id, std::int64_t expiry,
                                                  const std::vector<std::string>& ids) {
  // The job id becomes part of a path, so anything but a UUID is refused. A minus sign would also
  // break the reading of the name, where dashes part the fields.
  if (!support::is_uuid_text(job_id) || expiry < 0) return std::nullopt;
  // Only a keyed digest of the token goes into the name, so listing the folder does not reveal a
  // working link.
  const std::string link = tokens::mac_hex(key, "gallery-link:" + token).substr(0, 32);
  const std::string base = fmt::format("{}{}-{}-{}", kGalleryPrefix, expiry, job_id, link);
  GalleryPackage p;
  p.pick = pick_digest(key, ids);
  p.selection = deliveries_dir() / (base + ".sel");
  p.zip = deliveries_dir() / fmt::format("{}-{}.zip", base, p.pick);
  return p;
}

namespace {

// Writes `text` to a temporary file beside `path` and renames it over `path`; throws
// support::Error with `failure` when that cannot be done.
void replace_file_whole(const std::filesystem::path& path, const std::string& text, const char* failure) {
  // Not looked at: if the folder could not be made, the open below fails and reports it.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The UUID keeps two writers of one record from sharing a temporary file. parse_gallery_name
  // does not know ".tmp", so only the start-up sweep removes what a crash leaves behind.
  const std::string tmp = path.string() + "." + support::new_uuid_v4() + ".tmp";
  {
    const support::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) throw support::Error(failure);
    std::size_t done = 0;
    while (done < text.size()) {
      // write may take fewer bytes than it was given, so the loop goes on from where it stopped; a
      // call broken off by a signal is simply repeated.
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlink(tmp.c_str());
        throw support::Error(failure);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Replaces the record in one step: a reader opens either the whole old text or the whole new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw support::Error(failure);
  }
}

// The whole of a small file; none when it cannot be read or passes `limit`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each piece, so a file that is too large is given up within 64 KiB of the limit
    // and not read to its end. A file of exactly `limit` bytes is accepted.
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

// Size and modification time stand for the content, so a changed photo can be noticed without
// reading it. The time is kept to the nanosecond, which tells apart two writes in the same second
// where the file system records that.
GalleryStamp stamp_from_stat(const FileIndexEntry& file, const struct stat& st) {
  GalleryStamp s;
  s.id = file.id;
  s.path = file.full_path;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

// There is one record per link, so a new choice replaces the earlier one.
void write_gallery_selection(const GalleryPackage& package, const std::vector<std::string>& ids) {
  replace_file_whole(package.selection, pick_text(ids), "Galeri seçimi kaydedilemedi.");
}

// The pick is worked out again from the ids read, with the same function that names packages, so
// it matches the name gallery_package_for gives for this list and key.
std::optional<GallerySelection> read_gallery_selection(const std::string& key, const GalleryPackage& package) {
  const auto text = read_small_file(package.selection, 16u * 1024 * 1024);
  if (!text) return std::nullopt;
  GallerySelection out;
  std::size_t start = 0;
  while (start < text->size()) {
    const auto nl = text->find('\n', start);
    // Each id ends in a newline, so text without a last one was cut short and the whole record is
    // refused.
    if (nl == std::string::npos) return std::nullopt;
    out.ids.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  if (out.ids.empty()) return std::nullopt;
  out.pick = pick_digest(key, out.ids);
  return out;
}

// Asks the open file and not its path, so the stamp describes the very bytes being read even if
// the path is replaced meanwhile.
std::optional<GalleryStamp> gallery_stamp_of_fd(const FileIndexEntry& file, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_from_stat(file, st);
}

// Keeps the order of `files`. One file that cannot be examined makes the whole answer none, as a
// partial list would not describe a package.
std::optional<std::vector<GalleryStamp>> current_gallery_stamps(const std::vector<FileIndexEntry>& files) {
  std::vector<GalleryStamp> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    // Followed like the build's open, so a listed link is stamped by the file it names.
    struct stat st {};
    if (::stat(f.full_path.c_str(), &st) != 0) return std::nullopt;
    out.push_back(stamp_from_stat(f, st));
  }
  return out;
}

std::filesystem::path gallery_stamps_path(const GalleryPackage& package) {
  return package.zip.string() + ".files";
}

// Each file is a row of id, path, size and time, told apart by position only, so
// read_gallery_stamps must take them in this same order.
void write_gallery_stamps(const GalleryPackage& package, const GalleryBuild& build) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : build.files) list.push_back({s.id, s.path, s.size, s.mtime_ns});
  const nlohmann::json record = {{"build", build.id}, {"inode", build.inode}, {"files", std::move(list)}};
  replace_file_whole(gallery_stamps_path(package), record.dump(), "Galeri paketi yazılamadı");
}

// A record that is missing, over 64 MiB, not valid JSON, or without one of its fields gives none;
// a caller need not tell these cases apart.
std::optional<GalleryBuild> read_gallery_stamps(const GalleryPackage& package) {
  const auto text = read_small_file(gallery_stamps_path(package), 64u * 1024 * 1024);
  if (!text) return std::nullopt;
  try {
    const auto record = nlohmann::json::parse(*text);
    GalleryBuild out;
    out.id = record.at("build").get<std::string>();
    if (out.id.empty()) return std::nullopt;
    out.inode = record.at("inode").get<std::uint64_t>();
    for (const auto& row : record.at("files")) {
      GalleryStamp s;
      s.id = row.at(0).get<std::string>();
      s.path = row.at(1).get<std::string>();
      s.size = row.at(2).get<std::int64_t>();
      s.mtime_ns = row.at(3).get<std::int64_t>();
      out.files.push_back(std::move(s));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The archive goes first, so a stop between the two steps leaves a record without a package, not a
// package without its record. Files that are already gone are ignored.
void drop_gallery_package(const GalleryPackage& package) {
  ::unlink(package.zip.c_str());
  ::unlink(gallery_stamps_path(package).c_str());
}

// Asks for the files' total, one percent more and the fixed margin: 1000 MiB of photos need 1000 +
// 10 + 64 = 1074 MiB. When the free space cannot be read the answer is yes, and the build itself
// finds out.
bool gallery_package_fits(std::uint64_t total) {
  const auto avail = free_space(deliveries_dir());
  return !avail || *avail >= total + total / 100 + kGallerySpaceMargin;
}

// Leaves the link with only this package and its stamps: archives of earlier picks go with their
// records. The selection stays, and so does a ".part" whose claim is held.
void drop_other_gallery_packages(const GalleryPackage& package) {
  const auto mine = parse_gallery_name(package.zip.filename().string());
  if (!mine) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(package.zip.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = parse_gallery_name(it->path().filename().string());
    if (!name || name->selection || name->link != mine->link || it->path() == package.zip ||
        it->path() == gallery_stamps_path(package))
      continue;
    if (name->part) {
      const std::string s = it->path().string();
      // Cutting the 5 characters of ".part" gives the target path, which is what the claim is kept
      // under.
      if (BuildClaim::held(s.substr(0, s.size() - 5))) continue;
    }
    std::error_code rec;
    std::filesystem::remove(it->path(), rec);
  }
}

// Gallery files get no 30 days of grace: they go once their link has expired or their job no
// longer exists. This holds for packages, stamps and selections alike.
std::size_t cleanup_gallery_packages(db::DbMutex& db, CleanupMode mode) {
  std::unordered_set<std::string> jobs;
  try {
    auto g = db.lock();
    auto st = g->prepare("SELECT id FROM weddings");
    while (st.step()) jobs.insert(st.text(0));
  } catch (const std::exception& e) {
    support::log_line("Galeri paketleri temizlenemedi: {}", e.what());
    // As with deliveries, an unread job list must end the sweep, or each gallery file would seem
    // to belong to no job.
    return 0;
  }
  const std::int64_t now = support::clock::unix_now();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(deliveries_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    // In the other mode a ".tmp" is left alone, since a write going on now may own it.
    if (mode == CleanupMode::startup && file.starts_with(kGalleryPrefix) && file.ends_with(".tmp")) {
      // A pick's record whose write a stop cut short.
      std::error_code rec;
      if (std::filesystem::remove(it->path(), rec)) ++removed;
      continue;
    }
    const auto name = parse_gallery_name(file);
    if (!name) continue;
    const std::string path = it->path().string();
    const bool building = name->part && BuildClaim::held(path.substr(0, path.size() - 5));
    bool remove = name->expiry < now || !jobs.count(name->job);
    // A ".part" under a claim stays even if its link has expired. One without a claim goes when it
    // is expired or its job is gone, and at start-up in any case.
    if (name->part) remove = !building && (remove || mode == CleanupMode::startup);
    if (!remove) continue;
    std::error_code rec;
    if (std::filesystem::remove(it->path(), rec)) {
      ++removed;
    } else if (rec) {
      support::log_line("Eski galeri paketi silinemedi: {} ({})", path, rec.message());
    }
  }
  return removed;
}

// Takes every kind of gallery file the name parser knows, selections and stamps included, whatever
// the expiry.
std::size_t remove_job_gallery_packages(const std::string& job_id) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(deliveries_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = parse_gallery_name(it->path().filename().string());
    if (!name || name->job != job_id) continue;
    // A ".part" goes too, though a build writes it: its rename then fails, so the build
    // keeps nothing of a job that is gone.
    std::error_code rec;
    if (std::filesystem::remove(it->path(), rec)) {
      ++removed;
    } else if (rec) {
      support::log_line("Silinen işin galeri paketi silinemedi: {} ({})", it->path().string(), rec.message());
    }
  }
  return removed;
}

void startup_package_maintenance(const state::AppState& state) {
  try {
    // Every ".part" is left from an earlier run, unless a build started since (a refresh
    // while this runs) is writing it.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(deliveries_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".zip.part") && support::is_uuid_text(name.substr(0, name.size() - 9)) &&
          !BuildClaim::held(it->path().string().substr(0, it->path().string().size() - 5))) {
        std::error_code rec;
        std::filesystem::remove(it->path(), rec);
      }
    }

    // Comes before the query below, so that the query sees the rows as this call leaves them.
    resume_unfinished_deliveries(state);

    std::vector<delivery::Delivery> candidates;
    {
      // The rows are copied out and the mutex is released before any build, because builds are
      // long and lock the database themselves to record their result.
      auto g = state.db->lock();
      auto st = g->prepare(fmt::format(
          "SELECT {} FROM deliveries WHERE status = 'sent' AND packaging = 'lazy_zip' ORDER BY created_at",
          kDeliveryColumns));
      while (st.step()) {
        try {
          candidates.push_back(map_delivery_row(st));
        } catch (const std::exception& e) {
          support::log_line("Teslimat okunamadı: {}", e.what());
        }
      }
    }
    const auto now = support::clock::now();
    const std::stop_token stop = support::stop::current();
    for (const auto& d : candidates) {
      // What the stop leaves unbuilt is the next start's, as after a crash.
      if (stop.stop_requested()) return;
      const auto expiry = d.link_expires_at ? db::parse_iso(*d.link_expires_at) : std::nullopt;
      // An expired link cannot be used, so its package is not built now; refreshing the link later
      // rebuilds it through rebuild_missing_zip.
      if (!expiry || *expiry < now || !needs_rebuild(d)) continue;
      auto claim = BuildClaim::try_take(*d.zip_path);
      if (!claim || !needs_rebuild(d)) continue;  // another build has it
      auto files = rebuild_files(*state.db, d);
      if (!files) continue;
      // Runs on this thread, one package after another. The claim is given back at the end of each
      // round.
      run_zip_build(*state.db, d.id, *files, *claim, stop);
    }
    if (stop.stop_requested()) return;
    // Last, so that the sweep also sees deliveries the builds above have just marked failed.
    cleanup_deliveries_folder(*state.db, CleanupMode::startup);
  } catch (const std::exception& e) {
    support::log_line("Teslimat paketleri denetlenemedi: {}", e.what());
  }
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
#ifdef VELLANO_TEST_BUILD
  {
    std::lock_guard<std::mutex> lock(free_space_mu());
    if (free_space_override()) return free_space_override();
  }
#endif
#ifdef VELLANO_TEST_BUILD
  // Asking the file system can block on a slow disk, so test builds abort when it is done while
  // the database is locked. An override returns before this check.
  if (db::current_thread_holds_db()) {
    std::fprintf(stderr, "delivery::free_space called while the database mutex is held\n");
    std::abort();
  }
#endif
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize. The cast comes first so that the product is worked out in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Passing none brings back the real figure.
void set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(free_space_mu());
  free_space_override() = bytes;
}
}  // namespace testing
#endif

}  // namespace vellano::delivery
