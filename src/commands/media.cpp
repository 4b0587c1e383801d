/*
 * Connects the front end to the folder scan, the file index and the contact file of a job. The
 * rows read their arguments and call functions that lock the database for short steps, so that
 * disk work in the contact export runs without the lock. Changes to the file index also clear the
 * cached dashboard figures, in the fixed order of database mutex first, cache second. The contact
 * export is the longest path: it reads the job, marks the write as pending, writes the file,
 * removes the mark and then logs.
 */
#include "commands/media.h"

#include <fmt/format.h>

#include "activity/activity.h"
#include "audit/audit.h"
#include "dashboard/figures.h"
#include "db/record_fields.h"
#include "platform/fs.h"
#include "scanner/contact.h"
#include "scanner/contact_writes.h"
#include "scanner/file_index.h"
#include "scanner/indexed_files.h"
#include "scanner/records.h"
#include "scanner/scan.h"
#include "support/error.h"
#include "support/log.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::commands {

namespace scanner {

vellano::scanner::ScanResult scan_wedding_folder(db::DbMutex& db, const std::string& wedding_id) {
  // No guard is taken here, because the scan receives the mutex itself and locks it as it needs.
  return ::vellano::scanner::scan_wedding(db, wedding_id);
}

std::vector<vellano::scanner::FileIndexEntry> get_file_index(db::DbMutex& db, const std::string& wedding_id) {
  return ::vellano::scanner::get_files_for_wedding(db, wedding_id);
}

void delete_file_index_entry(db::DbMutex& db, const std::string& file_id) {
  auto guard = db.lock();
  ::vellano::scanner::delete_file_index_entry(guard.conn(), file_id);
  // Still under the database mutex: database first, then the cache's mutex.
  dashboard::invalidate_dashboard_cache();
}

void restore_file_index_entry(db::DbMutex& db, const vellano::scanner::FileIndexEntry& file) {
  // Must run before the guard below, since it takes the mutex itself. The row it returns is what
  // gets written, not the entry the caller sent; a refusal throws here and leaves index and
  // figures as they were.
  auto row = ::vellano::scanner::prepare_restore(db, file);
  auto guard = db.lock();
  ::vellano::scanner::write_restored_entry(guard.conn(), row);
  dashboard::invalidate_dashboard_cache();
}

}  // namespace scanner

