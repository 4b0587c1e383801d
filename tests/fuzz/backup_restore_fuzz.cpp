// A backup archive as the studio might be handed one: the restore reads it entry by entry
// and either restores a sound database or refuses with a Turkish text, leaving the
// current database as it was. After every input the database still opens and passes
// quick_check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backup/backup.h"
#include "db/database.h"
#include "support/error.h"

namespace fs = std::filesystem;

namespace {

struct World {
  fs::path dir;
  fs::path archive;
  std::unique_ptr<vellano::db::DbMutex> db;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    char templ[] = "/tmp/vellano-fuzz-restore-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    w->dir = templ;
    setenv("HOME", templ, 1);
    setenv("XDG_DATA_HOME", (w->dir / "data").c_str(), 1);
    fs::create_directories(w->dir / "data");
    w->archive = w->dir / "input.zip";
    w->db = std::make_unique<vellano::db::DbMutex>(vellano::db::Database((w->dir / "data" / "vellano.db").string()));
    return w;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  {
    std::ofstream out(w.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    (void)vellano::backup::restore_backup(*w.db, w.archive.string());
  } catch (const vellano::support::Error&) {
  }
  auto guard = w.db->lock();
  const std::string check =
      guard->query_row("PRAGMA quick_check", [](vellano::db::Statement& s) { return s.text(0); });
  if (check != "ok") std::abort();
  // Safety copies of successful restores pile up; keep the folder small.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(w.dir / "data", ec)) {
    if (e.path().filename().string().find(".pre-restore-") != std::string::npos) fs::remove(e.path(), ec);
  }
  return 0;
}
