/*
 * Keeps a database row for a contact file write in progress and settles the rows that were left
 * behind. The writer reads the file with file_now, calls begin, writes the file, then calls end.
 * finish_interrupted copies the rows out under one hold of the mutex, then takes each job in turn:
 * it reads the job under a new hold, compares and writes the file without the mutex, and removes
 * the row under another.
 */
#include "scanner/contact_writes.h"

#include <exception>
#include <vector>

#include "db/time.h"
#include "platform/fs.h"
#include "scanner/contact.h"
#include "scanner/paths.h"
#include "support/log.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::scanner::contact_writes {

namespace {

// A copy of one row, so that the statement and the mutex are released before the disk is touched.
struct Mark {
  std::string wedding_id;
  std::string folder_path;
  std::string preset;
  std::optional<std::string> before;
};

// Takes the mutex itself, so the caller must not hold it. A failed delete is just logged: the row
// stays, and a later run compares the file again.
void end_quietly(db::DbMutex& db, const std::string& wedding_id) {
  try {
    auto guard = db.lock();
    end(guard.conn(), wedding_id);
  } catch (const std::exception& e) {
    support::log_line("İletişim dosyası yazım işareti silinemedi: {}", e.what());
  }
}

}  // namespace

// The name comes from the same function the writer uses, so the bytes compared belong to the file
// that would be replaced.
std::optional<std::string> file_now(const std::string& folder_path, std::string_view preset) {
  return platform::fs::read_file(auto_import::join_path(folder_path, auto_import::contact_file_name_for_preset(preset)));
}

void begin(db::Connection& conn, const std::string& wedding_id, const std::string& folder_path,
           std::string_view preset, const std::optional<std::string>& before) {
  auto st = conn.prepare(
      "INSERT OR REPLACE INTO contact_writes (wedding_id, folder_path, preset, before_content, started_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, wedding_id);
  st.bind(2, folder_path);
  st.bind(3, preset);
  st.bind(4, before);
  st.bind(5, db::now_iso());
  st.run();
}

void end(db::Connection& conn, const std::string& wedding_id) {
  conn.execute("DELETE FROM contact_writes WHERE wedding_id = ?1", wedding_id);
}

std::size_t finish_interrupted(db::DbMutex& db) {
  std::vector<Mark> marks;
  try {
    auto guard = db.lock();
    auto st = guard->prepare("SELECT wedding_id, folder_path, preset, before_content FROM contact_writes");
    while (st.step()) marks.push_back(Mark{st.text(0), st.text(1), st.text(2), st.opt_text(3)});
  } catch (const std::exception& e) {
    support::log_line("Yarıda kalan iletişim dosyası yazımları okunamadı: {}", e.what());
    return 0;
  }
  std::size_t written = 0;
  for (const Mark& m : marks) {
    std::optional<wedding::Wedding> job;
    // An unknown job leaves `job` empty and its mark is dropped below; another error says nothing
    // about the job, so the mark is kept.
    try {
      auto guard = db.lock();
      job = wedding::repository::get_wedding(guard.conn(), m.wedding_id);
    } catch (const db::NoRowsError&) {
    } catch (const std::exception& e) {
      support::log_line("Yarıda kalan iletişim dosyası yazımı için iş okunamadı: {}", e.what());
      continue;
    }
    if (!job) {
      end_quietly(db, m.wedding_id);
      continue;
    }
    // Without this test a missing folder would read as a missing file, and a mark that had seen
    // content would be dropped as a manual edit.
    if (!platform::fs::is_directory(m.folder_path)) continue;
    const std::optional<std::string> now = file_now(m.folder_path, m.preset);
    // This must come before the comparison with `before`: a write that was completed but not
    // unmarked also differs from the old content, and would be reported as edited by hand.
    if (now && *now == auto_import::render_contact_file(*job)) {
      end_quietly(db, m.wedding_id);
      continue;
    }
    // Two absent values are equal, so a file that did not exist at the mark and still does not is
    // written now.
    if (now != m.before) {
      support::log_line("İletişim dosyası yazım yarıda kalmıştı, ancak dosya o zamandan beri elle değiştirildi; "
                        "dokunulmadı: {}",
                        m.folder_path);
      end_quietly(db, m.wedding_id);
      continue;
    }
    try {
      auto_import::write_contact_file(m.folder_path, m.preset, *job);
    } catch (const std::exception& e) {
      support::log_line("Yarıda kalan iletişim dosyası yazılamadı ({}): {}", m.folder_path, e.what());
      continue;
    }
    ++written;
    support::log_line("Yarıda kalan iletişim dosyası yazımı tamamlandı: {}", m.folder_path);
    end_quietly(db, m.wedding_id);
  }
  return written;
}

}  // namespace vellano::scanner::contact_writes
