#include "scanner/scan.h"

#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "branding/presets.h"
#include "db/time.h"
#include "platform/fs.h"
#include "scanner/paths.h"
#include "scanner/text.h"
#include "support/uuid.h"
#include "turkish/text.h"
#include "wedding/repository.h"
#include "wedding/settings_store.h"

namespace vellano::scanner {

namespace {

using db::models::ScanResult;
using db::models::WeddingFolder;

constexpr const char* kUpsert =
    "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
    "file_type, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(full_path) DO UPDATE SET wedding_id = excluded.wedding_id, "
    "size_bytes = excluded.size_bytes, indexed_at = excluded.indexed_at";

struct PendingFile {
  std::string full_path;
  std::string filename;
  std::string extension;
  std::string file_type;
  std::uint64_t size = 0;
};

struct FolderWalk {
  std::vector<PendingFile> files;
  std::size_t unreadable = 0;
  bool root_read = true;
};

// Every other job's folder path; rows that cannot be read are skipped, a query that
// cannot be prepared or bound throws.
std::vector<std::string> other_folder_paths(db::Connection& conn, const std::string& wedding_id) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT path FROM wedding_folders WHERE wedding_id != ?1");
  st.bind(1, wedding_id);
  while (st.step()) {
    try {
      out.push_back(st.text(0));
    } catch (const db::SqliteError&) {
      // An unreadable path names no folder to keep out of the walk.
    }
  }
  return out;
}

FolderWalk walk_folder(const std::string& root_bytes, const std::string& root_text,
                       const std::unordered_set<std::string>& excluded, bool other_files) {
  FolderWalk w;
  if (!text::is_valid_utf8(root_bytes)) {
    // Its paths could not be stored so that they name the files again.
    w.unreadable = 1;
    w.root_read = false;
    return w;
  }
  if (excluded.count(root_text)) return w;
  platform::fs::WalkCallbacks cb;
  cb.enter = [&](const std::string& dir, const std::string& name) {
    if (!text::is_valid_utf8(name)) {
      ++w.unreadable;
      return false;
    }
    return excluded.count(dir) == 0;
  };
  cb.file = [&](const std::string& path, const std::string& name, std::uint64_t size) {
    if (!text::is_valid_utf8(name)) {
      ++w.unreadable;
      return;
    }
    if (excluded.count(path)) return;
    auto type = indexed_file_type(name, other_files);
    if (!type) return;
    w.files.push_back(PendingFile{path, name, file_extension(name), std::move(*type), size});
  };
  cb.unreadable = [&](const std::string& path) {
    ++w.unreadable;
    if (path == root_bytes) w.root_read = false;
  };
  platform::fs::walk(root_bytes, cb);
  return w;
}

void write_batches(db::DbMutex& db, const std::string& wedding_id,
                   const std::vector<PendingFile>& files, ScanResult& result) {
  for (std::size_t start = 0; start < files.size(); start += kScanBatchSize) {
    std::size_t end = std::min(files.size(), start + kScanBatchSize);
    std::uint64_t photos = 0, videos = 0, bytes = 0;
    {
      auto guard = db.lock();
      auto& conn = guard.conn();
      const std::string now = db::now_iso();
      db::Transaction tx(conn);
      auto st = conn.prepare(kUpsert);
      for (std::size_t i = start; i < end; ++i) {
        const auto& f = files[i];
        st.bind_all(support::new_uuid_v4(), wedding_id, f.full_path, f.filename, f.extension,
                    static_cast<std::int64_t>(f.size), f.file_type, now);
        st.run();
        st.reset();
        if (f.file_type == "photo") ++photos;
        if (f.file_type == "video") ++videos;
        bytes += f.size;
      }
      tx.commit();
    }
    result.files_found += end - start;
    result.photos += photos;
    result.videos += videos;
    result.total_bytes += bytes;
  }
}

}  // namespace

std::string_view classify_extension(std::string_view ext) {
  static const std::unordered_set<std::string_view> kPhoto{
      "jpg", "jpeg", "png", "heic", "heif", "webp", "tiff", "gif", "bmp", "tif", "cr2",
      "nef", "arw", "dng", "raf", "orf", "rw2", "raw", "psd", "psb", "exr"};
  static const std::unordered_set<std::string_view> kVideo{
      "mp4", "mov", "avi", "mkv", "m4v", "wmv", "3gp", "mts", "m2ts", "webm"};
  if (kPhoto.count(ext)) return "photo";
  if (kVideo.count(ext)) return "video";
  if (ext == "pdf") return "document";
  return "file";
}

std::string file_extension(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = filename.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "";
  return turkish::unicode_lowercase(ext);
}

bool is_left_out_name(std::string_view filename) {
  if (!filename.empty() && filename.front() == '.') return true;
  std::string lower = text::ascii_lower(filename);
  return lower == "contact.json" || lower == ".vellano.json" || lower == ".ds_store" ||
         lower == "thumbs.db" || lower == "desktop.ini";
}

bool indexes_other_files(std::string_view preset) {
  auto p = branding::normalize_preset(preset);
  return p != branding::kPresetWedding && p != branding::kPresetPhoto;
}

std::optional<std::string> indexed_file_type(std::string_view filename, bool other_files) {
  if (is_left_out_name(filename)) return std::nullopt;
  std::string_view type = classify_extension(file_extension(filename));
  if (type == "file" && !other_files) return std::nullopt;
  return std::string(type);
}

