#include "delivery/creation.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "audit/audit.h"
#include "db/time.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "public_address/address.h"
#include "scanner/file_index.h"
#include "settings/store.h"
#include "support/error.h"
#include "support/log.h"
#include "support/uuid.h"
#include "turkish/text.h"

namespace vellano::delivery {

namespace {

constexpr std::int64_t kLazyLimit = 536870912;
constexpr std::int64_t kMaxMulti = 100 * kGiB;
constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

bool inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return path == f || (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/');
}

// A folder of the job as the studio knows it, with the mount point its disk had when a
// scan last read it.
struct JobFolder {
  std::string path;
  std::string label;
  std::optional<std::string> mount_point;
};

// Whether a folder can be read now: it is a folder, and the disk it was read on is still
// mounted (an unplugged disk can leave its mount point behind as an empty folder, whose
// files would all look deleted). With the mount table unreadable the folder is taken as
// it is.
bool reachable(const JobFolder& folder, const std::optional<std::vector<std::string>>& mounts) {
  if (platform::fs::probe(folder.path) != platform::fs::Presence::present || !platform::fs::is_directory(folder.path))
    return false;
  if (!folder.mount_point || !mounts) return true;
  return std::find(mounts->begin(), mounts->end(), *folder.mount_point) != mounts->end();
}

// The job's indexed files split by presence, without the mutex. A file is vanished only
// when the system says it is absent while its job folder is there; a folder on an
// unplugged disk says nothing about its files.
struct Presence {
  std::vector<FileIndexEntry> present;
  std::vector<std::string> vanished;
  std::vector<JobFolder> missing;  // the job's folders that cannot be read now
};

Presence split_by_presence(const std::vector<FileIndexEntry>& listed, const std::vector<JobFolder>& folders) {
  Presence out;
  std::vector<std::pair<std::string, bool>> folder_state;
  const auto mounts = folders.empty() ? std::nullopt : platform::mounts::mount_points();
  for (const auto& f : folders) {
    const bool present = reachable(f, mounts);
    if (!present) out.missing.push_back(f);
    folder_state.emplace_back(f.path, present);
    if (auto real = platform::fs::real_path(f.path); real && *real != f.path) folder_state.emplace_back(*real, present);
  }
  for (const auto& f : listed) {
    const auto p = platform::fs::probe(f.full_path);
    if (p == platform::fs::Presence::present) {
      out.present.push_back(f);
      continue;
    }
    if (p != platform::fs::Presence::absent) continue;
    bool folder_present = false;
    for (const auto& [path, ok] : folder_state) {
      if (inside(f.full_path, path) && ok) folder_present = true;
    }
    if (folder_present) out.vanished.push_back(f.id);
  }
  return out;
}

std::vector<JobFolder> folders_of(db::Connection& conn, const std::string& wedding_id) {
  std::vector<JobFolder> folders;
  try {
    auto st = conn.prepare(
        "SELECT path, COALESCE(label, ''), mount_point FROM wedding_folders WHERE wedding_id = ?1 ORDER BY rowid");
    st.bind(1, wedding_id);
    while (st.step()) folders.push_back(JobFolder{st.text(0), st.text(1), st.opt_text(2)});
  } catch (const std::exception&) {
    // Without its folders no file counts as vanished; absent files are only not sent.
    folders.clear();
  }
  return folders;
}

// The studio's text naming the folders that cannot be read, each by its label and path
// as the job's page shows them.
std::string missing_folders_text(const std::vector<JobFolder>& missing) {
  std::string names;
  for (const auto& f : missing) {
    if (!names.empty()) names += ", ";
    const std::string label(turkish::trim_unicode_space(f.label));
    names += label.empty() ? f.path : fmt::format("{} ({})", label, f.path);
  }
  return fmt::format("{}: {}", missing.size() == 1 ? kFolderNotConnectedText : kFoldersNotConnectedText, names);
}

// Packages the files of a "processing" delivery and makes it "sent": creation's last
// steps, also run at start-up for a delivery a stop left unfinished.
// The chosen files' count, their total size in bytes and their ids as stored.
struct Selection {
  std::int64_t count = 0;
  std::int64_t total = 0;
  std::string ids_json;
};

Selection measure(const std::vector<FileIndexEntry>& files) {
  Selection sel;
  sel.count = static_cast<std::int64_t>(files.size());
  std::vector<std::string> ids;
  for (const auto& f : files) {
    sel.total += f.size_bytes > 0 ? f.size_bytes : 0;
    ids.push_back(f.id);
  }
  sel.ids_json = nlohmann::json(ids).dump();
  return sel;
}

bool oversized(const Selection& sel) { return sel.count >= 2 && sel.total > kMaxMulti; }

std::string oversized_row_text(const Selection& sel) {
  return fmt::format("Toplam paket {:.1f} GB — çok dosyalı teslimatta üst sınır 100 GB. Büyük dosyaları ayrı gönderin.",
                     gib(sel.total));
}

// Several files over the multi-file limit: the row fails and the send is refused.
void refuse_oversized(db::DbMutex& db, const std::string& id, const Selection& sel) {
  if (!oversized(sel)) return;
  mark_failed(db, id, oversized_row_text(sel));
  throw support::Error(fmt::format("Toplam paket çok büyük ({:.1f} GB). 100 GB üzeri çok dosyalı ZIP desteklenmiyor; "
                                   "büyük dosyaları tek tek gönderin.",
                                   gib(sel.total)),
                       support::ErrorKind::PackageTooLarge);
}

// The deliveries folder, made when missing.
std::filesystem::path ensure_deliveries_dir() {
  const std::filesystem::path dir = deliveries_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw support::Error(fmt::format("Teslimat klasörü oluşturulamadı: {} ({})", dir.string(), ec.message()));
  return dir;
}

// A ZIP of several files needs their total plus 1 % plus the margin free in the folder:
// the refusal's text when it lacks them.
std::optional<std::string> lacking_space(const std::filesystem::path& dir, const Selection& sel) {
  if (sel.count < 2) return std::nullopt;
  const std::uint64_t need =
      static_cast<std::uint64_t>(sel.total) + static_cast<std::uint64_t>(sel.total) / 100 + kSpaceMargin;
  const auto avail = free_space(dir);
  if (!avail || *avail >= need) return std::nullopt;
  return fmt::format("Teslimat için diskte yeterli yer yok: {:.1f} GB gerekli, {:.1f} GB boş. Yer açıp tekrar deneyin.",
                     gib(need), gib(*avail));
}

void refuse_without_space(db::DbMutex& db, const std::string& id, const std::filesystem::path& dir,
                          const Selection& sel) {
  if (auto text = lacking_space(dir, sel)) {
    mark_failed(db, id, *text);
    throw support::Error(*text, support::ErrorKind::NoSpace);
  }
}

// What the customer downloads: one file where it lies, a ZIP built now, or a ZIP left
// to the background build.
struct Package {
  std::string packaging;
  std::string path;
  std::int64_t size = 0;
  std::string download_filename;
};

Package make_package(db::DbMutex& db, const std::string& id, const std::string& wedding_id,
                     const std::vector<FileIndexEntry>& files, const Selection& sel) {
  std::string zip_name;
  {
    auto g = db.lock();
    zip_name = download_filename_for_wedding(g.conn(), wedding_id);
  }
  Package p;
  if (sel.count == 1) {
    support::log_line("Teslimat {}: tek dosya, ZIP yok — doğrudan indirme ({})", id, files[0].filename);
    p.packaging = "direct";
    p.path = files[0].full_path;
    p.size = files[0].size_bytes;
    p.download_filename = files[0].filename;
  } else if (sel.total > kLazyLimit) {
    p.path = zip_path_for(id).string();
    support::log_line("Teslimat {}: {:.1f} GB / {} dosya — e-posta hemen, ZIP arka planda", id, gib(sel.total),
                      sel.count);
    cleanup_deliveries_folder(db, CleanupMode::before_new_zip);
    p.packaging = "lazy_zip";
    p.size = sel.total;
    p.download_filename = zip_name;
  } else {
    p.path = zip_path_for(id).string();
    cleanup_deliveries_folder(db, CleanupMode::before_new_zip);
    auto claim = BuildClaim::try_take(p.path);
    if (!claim) throw support::Error("Bu teslimatın paketi zaten hazırlanıyor; birazdan tekrar deneyin.");
    try {
      p.size = static_cast<std::int64_t>(create_zip(files, p.path));
    } catch (const std::exception& e) {
      mark_failed(db, id, fmt::format("ZIP oluşturulamadı: {}", e.what()));
      throw support::Error::with_kind(e, support::ErrorKind::PackageFailed);
    }
    p.packaging = "zip";
    p.download_filename = zip_name;
  }
  return p;
}

// The row becomes "sent" with its package, link and the package's own photo and video
// counts (the texts that tell the customer what it holds read them, whatever the job's
// index says later).
void record_sent(db::DbMutex& db, const std::string& id, const std::vector<FileIndexEntry>& files,
                 const Selection& sel, const Package& p, const std::string& link, std::int64_t days) {
  const auto media = count_package_media(files);
  auto g = db.lock();
  g->execute(
      "UPDATE deliveries SET status = 'sent', file_count = ?1, zip_size = ?2, zip_path = ?3, link_url = ?4, "
      "download_filename = ?5, completed_at = ?6, link_expires_at = ?7, selected_file_ids = ?8, packaging = ?9, "
      "photo_count = ?11, video_count = ?12 WHERE id = ?10",
      sel.count, p.size, p.path, link, p.download_filename, db::now_iso(), link_expires_iso_for_days(days),
      sel.ids_json, p.packaging, id, media.first, media.second);
}

// The activity and audit entries of the send (either may fail without stopping it), and
// the delivery read back.
Delivery log_send(db::DbMutex& db, const std::string& id, const std::string& wedding_id,
                  const std::string& channel, const Selection& sel, const Package& p,
                  bool selection_given, audit::Actor actor) {
  const std::string details =
      selection_given ? fmt::format("Seçili {} dosya ({} bayt) {} ile müşteriye iletildi", sel.count, p.size, channel)
                      : fmt::format("{} dosya ({} bayt) {} ile müşteriye iletildi", sel.count, p.size, channel);
  auto g = db.lock();
  try {
    activity::log_activity(g.conn(), wedding_id, id, "delivery_sent",
                           fmt::format("{} dosya ile teslimat oluşturuldu", sel.count));
  } catch (const std::exception&) {
  }
  try {
    audit::log_audit(g.conn(), "delivery.send", wedding_id, id, details, actor);
  } catch (const std::exception&) {
  }
  return get_delivery(g.conn(), id);
}

Delivery package_and_send(const state::AppState& state, const std::string& key, const std::string& id,
                          const std::string& wedding_id, const std::string& channel,
                          const std::string& base, const std::vector<FileIndexEntry>& files,
                          bool selection_given, audit::Actor actor) {
  db::DbMutex& db = *state.db;
  const Selection sel = measure(files);
  refuse_oversized(db, id, sel);
  const std::filesystem::path dir = ensure_deliveries_dir();
  refuse_without_space(db, id, dir, sel);
  const Package package = make_package(db, id, wedding_id, files, sel);
  const std::int64_t days = lifetime_days_for_size(package.size);
  const std::string link = state.download_server->build_link(key, id, base, days);
  record_sent(db, id, files, sel, package, link, days);
  Delivery sent = log_send(db, id, wedding_id, channel, sel, package, selection_given, actor);
  // The background build starts once the send is on record: a build that fails at once
  // then follows the send in the logs, and the caller gets the delivery it sent, not one
  // a fast failure has already changed.
  if (package.packaging == "lazy_zip")
    spawn_lazy_zip_build(state.clone_for_background(), id, files, package.path);
  return sent;
}

}  // namespace

std::optional<PackageObstacle> package_obstacle(db::DbMutex& db, const std::string& wedding_id) {
  using Cause = PackageObstacle::Cause;
  std::vector<JobFolder> folders;
  {
    auto g = db.lock();
    folders = folders_of(g.conn(), wedding_id);
  }
  const Presence presence = split_by_presence(scanner::get_files_for_wedding(db, wedding_id), folders);
  if (!presence.missing.empty()) return PackageObstacle{Cause::FolderNotConnected, missing_folders_text(presence.missing)};
  if (presence.present.empty()) return PackageObstacle{Cause::NoFiles, kNothingToSendText};
  const Selection sel = measure(presence.present);
  if (oversized(sel)) return PackageObstacle{Cause::TooLarge, oversized_row_text(sel)};
  // The folder creation delivery itself would report is left to it.
  std::filesystem::path dir;
  try {
    dir = ensure_deliveries_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (auto text = lacking_space(dir, sel)) return PackageObstacle{Cause::NoSpace, *text};
  return std::nullopt;
}

Delivery create_delivery(const state::AppState& state, const std::string& wedding_id,
                         const std::optional<std::string>& session_id, const std::string& channel,
                         const std::string& base, const std::optional<std::vector<std::string>>& file_ids) {
  // Without the key no link can be issued: nothing is recorded then.
  const std::string key = state.download_secret->get();
  db::DbMutex& db = *state.db;

  const std::string id = support::new_uuid_v4();
  std::vector<JobFolder> folders;
  {
    auto g = db.lock();
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, session_id, channel, status, created_at) VALUES (?1, ?2, ?3, ?4, "
        "'queued', ?5)",
        id, wedding_id, session_id, channel, db::now_iso());
    folders = folders_of(g.conn(), wedding_id);
  }

  const std::vector<FileIndexEntry> listed = scanner::get_files_for_wedding(db, wedding_id);
  Presence presence = split_by_presence(listed, folders);
  std::vector<FileIndexEntry>& present = presence.present;
  const std::vector<std::string>& vanished = presence.vanished;

  // A delivery of the whole job holds the whole job or nothing: with one of its folders
  // out of reach the package would hold part of it, and the customer would take it for
  // all. A chosen selection is the studio's own: it goes with the files that are there.
  const std::optional<std::string> unreachable =
      !file_ids && !presence.missing.empty() ? std::optional(missing_folders_text(presence.missing)) : std::nullopt;

  std::vector<FileIndexEntry> files;
  if (unreachable) {
    // Nothing is sent.
  } else if (file_ids) {
    const std::unordered_set<std::string> wanted(file_ids->begin(), file_ids->end());
    for (const auto& f : present) {
      if (wanted.count(f.id)) files.push_back(f);
    }
  } else {
    files = present;
  }

  std::vector<std::string> chosen_ids;
  for (const auto& f : files) chosen_ids.push_back(f.id);
  {
    auto g = db.lock();
    db::Transaction tx(g.conn());
    std::size_t cleaned = 0;
    for (const auto& v : vanished) {
      try {
        db::Transaction one(g.conn());
        scanner::delete_file_index_entry(g.conn(), v);
        one.commit();
        ++cleaned;
      } catch (const std::exception&) {
        // An index row that cannot be removed stays; the file is not sent either way.
      }
    }
    if (files.empty()) {
      g->execute("UPDATE deliveries SET status = 'failed', error_msg = ?1, completed_at = ?2 WHERE id = ?3",
                 unreachable.value_or(kNoFilesRowText), db::now_iso(), id);
    } else {
      // The selection is kept from here on, so a stop while packaging can be finished
      // at the next start.
      g->execute("UPDATE deliveries SET status = 'processing', selected_file_ids = ?1 WHERE id = ?2",
                 nlohmann::json(chosen_ids).dump(), id);
    }
    tx.commit();
    if (cleaned > 0) support::log_line("Teslimattan önce {} silinmiş/taşınmış dosya index'ten temizlendi.", cleaned);
    if (unreachable) throw support::Error(*unreachable, support::ErrorKind::FilesMissing);
    if (files.empty()) throw support::Error(kNoFilesText, support::ErrorKind::FilesMissing);
  }

  return package_and_send(state, key, id, wedding_id, channel, base, files, file_ids.has_value(),
                          session_id ? audit::Actor::system : audit::Actor::photographer);
}

void resume_unfinished_deliveries(const state::AppState& state) {
  std::vector<Delivery> rows;
  std::string base;
  try {
    auto g = state.db->lock();
    auto st = g->prepare(
        fmt::format("SELECT {} FROM deliveries WHERE status = 'processing' ORDER BY created_at", kDeliveryColumns));
    while (st.step()) {
      try {
        rows.push_back(map_delivery_row(st));
      } catch (const std::exception& e) {
        support::log_line("Teslimat okunamadı: {}", e.what());
      }
    }
    if (rows.empty()) return;
    // The last public address the studio had; the tunnel's new address re-points the
    // link as soon as it is published.
    base = public_address::normalize_public_download_base(
        settings::store::get_setting(g.conn(), "public_download_url").value_or(""));
  } catch (const std::exception& e) {
    support::log_line("Yarım kalan teslimatlar okunamadı: {}", e.what());
    return;
  }
  for (const auto& d : rows) {
    support::log_line("Teslimat {}: program paketlerken kapanmıştı, paket yeniden hazırlanıyor", d.id);
    try {
      const std::string key = state.download_secret->get();
      std::vector<FileIndexEntry> files = files_of_selection(*state.db, d);
      for (const auto& f : files) {
        if (platform::fs::probe(f.full_path) != platform::fs::Presence::present) {
          throw support::Error(kNoFilesRowText, support::ErrorKind::FilesMissing);
        }
      }
      package_and_send(state, key, d.id, d.wedding_id, d.channel, base, files, false, audit::Actor::system);
    } catch (const std::exception& e) {
      support::log_line("Yarım kalan teslimat tamamlanamadı ({}): {}", d.id, e.what());
      // Refusals and ZIP failures have already written their own reason.
      try {
        auto g = state.db->lock();
        g->execute(
            "UPDATE deliveries SET status = 'failed', error_msg = ?1, completed_at = ?2 WHERE id = ?3 AND status = "
            "'processing'",
            fmt::format("Paket yeniden hazırlanamadı: {}", e.what()), db::now_iso(), d.id);
      } catch (const std::exception& we) {
        support::log_line("Teslimat durumu yazılamadı ({}): {}", d.id, we.what());
      }
    }
  }
}

}  // namespace vellano::delivery
