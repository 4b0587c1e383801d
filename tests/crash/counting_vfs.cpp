/*
 * Stands between SQLite and its default VFS and forwards the calls to it. install_counting_vfs
 * looks up that VFS and registers g_vfs as the new default; from then on x_open gives SQLite a
 * File whose method table leads back here, with the real file stored right behind it. Writes,
 * truncations, syncs and deletions pass a named crash point before they are forwarded, while the
 * other calls go straight through.
 */
#include "crash/counting_vfs.h"

#include <sqlite3.h>

#include <cstring>

#include "support/crash_point.h"

namespace vellano::testing::crash {

namespace {

// The real VFS, set once by install_counting_vfs. It also serves as the mark that the layer is
// already installed.
sqlite3_vfs* g_base = nullptr;
// SQLite keeps the pointer it is given at registration, so this needs static lifetime.
sqlite3_vfs g_vfs;

// The file as the counting layer sees it: its own methods, then the real file.
struct File {
  // Must stay the first member: SQLite passes a sqlite3_file pointer that is cast to File.
  sqlite3_file base;
  // Points into the same block, just past this struct; SQLite owns that memory, so nothing is
  // freed here.
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
// The crash point comes before the real write, so a kill here leaves this write undone and the
// earlier ones already handed over. Truncate, sync and delete keep the same order.
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  support::crash_point("sqlite: write");
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  support::crash_point("sqlite: truncate");
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  support::crash_point("sqlite: fsync");
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// The entries are positional and must follow sqlite3_io_methods. Version 3 tells SQLite that the
// shared-memory and the fetch methods are present.
const sqlite3_io_methods kMethods = {
    3,           x_close,          x_read,         x_write,        x_truncate,   x_sync,
    x_file_size, x_lock,           x_unlock,       x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,        x_shm_lock,     x_shm_barrier,  x_shm_unmap,  x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // Zeroing leaves pMethods null if the real open fails before setting it, which the check below
  // relies on.
  std::memset(file->real, 0, static_cast<std::size_t>(g_base->szOsFile));
  const int rc = g_base->xOpen(g_base, name, file->real, flags, out_flags);
  // SQLite calls xClose even after a failed open when pMethods is set.
  file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
  return rc;
}

// In rollback-journal mode, deleting the journal is what commits a transaction, so a kill here
// falls just before the commit.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  support::crash_point("sqlite: delete");
  return g_base->xDelete(g_base, name, sync_dir);
}

// This and the forwarders below hand on g_base instead of the VFS they receive, since the real
// functions expect their own object.
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* sym))(void) { return g_base->xDlSym(g_base, handle, sym); }
void x_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

}  // namespace

void install_counting_vfs() {
  // A second run would find this layer as the default and make it its own base, so each call would
  // forward to itself without end.
  if (g_base) return;
  g_base = sqlite3_vfs_find(nullptr);
  std::memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes per open file. If File takes 16 and the real file 120, it
  // reserves 136, and x_open places the real one at offset 16.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "vellano-crash-counting";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  // The 1 makes this the default, so databases opened without naming a VFS go through it.
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace vellano::testing::crash