std::string stored_preset(db::Connection& conn) {
  try {
    auto v = wedding::repository::get_setting(conn, "workspace_preset");
    return std::string(branding::normalize_preset(v.value_or("")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Çalışma alanı ayarı okunamadı, varsayılan kullanılıyor: %s\n", e.what());
    return std::string(branding::kPresetWedding);
  }
}

std::size_t remove_stale_file_index(db::DbMutex& db, const std::string& wedding_id,
                                    const std::vector<std::string>& protected_folders) {
  struct Row {
    std::string id, path;
    std::optional<std::string> indexed_at;
  };
  std::vector<Row> rows;
  try {
    auto guard = db.lock();
    auto st = guard->prepare("SELECT id, full_path, indexed_at FROM file_index WHERE wedding_id = ?1");
    st.bind(1, wedding_id);
    while (st.step()) {
      try {
        rows.push_back(Row{st.text(0), st.text(1), st.opt_text(2)});
      } catch (const db::SqliteError&) {
        // A row with a missing id or path cannot be checked; it is left alone.
      }
    }
  } catch (const std::exception&) {
    return 0;
  }

  std::vector<const Row*> gone;
  for (const auto& row : rows) {
    bool keep = false;
    for (const auto& folder : protected_folders) {
      if (platform::fs::path_within(row.path, folder)) {
        keep = true;
        break;
      }
    }
    if (!keep && platform::fs::probe(row.path) == platform::fs::Presence::absent) gone.push_back(&row);
  }
  if (gone.empty()) return 0;

  std::size_t removed = 0;
  try {
    auto guard = db.lock();
    // A scan running at the same time may have refreshed the row since it was read; the
    // time stamp tells, and such a row stays.
    // One transaction: a commit per row would flush the journal once for every file.
    db::Transaction tx(guard.conn());
    auto st = guard->prepare(
        "DELETE FROM file_index WHERE id = ?1 AND full_path = ?2 AND indexed_at IS ?3");
    for (const Row* row : gone) {
      try {
        st.bind_all(row->id, row->path, row->indexed_at);
        if (st.run() > 0) ++removed;
      } catch (const db::SqliteError&) {
      }
      st.reset();
    }
    tx.commit();
  } catch (const std::exception&) {
    removed = 0;
  }
  if (removed > 0) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("{} silinmiş/taşınmış dosya index'ten temizlendi (wedding_id={})",
                             removed, wedding_id)
                     .c_str());
  }
  return removed;
}

ScanResult scan_wedding(db::DbMutex& db, const std::string& wedding_id) {
  std::vector<WeddingFolder> folders;
  std::vector<std::string> others;
  bool other_files = false;
  {
    auto guard = db.lock();
    folders = wedding::repository::get_folders(guard.conn(), wedding_id);
    others = other_folder_paths(guard.conn(), wedding_id);
    other_files = indexes_other_files(stored_preset(guard.conn()));
  }

  std::vector<std::string> others_canonical;
  for (const auto& p : others) {
    if (auto real = platform::fs::real_path(p)) others_canonical.push_back(text::lossy_utf8(*real));
  }

  ScanResult result;
  result.wedding_id = wedding_id;
  std::vector<std::string> unread_folders;
  std::size_t folders_read = 0;

  for (const auto& folder : folders) {
    if (!platform::fs::stat_path(folder.path)) {
      result.inaccessible_paths.push_back(folder.path);
      unread_folders.push_back(folder.path);
      auto guard = db.lock();
      guard->execute("UPDATE wedding_folders SET accessible = 0 WHERE id = ?1", folder.id);
      continue;
    }
    {
      auto guard = db.lock();
      guard->execute("UPDATE wedding_folders SET accessible = 1, last_scan = ?2 WHERE id = ?1",
                     folder.id, db::now_iso());
    }

    std::string root_bytes = platform::fs::real_path(folder.path).value_or(folder.path);
    std::string root_text = text::lossy_utf8(root_bytes);
    // Only other jobs' folders nested in this one take files away from it; a folder that
    // merely shares a name prefix, or one that contains this folder, does not.
    std::unordered_set<std::string> excluded;
    for (const auto& other : others_canonical) {
      if (platform::fs::path_within(other, root_text)) excluded.insert(other);
    }

    FolderWalk walk = walk_folder(root_bytes, root_text, excluded, other_files);
    if (walk.unreadable > 0) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("Tarama uyarısı ({}): {} alt klasör/dosya okunamadı (izin veya "
                               "disk bağlantısı kontrol edin).",
                               root_text, walk.unreadable)
                       .c_str());
    }
    if (walk.root_read) {
      ++folders_read;
    } else {
      unread_folders.push_back(folder.path);
      if (root_text != folder.path) unread_folders.push_back(root_text);
    }
    write_batches(db, wedding_id, walk.files, result);
  }

  remove_stale_file_index(db, wedding_id, unread_folders);

  // With every folder unreachable (an unplugged disk) the scan learnt nothing about the
  // job, so its status stays as it was.
  if (folders.empty() || folders_read > 0) {
    auto guard = db.lock();
    wedding::repository::update_wedding_status(guard.conn(), wedding_id,
                                               std::string(result.files_found > 0 ? db::models::kJobReady
                                                                                  : db::models::kJobIndexed));
  }

  if (result.total_bytes > 0) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("Tarama tamam: wedding_id={} — {} dosya, {} foto, {} video, {:.2f} GB",
                             wedding_id, result.files_found, result.photos, result.videos,
                             static_cast<double>(result.total_bytes) / 1073741824.0)
                     .c_str());
  }
  return result;
}

}  // namespace vellano::scanner
