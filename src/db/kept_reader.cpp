#include "db/kept_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>

namespace vellano::db {

struct KeptReader::Slot {
  std::mutex mu;
  std::optional<Connection> conn;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

using Slot = KeptReader::Slot;

// Every thread's slot. Lock order: the registry, then a slot; a use locks its own slot
// only.
struct Registry {
  std::mutex mu;
  std::vector<Slot*> slots;
};

// Never destroyed: threads that end after the static objects were torn down still
// unregister.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<std::uint64_t> g_opens{0};

// The thread's slot, registered on the thread's first use and dropped when it ends.
struct SlotOwner {
  std::unique_ptr<Slot> slot;
  ~SlotOwner() {
    if (!slot) return;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.slots.erase(std::remove(r.slots.begin(), r.slots.end(), slot.get()), r.slots.end());
    slot.reset();
  }
};

thread_local SlotOwner t_owner;

Slot& own_slot() {
  if (!t_owner.slot) {
    auto s = std::make_unique<Slot>();
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.slots.push_back(s.get());
    t_owner.slot = std::move(s);
  }
  return *t_owner.slot;
}

}  // namespace

KeptReader::KeptReader(const std::string& path) : slot_(&own_slot()), lock_(slot_->mu) {
  // Taken before the open: a file replaced between the two leaves a mismatch the next use
  // sees, never a connection that looks current on the replaced file.
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (slot_->conn && (slot_->path != path || !there || st.st_dev != slot_->dev || st.st_ino != slot_->ino))
    slot_->conn.reset();
  if (!slot_->conn) {
    Connection c(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(c.raw(), 5000);
    g_opens.fetch_add(1, std::memory_order_relaxed);
    slot_->conn.emplace(std::move(c));
    slot_->path = path;
    slot_->dev = there ? st.st_dev : 0;
    slot_->ino = there ? st.st_ino : 0;
  }
}

KeptReader::~KeptReader() {
  if (!slot_->conn) return;
  sqlite3* db = slot_->conn->raw();
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  // One that cannot leave its transaction would hold its snapshot, and keep a checkpoint
  // of the log from finishing, until the thread ends: it goes.
  if (sqlite3_get_autocommit(db) == 0) slot_->conn.reset();
}

Connection& KeptReader::conn() { return *slot_->conn; }

void KeptReader::discard() { slot_->conn.reset(); }

KeptReaderFence::KeptReaderFence() : registry_(registry().mu) {
  for (Slot* s : registry().slots) {
    slots_.emplace_back(s->mu);
    s->conn.reset();
  }
}

KeptReaderFence::~KeptReaderFence() {
  slots_.clear();
  registry_.unlock();
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
std::uint64_t kept_reader_opens() { return g_opens.load(); }
std::size_t kept_readers_open() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (Slot* s : r.slots) {
    std::lock_guard sl(s->mu);
    n += s->conn.has_value();
  }
  return n;
}
}  // namespace testing
#endif

}  // namespace vellano::db
