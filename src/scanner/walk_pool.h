// The threads that walk a scan's folders beside the caller.
//
// A job folder's sub-folders, and the folders of jobs scanned together, are walked on up
// to kWalkThreads threads, the caller's among them: the listing and stat calls wait on the
// kernel and the disk, not on one another. The kWalkThreads - 1 helper threads are made at
// the first walk and kept for the process, so that a pass over thousands of small jobs
// does not start and end threads for each part of them. They belong to the pool: each is
// a support::LoopThread whose token stops when the pool is destroyed at the process's
// orderly exit (after app::Background has joined every scan), and the pool joins them
// then. No database mutex is taken here; walks must not hold one while they wait for the
// disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

namespace vellano::scanner {

inline constexpr std::size_t kWalkThreads = 4;

// One walk offered to the helpers: the loop each helper that takes it runs, and how many
// run it now (guarded by the pool's mutex). Owned by a WalkSet.
struct WalkOffer {
  std::function<void()> loop;
  std::size_t running = 0;
};

// walk(i) for every i below count, shared by the helpers and the caller: each index is
// walked once, by whichever thread takes it first. The helpers may start on it while the
// caller does something else (start()); finish() walks what they have not taken on the
// caller's thread and waits for the rest. While it waits, the caller runs the walks that
// the helpers offer (a large job's sub-folders) rather than idle: such a walk never waits
// for the one being finished, so this cannot deadlock. A walk may start walks of its own;
// it runs them itself when every helper is busy. Used from one thread (its owner).
class WalkSet {
 public:
  WalkSet(std::size_t count, std::function<void(std::size_t)> walk);
  WalkSet(const WalkSet&) = delete;
  WalkSet& operator=(const WalkSet&) = delete;
  // Left without finish() (the caller's own work failed): the indexes no thread has taken
  // are dropped, and the helpers still walking are waited for, since they use the set.
  ~WalkSet();

  // Offers the walks to up to `helpers` helpers and returns at once.
  void start(std::size_t helpers);

  // Walks every index no thread has taken, waits for the helpers, and throws the first
  // error of a walk.
  void finish();

 private:
  void run_loop();
  void join();

  const std::size_t count_;
  const std::function<void(std::size_t)> walk_;
  std::atomic<std::size_t> next_{0};
  std::mutex failure_mu_;
  std::exception_ptr failure_;
  WalkOffer offer_;
  bool started_ = false;
};

// Runs walk(i) for every i below count on up to kWalkThreads threads, the caller's among
// them. Throws the first error of a walk, once every thread has left it.
void on_walk_threads(std::size_t count, const std::function<void(std::size_t)>& walk);

}  // namespace vellano::scanner
