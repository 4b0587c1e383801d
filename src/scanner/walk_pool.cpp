#include "scanner/walk_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <stop_token>
#include <system_error>
#include <vector>

#include "support/stop.h"

namespace vellano::scanner {

namespace {

// The helpers: a helper takes a walk from the queue and runs its loop; the walk's caller
// runs the same loop (at once, or after work of its own: WalkSet), then takes back the
// queue entries no helper has taken, so it only ever waits for helpers already running
// its loop, and runs other offered walks meanwhile.
class WalkHelpers {
 public:
  static WalkHelpers& shared() {
    // Destroyed with the process's other statics, once every scan has been joined.
    static WalkHelpers helpers(kWalkThreads - 1);
    return helpers;
  }

  WalkHelpers(const WalkHelpers&) = delete;
  WalkHelpers& operator=(const WalkHelpers&) = delete;
  // Stops the helpers (each finishes the loop it runs) and joins them.
  ~WalkHelpers() {
    for (auto& t : threads_) t->request_stop();
    work_cv_.notify_all();
    threads_.clear();
  }

  // Offers walk.loop to up to `helpers` helpers and returns at once; join() must follow.
  void start(WalkOffer& walk, std::size_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t i = 0; i < std::min(helpers, threads_.size()); ++i) queue_.push_back(&walk);
    }
    work_cv_.notify_all();
    done_cv_.notify_all();  // a caller waiting in join() may take it too
  }

  // Takes back the offers no helper has taken and returns once every helper that took
  // one has left walk.loop, running other offered walks while it waits.
  void join(WalkOffer& walk) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &walk), queue_.end());
    while (walk.running > 0) {
      if (queue_.empty()) {
        done_cv_.wait(lock);
        continue;
      }
      run_one(lock);
    }
  }

 private:
  explicit WalkHelpers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      auto thread = std::make_unique<support::LoopThread>();
      try {
        thread->start([this](std::stop_token stop) { serve(stop); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: callers walk alone
      }
      threads_.push_back(std::move(thread));
    }
  }

  // A helper's loop, on its own thread, until its token stops.
  void serve(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!work_cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      run_one(lock);
    }
  }

  // Runs the first walk of the queue; lock is held on entry and on return.
  void run_one(std::unique_lock<std::mutex>& lock) {
    WalkOffer* walk = queue_.front();
    queue_.pop_front();
    ++walk->running;
    lock.unlock();
    walk->loop();  // catches its own errors
    lock.lock();
    --walk->running;
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable done_cv_;
  std::deque<WalkOffer*> queue_;
  std::vector<std::unique_ptr<support::LoopThread>> threads_;
};

}  // namespace

WalkSet::WalkSet(std::size_t count, std::function<void(std::size_t)> walk) : count_(count), walk_(std::move(walk)) {
  offer_.loop = [this] { run_loop(); };
}

WalkSet::~WalkSet() {
  next_.store(count_);
  join();
}

void WalkSet::start(std::size_t helpers) {
  if (helpers == 0 || count_ == 0) return;
  WalkHelpers::shared().start(offer_, std::min(helpers, count_));
  started_ = true;
}

void WalkSet::finish() {
  offer_.loop();
  join();
  if (failure_) std::rethrow_exception(failure_);
}

void WalkSet::run_loop() {
  try {
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) walk_(i);
  } catch (...) {
    std::lock_guard<std::mutex> lock(failure_mu_);
    if (!failure_) failure_ = std::current_exception();
    next_.store(count_);
  }
}

void WalkSet::join() {
  if (!started_) return;
  WalkHelpers::shared().join(offer_);
  started_ = false;
}

void on_walk_threads(std::size_t count, const std::function<void(std::size_t)>& walk) {
  if (count == 0) return;
  WalkSet set(count, walk);
  set.start(std::min(kWalkThreads, count) - 1);
  set.finish();
}

}  // namespace vellano::scanner