namespace contact {

nlohmann::ordered_json to_json(const ContactJsonResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["path"] = r.path;
  // A folder without a label gives an explicit null, so the key is present in every answer.
  o["folder_label"] = r.folder_label ? nlohmann::ordered_json(*r.folder_label) : nlohmann::ordered_json(nullptr);
  return o;
}

// Works on copies of the job, folders and preset taken under one lock, so the folder check and the
// file write need no database access. The mutex is released between the steps; a later change to
// the job does not reach the file being written by this call.
ContactJsonResult write_contact_json_inner(db::DbMutex& db, const std::string& wedding_id) {
  wedding::Wedding wedding;
  std::vector<wedding::WeddingFolder> folders;
  std::string preset;
  {
    auto guard = db.lock();
    wedding = wedding::repository::get_wedding(guard.conn(), wedding_id);
    folders = wedding::repository::get_folders(guard.conn(), wedding_id);
    preset = ::vellano::scanner::stored_preset(guard.conn());
  }

  const wedding::WeddingFolder* target = nullptr;
  // The stored flag alone is not enough, as a folder may have gone since it was set, so the disk
  // is asked too. With A flagged inaccessible, B flagged accessible but missing and C present, C
  // is chosen. The order is that of get_folders.
  for (const auto& f : folders) {
    if (f.accessible && platform::fs::is_directory(f.path)) {
      target = &f;
      break;
    }
  }
  if (!target) throw support::Error("Erişilebilir düğün klasörü bulunamadı");

  // Marked before the file is touched and unmarked after, so that a write a kill cuts
  // short is finished at the next start (scanner/contact_writes.h).
  namespace writes = ::vellano::scanner::contact_writes;
  // Has to be read before the write, which replaces the state that the mark records.
  const std::optional<std::string> before = writes::file_now(target->path, preset);
  {
    auto guard = db.lock();
    writes::begin(guard.conn(), wedding_id, target->path, preset, before);
  }
  std::string path;
  // Catches everything, so that the mark is removed whatever type was thrown. The inner try keeps
  // a failed removal from hiding the write error, and the bare throw passes on the original
  // exception.
  try {
    path = ::vellano::scanner::auto_import::write_contact_file(target->path, preset, wedding);
  } catch (...) {
    // The command fails and says so: nothing is left to finish.
    try {
      auto guard = db.lock();
      writes::end(guard.conn(), wedding_id);
    } catch (const std::exception& e) {
      support::log_line("İletişim dosyası yazım işareti silinemedi: {}", e.what());
    }
    throw;
  }

  {
    // One lock serves the removal of the mark and both log entries. Each has its own try, so a
    // failure in one does not skip the next.
    auto guard = db.lock();
    // The file is already on disk here, so a mark that cannot be removed is reported and the
    // command goes on.
    try {
      writes::end(guard.conn(), wedding_id);
    } catch (const std::exception& e) {
      support::log_line("İletişim dosyası yazım işareti silinemedi: {}", e.what());
    }
    // The file is written: a lost log entry must not fail the command, so it is only
    // reported. Both texts name the file this preset writes; the event type and the
    // action stay the same for every preset: the screens, reports and stored rows key on them.
    const std::string_view file_name = ::vellano::scanner::auto_import::contact_file_name_for_preset(preset);
    try {
      activity::log_activity(guard.conn(), wedding_id, std::nullopt, "contact_json_saved",
                             fmt::format("{} kaydedildi: {}", file_name, target->label.value_or("klasör")));
    } catch (const std::exception& e) {
      support::log_line("Etkinlik kaydı yazılamadı (contact_json_saved): {}", e.what());
    }
    try {
      audit::log_audit(guard.conn(), "contact.export", wedding_id, path,
                       fmt::format("Müşteri iletişim bilgileri klasöre yazıldı ({})", file_name));
    } catch (const std::exception& e) {
      support::log_line("Denetim kaydı yazılamadı (contact.export): {}", e.what());
    }
  }
  return ContactJsonResult{path, target->label};
}

std::vector<wedding::Wedding> list_weddings_missing_contact(db::DbMutex& db) {
  auto guard = db.lock();
  std::vector<wedding::Wedding> out;
  // An empty address has no "@" and is therefore listed too; "a@b" is left out unless it is the
  // placeholder. The rows are moved out of a temporary list that nothing reads afterwards.
  for (auto& w : wedding::repository::list_weddings(guard.conn(), std::nullopt)) {
    if (wedding::placeholders::is_placeholder_email(w.email_primary) ||
        w.email_primary.find('@') == std::string::npos) {
      out.push_back(std::move(w));
    }
  }
  return out;
}

}  // namespace contact

CommandList media_rows() {
  using db::record_fields::to_json_list;
  using C = CommandContext;
  return {
      sync("get_file_index", {key("weddingId", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json_list(scanner::get_file_index(*c.state.db, a.text("weddingId"))); }),
      sync("delete_file_index_entry", {key("fileId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             scanner::delete_file_index_entry(*c.state.db, a.text("fileId"));
             return nothing();
           }),
      sync("restore_file_index_entry", {key("file", Kind::Record, Required)},
           [](C& c, const Args& a) {
             // The record is parsed before any database step, so malformed input changes nothing.
             auto file = a.record("file", vellano::scanner::file_index_entry_from_json);
             scanner::restore_file_index_entry(*c.state.db, file);
             return nothing();
           }),
      sync("list_weddings_missing_contact", {},
           [](C& c, const Args&) { return to_json_list(contact::list_weddings_missing_contact(*c.state.db)); }),
      long_running("scan_wedding_folder", "Tarama iptal: {}", {key("weddingId", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     // The id is copied out of the arguments now, because the returned work runs
                     // later and must not refer to them.
                     return [id = a.text("weddingId")](C& c) {
                       return to_json(scanner::scan_wedding_folder(*c.state.db, id));
                     };
                   }),
      long_running("write_contact_json", "İşlem iptal: {}", {key("weddingId", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [id = a.text("weddingId")](C& c) {
                       return contact::to_json(contact::write_contact_json_inner(*c.state.db, id));
                     };
                   }),
  };
}

}  // namespace vellano::commands
