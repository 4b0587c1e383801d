#include "scanner/job_folders.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

#include "platform/fs.h"
#include "db/folder_scope.h"
#include "scanner/paths.h"
#include "support/clock.h"

namespace vellano::scanner {

namespace {

std::string_view trimmed(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool by_canonical(const JobFolderSet::Folder& a, const JobFolderSet::Folder& b) {
  return std::tie(a.canonical, a.wedding_id) < std::tie(b.canonical, b.wedding_id);
}

struct Less {
  bool operator()(const JobFolderSet::Folder& a, std::string_view b) const { return a.canonical < b; }
  bool operator()(std::string_view a, const JobFolderSet::Folder& b) const { return a < b.canonical; }
};

const std::vector<std::string> kNone;

}  // namespace

JobFolderSet JobFolderSet::build(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<Folder> folders;
  folders.reserve(rows.size());
  // Folder rows of one parent share most of their path; resolving each path whole is
  // still the only way to follow a link anywhere in it.
  for (const auto& [wedding_id, path] : rows) {
    folders.push_back(Folder{auto_import::canonical_folder_path(path), wedding_id});
  }
  return from_canonical(std::move(folders));
}

JobFolderSet JobFolderSet::from_canonical(std::vector<Folder> folders) {
  JobFolderSet set;
  for (auto& f : folders) {
    f.canonical = std::string(trimmed(f.canonical));
    set.by_job_[f.wedding_id].push_back(f.canonical);
  }
  std::sort(folders.begin(), folders.end(), by_canonical);
  set.folders_ = std::move(folders);
  return set;
}

const std::vector<std::string>& JobFolderSet::own(const std::string& wedding_id) const {
  auto it = by_job_.find(wedding_id);
  return it == by_job_.end() ? kNone : it->second;
}

std::vector<std::string> JobFolderSet::others_within(std::string_view root, std::string_view wedding_id) const {
  root = trimmed(root);
  std::vector<std::string> out;
  auto take = [&](std::vector<Folder>::const_iterator from, std::vector<Folder>::const_iterator to) {
    for (auto it = from; it != to; ++it) {
      if (it->wedding_id == wedding_id || !platform::fs::path_within(it->canonical, root)) continue;
      if (out.empty() || out.back() != it->canonical) out.push_back(it->canonical);
    }
  };
  if (root.empty()) return out;
  if (root == "/") {
    take(folders_.begin(), folders_.end());
    return out;
  }
  const auto same = std::equal_range(folders_.begin(), folders_.end(), root, Less{});
  take(same.first, same.second);
  // Everything below root sorts between root + "/" and root + "0" ('0' follows '/').
  const std::string below = std::string(root) + "/";
  const std::string after = std::string(root) + "0";
  take(std::lower_bound(folders_.begin(), folders_.end(), std::string_view(below), Less{}),
       std::lower_bound(folders_.begin(), folders_.end(), std::string_view(after), Less{}));
  return out;
}

bool JobFolderSet::other_holds(std::string_view path, std::string_view wedding_id, std::string_view within) const {
  if (folders_.empty()) return false;
  std::string_view p = trimmed(path);
  for (;;) {
    if (!within.empty() && !platform::fs::path_within(p, within)) return false;
    const auto same = std::equal_range(folders_.begin(), folders_.end(), p, Less{});
    for (auto it = same.first; it != same.second; ++it) {
      if (it->wedding_id != wedding_id) return true;
    }
    if (p == "/" || p.empty()) return false;
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    p = slash == 0 ? std::string_view("/") : p.substr(0, slash);
  }
}

bool JobFolderSet::belongs(std::string_view path, const std::string& wedding_id) const {
  const auto& mine = own(wedding_id);
  if (mine.empty()) return !other_holds(path, wedding_id);
  for (const auto& f : mine) {
    if (platform::fs::path_within(path, f) && !other_holds(path, wedding_id, f)) return true;
  }
  return false;
}

std::shared_ptr<const JobFolderSet> job_folder_set(db::DbMutex& db) {
  constexpr auto kMaxAge = std::chrono::seconds(10);
  struct Cached {
    const db::DbMutex* owner = nullptr;
    std::string path;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point built_at;
    std::shared_ptr<const JobFolderSet> set;
  };
  static std::mutex cache_mutex;
  static Cached cache;
  // One builder at a time: scans started together wait for one build rather than each
  // resolving every folder.
  static std::mutex build_mutex;

  auto fresh = [&](std::uint64_t generation) -> std::shared_ptr<const JobFolderSet> {
    std::lock_guard lock(cache_mutex);
    if (cache.set && cache.owner == &db && cache.path == db.path() && cache.generation == generation &&
        support::clock::steady_now() - cache.built_at < kMaxAge) {
      return cache.set;
    }
    return nullptr;
  };

  if (auto set = fresh(db::folder_scope_generation())) return set;
  std::unique_lock build(build_mutex, std::try_to_lock);
  if (!build.owns_lock()) {
    // Another caller is building. A set of the same folder rows that has only grown old is
    // used meanwhile: the build resolves every folder again (hundreds of milliseconds in a
    // large archive), and a command asking for one job's files must not wait for it.
    {
      std::lock_guard lock(cache_mutex);
      if (cache.set && cache.owner == &db && cache.path == db.path() && cache.generation == db::folder_scope_generation()) {
        return cache.set;
      }
    }
    build.lock();
  }
  // Read before the rows: a change committed after this reading moves the generation,
  // and the next caller builds again.
  const std::uint64_t generation = db::folder_scope_generation();
  if (auto set = fresh(generation)) return set;
  const auto started = support::clock::steady_now();
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto guard = db.lock();
    auto st = guard->prepare("SELECT wedding_id, path FROM wedding_folders");
    while (st.step()) {
      try {
        rows.emplace_back(st.text(0), st.text(1));
      } catch (const db::SqliteError&) {
        // A row without a job or path names no folder.
      }
    }
  }
  auto set = std::make_shared<const JobFolderSet>(JobFolderSet::build(rows));
  {
    std::lock_guard lock(cache_mutex);
    cache = Cached{&db, db.path(), generation, started, set};
  }
  return set;
}

}  // namespace vellano::scanner
