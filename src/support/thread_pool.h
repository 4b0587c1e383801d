// A fixed pool of worker threads for blocking work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellano::support {

class ThreadPool {
 public:
  // Called with a reason when a queued job will never run (the pool stopped first).
  using OnDropped = std::function<void(const std::string& reason)>;

  explicit ThreadPool(std::size_t threads);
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

  bool stopped() const;

 private:
  struct Job {
    std::function<void()> run;
    OnDropped dropped;
  };
  void worker();
  void join_workers();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vellano::support
