/*
 * Runs the job commands against the register, holding the database mutex around the register calls
 * and the audit entries that follow them. Disk work is kept outside the lock: a folder is looked
 * at before it is taken, and gallery packages are removed after it is released. Audit entries are
 * written once the change stands, through a helper that holds back standard exceptions, so a
 * failed entry does not fail the command. The table at the end reads the arguments and turns the
 * results into JSON.
 */
#include "commands/wedding.h"

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <exception>

#include "audit/audit.h"
#include "db/record_fields.h"
#include "delivery/packaging.h"
#include "platform/fs.h"
#include "scanner/import_values.h"
#include "scanner/watched_roots.h"
#include "support/error.h"
#include "support/log.h"
#include "wedding/label.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::commands::wedding {

namespace {

namespace repo = vellano::wedding::repository;

constexpr const char* kUnknownJobFolderText = "Klasör eklenemedi: düğün kaydı bulunamadı";

// The audit log must never turn a done change into a failed command; the lost entry is
// reported on standard error instead.
void audit_best_effort(db::Connection& conn, const std::string& action,
                       const std::optional<std::string>& wedding_id,
                       const std::optional<std::string>& resource_id, const std::string& details) {
  try {
    vellano::audit::log_audit(conn, action, wedding_id, resource_id, details);
  } catch (const std::exception& e) {
    support::log_line("Denetim kaydı yazılamadı ({}): {}", action, e.what());
  }
}

// The job's label, or the id itself when the job cannot be read.
std::string label_for_deletion(db::Connection& conn, const std::string& id) {
  try {
    // Two ways lead to the id: job_label gives no value, or it throws. Either way the deletion
    // goes on.
    return vellano::wedding::job_label(conn, id).value_or(id);
  } catch (const std::exception&) {
    return id;
  }
}

}  // namespace

vellano::wedding::Wedding get_wedding(db::DbMutex& db, const std::string& id) {
  // The guard lives until the function returns, so the record is fully read before another user of
  // the mutex gets the connection.
  auto guard = db.lock();
  return repo::get_wedding(guard.conn(), id);
}

std::vector<vellano::wedding::Wedding> list_weddings(db::DbMutex& db,
                                                     const std::optional<std::string>& status_filter) {
  auto guard = db.lock();
  return repo::list_weddings(guard.conn(), status_filter);
}

vellano::wedding::Wedding create_wedding(db::DbMutex& db, const vellano::wedding::CreateWeddingInput& input) {
  // The folder is looked at before the lock: a slow or unplugged disk must not hold up
  // every other user of the database.
  std::optional<bool> folder_accessible;
  // Three states reach the repository: no value when the input names no folder, otherwise true or
  // false for the folder's state.
  if (input.folder_path) folder_accessible = repo::folder_accessible(*input.folder_path);
  auto guard = db.lock();
  auto created = repo::create_wedding(guard.conn(), input, folder_accessible);
  // Id and venue come from the created record, so the entry describes what was stored and not what
  // was asked for.
  audit_best_effort(guard.conn(), "wedding.create", created.id, created.id,
                    fmt::format("Düğün kaydı oluşturuldu: {}", created.venue));
  return created;
}

