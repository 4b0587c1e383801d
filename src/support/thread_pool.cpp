/*
 * Runs queued jobs on a fixed set of threads that share one queue, with mu_ guarding the queue,
 * the stopping flag and the count of live workers. submit wakes one worker, which takes the oldest
 * job and runs it with the lock released. Ending has two forms: stop and stop_until empty the
 * queue first, while drain leaves it for the workers to finish. The stop token only reaches the
 * jobs through their thread; stopping it does not end the pool.
 */
#include "support/thread_pool.h"

#include <exception>

#include "support/log.h"
#include "support/stop.h"

namespace vellano::support {

ThreadPool::ThreadPool(std::size_t threads, std::stop_token stop) : stop_(std::move(stop)) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the thread exists, because a worker takes itself off the count when it
      // ends; stop_until relies on zero meaning that none is left.
      ++live_workers_;
    }
    try {
      workers_.emplace_back([this] { worker(); });
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      --live_workers_;
      throw;
    }
  }
}

ThreadPool::~ThreadPool() { stop(); }

bool ThreadPool::submit(std::function<void()> job, OnDropped on_dropped) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(Job{std::move(job), std::move(on_dropped)});
  }
  cv_.notify_one();
  return true;
}

bool ThreadPool::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

std::deque<ThreadPool::Job> ThreadPool::take_queue_and_stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& job : dropped) {
    // Called with mu_ released, so the callback may itself call submit or stopped without
    // deadlock.
    if (job.dropped) job.dropped("iş havuzu durduruldu");
  }
  return dropped;
}

void ThreadPool::stop() {
  take_queue_and_stop();
  join_workers();
}

bool ThreadPool::stop_until(std::chrono::steady_clock::time_point deadline) {
  take_queue_and_stop();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Zero is reached only when the workers have left their loops, so the join that follows waits
    // just for the threads to return.
    if (!ended_cv_.wait_until(lock, deadline, [&] { return live_workers_ == 0; })) return false;
  }
  join_workers();
  return true;
}

void ThreadPool::drain() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  join_workers();
}

void ThreadPool::join_workers() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the list out makes a repeated call find nothing to join. The joins run without mu_,
    // which the workers need in order to end.
    workers.swap(workers_);
  }
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A job let go of the pool, which cannot wait for its own worker: it ends right after.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void ThreadPool::worker() {
  stop::ThreadToken token(stop_);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker: it leaves only once the queue is empty, which is how
      // drain gets the remaining jobs run.
      if (queue_.empty()) {
        --live_workers_;
        ended_cv_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job.run();
    } catch (const std::exception& e) {
      log_line("Arka plan işi hata verdi: {}", e.what());
    } catch (...) {
      log_line("Arka plan işi bilinmeyen bir hata verdi");
    }
  }
}

}  // namespace vellano::support
