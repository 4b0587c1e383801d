// A fixed pool of worker threads for blocking work.
#pragma once

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vellano::support {

class ThreadPool {
 public:
  // Called with a reason when a queued job will never run (the pool stopped first).
  using OnDropped = std::function<void(const std::string& reason)>;

  // `stop` becomes each worker's thread token (support/stop.h): a job that waits on the
  // network gives up when it is stopped.
  explicit ThreadPool(std::size_t threads, std::stop_token stop = {});
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. Returns false, without calling anything, when the pool is stopped.
  // A job that throws is caught and logged (support::log_line); jobs should catch
  // their own errors and answer their caller themselves.
  bool submit(std::function<void()> job, OnDropped on_dropped = {});

  // Stops taking jobs, lets running jobs end, reports queued ones through their
  // OnDropped, and joins the workers. Harmless when repeated.
  void stop();

  // Stops taking jobs, runs every job already queued, and joins the workers. Harmless
  // when repeated; a later stop() finds nothing to drop.
  void drain();

  // stop(), except that running jobs are waited for only until `deadline`. Returns
  // whether every worker has ended and been joined; on false the workers still running
  // are left to end on their own and the pool must not be destroyed before they do.
  bool stop_until(std::chrono::steady_clock::time_point deadline);

  bool stopped() const;

 private:
  struct Job {
    std::function<void()> run;
    OnDropped dropped;
  };
  void worker();
  void join_workers();
  std::deque<Job> take_queue_and_stop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::condition_variable ended_cv_;
  std::size_t live_workers_ = 0;
  std::stop_token stop_;
  std::vector<std::thread> workers_;
};

}  // namespace vellano::support