vellano::wedding::Wedding update_wedding(db::DbMutex& db, const vellano::wedding::Wedding& wedding) {
  auto guard = db.lock();
  std::optional<vellano::wedding::Wedding> old;
  try {
    // Read before the update, since the earlier values are gone afterwards. The same guard covers
    // both steps, so no other user of the mutex can change the job in between.
    old = repo::get_wedding(guard.conn(), wedding.id);
  } catch (const std::exception&) {
    // the update below reports the unknown job
  }
  // Ties the update to forgetting the imported values: a failure before the commit keeps neither,
  // so a typed value is not stored while it still counts as imported.
  db::Transaction tx(guard.conn());
  auto stored = repo::update_wedding(guard.conn(), wedding);
  // What the studio changed is its own from now on: no folder import writes over it.
  if (old) {
    namespace ai = vellano::scanner::auto_import;
    std::vector<ai::JobField> typed;
    // Compared with the stored record, not with the input, so a field counts as changed only when
    // the row ends up different. Moving the date from 2024-05-01 to 2024-06-01 and leaving the
    // rest alone gives a list holding just JobField::date.
    if (old->date != stored.date) typed.push_back(ai::JobField::date);
    if (old->time != stored.time) typed.push_back(ai::JobField::time);
    if (old->venue != stored.venue) typed.push_back(ai::JobField::venue);
    if (old->bride_name != stored.bride_name) typed.push_back(ai::JobField::bride_name);
    if (old->groom_name != stored.groom_name) typed.push_back(ai::JobField::groom_name);
    ai::forget_imported_values(guard.conn(), stored.id, typed);
  }
  tx.commit();
  // Written after the commit, so an update that was rolled back leaves no entry.
  audit_best_effort(guard.conn(), "wedding.update", stored.id, stored.id,
                    fmt::format("İletişim güncellendi: {} / {}", stored.email_primary,
                                stored.phone_primary));
  // Each changed contact of the job, old value and new.
  if (old) {
    // Treats an absent contact as empty text: going from none to "" writes no entry, while going
    // from none to "555" writes one with nothing before the arrow.
    const auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    const std::tuple<const char*, std::string, std::string> fields[] = {
        {"E-posta", old->email_primary, stored.email_primary},
        {"İkinci e-posta", text(old->email_secondary), text(stored.email_secondary)},
        {"Telefon", old->phone_primary, stored.phone_primary},
        {"İkinci telefon", text(old->phone_secondary), text(stored.phone_secondary)},
    };
    // Changing the main phone and the second e-mail gives two contact.update entries after the
    // wedding.update one, in the order of the table. Without an old record there is nothing to
    // compare, and only wedding.update is written.
    for (const auto& [field, before, after] : fields)
      if (before != after)
        audit_best_effort(guard.conn(), "contact.update", stored.id, std::nullopt,
                          fmt::format("Müşteri iletişim bilgisi değişti ({}): {} → {}", field, before, after));
  }
  return stored;
}

void delete_wedding(db::DbMutex& db, const std::string& id) {
  {
    // The inner block ends the lock before the package files are removed. A deletion that throws
    // leaves the function from here, so the packages stay with the job.
    auto guard = db.lock();
    // Taken while the job can still be read; after the deletion the entry could show only the id.
    const std::string label = label_for_deletion(guard.conn(), id);
    repo::delete_wedding(guard.conn(), id);
    // The job is gone by now, so the entry has no wedding id and carries the old one as its
    // resource.
    audit_best_effort(guard.conn(), "wedding.delete", std::nullopt, id,
                      fmt::format("Düğün kaydı silindi: {}", label));
  }
  // The job's kept gallery packages go with it (files only: the mutex is not needed).
  delivery::remove_job_gallery_packages(id);
}

std::vector<vellano::wedding::WeddingSearchResult> search_weddings(db::DbMutex& db,
                                                                   const std::optional<std::string>& date,
                                                                   const std::optional<std::string>& venue,
                                                                   const std::optional<std::string>& names) {
  auto guard = db.lock();
  return vellano::wedding::search::search_weddings(guard.conn(), date, venue, names);
}

vellano::wedding::WeddingFolder add_wedding_folder(db::DbMutex& db, const support::Sender<std::string>& watch,
                                                   const std::string& wedding_id, const std::string& path,
                                                   const std::optional<std::string>& label) {
  // A folder that is not there as it is added is refused, not stored as cut off.
  if (!platform::fs::is_directory(path)) throw support::Error(scanner::missing_folder_text(path));
  // The check above threw for whatever is not a directory, so the row starts out as accessible.
  // That check runs before the lock, so a slow disk does not keep the database from others.
  const bool accessible = true;
  auto guard = db.lock();
  vellano::wedding::WeddingFolder folder;
  try {
    // Only an absent label gets the default; an empty one that was given is passed on as it is.
    folder = repo::add_folder(guard.conn(), wedding_id, path, label.value_or(repo::kDefaultFolderLabel),
                              accessible);
  } catch (const db::SqliteError& e) {
    // The extended code tells a missing job from other constraint failures, such as a duplicate,
    // which share the primary code SQLITE_CONSTRAINT.
    if (e.extended_code() == SQLITE_CONSTRAINT_FOREIGNKEY) {
      throw support::Error::wrap(kUnknownJobFolderText, e);
    }
    // Other database errors keep their own type and text.
    throw;
  }
  // Sent only once the row is stored, so the watcher does not hear of a folder the database
  // refused.
  watch.send(path);
  return folder;
}

std::vector<vellano::wedding::WeddingFolder> get_wedding_folders(db::DbMutex& db, const std::string& wedding_id) {
  auto guard = db.lock();
  return repo::get_folders(guard.conn(), wedding_id);
}

void remove_wedding_folder(db::DbMutex& db, const std::string& folder_id) {
  auto guard = db.lock();
  repo::remove_folder(guard.conn(), folder_id);
}

}  // namespace vellano::commands::wedding

namespace vellano::commands {

CommandList job_rows() {
  namespace w = wedding;
  using db::record_fields::to_json_list;
  using C = CommandContext;
  // Every row here is synchronous, so a command that waits for the mutex or a disk also holds back
  // the synchronous commands behind it.
  return {
      sync("get_wedding", {key("id", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json(w::get_wedding(*c.state.db, a.text("id"))); }),
      sync("list_weddings", {key("statusFilter", Kind::Text, Optional)},
           [](C& c, const Args& a) { return to_json_list(w::list_weddings(*c.state.db, a.opt_text("statusFilter"))); }),
      sync("create_wedding", {key("input", Kind::Record, Required)},
           [](C& c, const Args& a) {
             // The record is parsed before the command runs, so the mutex is not held meanwhile.
             auto input = a.record("input", vellano::wedding::create_wedding_input_from_json);
             return to_json(w::create_wedding(*c.state.db, input));
           }),
      sync("update_wedding", {key("wedding", Kind::Record, Required)},
           [](C& c, const Args& a) {
             auto wedding = a.record("wedding", vellano::wedding::wedding_from_json);
             return to_json(w::update_wedding(*c.state.db, wedding));
           }),
      sync("delete_wedding", {key("id", Kind::Text, Required)},
           [](C& c, const Args& a) {
             w::delete_wedding(*c.state.db, a.text("id"));
             return nothing();
           }),
      sync("search_weddings",
           {key("date", Kind::Text, Optional), key("venue", Kind::Text, Optional), key("names", Kind::Text, Optional)},
           [](C& c, const Args& a) {
             auto date = a.opt_text("date");
             auto venue = a.opt_text("venue");
             auto names = a.opt_text("names");
             return to_json_list(w::search_weddings(*c.state.db, date, venue, names));
           }),
      sync("add_wedding_folder",
           {key("weddingId", Kind::Text, Required), key("path", Kind::Text, Required), key("label", Kind::Text, Optional)},
           [](C& c, const Args& a) {
             // Read into locals one by one, because C++ leaves open the order in which call
             // arguments are evaluated, and that order would decide which missing key is reported
             // first.
             auto wedding_id = a.text("weddingId");
             auto path = a.text("path");
             auto label = a.opt_text("label");
             return to_json(w::add_wedding_folder(*c.state.db, c.state.watch_sender, wedding_id, path, label));
           }),
      sync("get_wedding_folders", {key("weddingId", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json_list(w::get_wedding_folders(*c.state.db, a.text("weddingId"))); }),
      sync("remove_wedding_folder", {key("folderId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             w::remove_wedding_folder(*c.state.db, a.text("folderId"));
             return nothing();
           }),
  };
}

}  // namespace vellano::commands
