// Stopping the program's background work.
//
// The program has one stop request (owned by app/); every loop is handed a token of it.
// A loop that calls into code which blocks on the network (IMAP, SMTP, HTTP over
// libcurl) also installs its token as the token of its thread, so that the transfer is
// cut off when the stop comes instead of running to its time-out: libcurl asks the
// progress callback about once a second even while nothing moves.
//
// LoopThread is a thread that belongs to the object that starts it: it ends when that
// object asks it to, when the program's token is stopped, or when the object is
// destroyed (which waits for it). Unlike a plain join, join_until gives up at a deadline,
// which the exit uses to decide whether the program may end in order.
//
// ThreadGroup is the owner of short pieces of work that come and go (a background ZIP
// build, a tunnel program's output reader, a streamed answer): each runs on a LoopThread
// of the group, and the group's owner joins them all at its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace vellano::support::stop {

// The token installed for this thread, or a token that never stops.
std::stop_token current();

// Installs `token` as this thread's token while it lives, then puts back the one before.
class ThreadToken {
 public:
  explicit ThreadToken(std::stop_token token);
  ~ThreadToken();
  ThreadToken(const ThreadToken&) = delete;
  ThreadToken& operator=(const ThreadToken&) = delete;

 private:
  std::stop_token previous_;
};

// Makes a libcurl easy handle give up (CURLE_ABORTED_BY_CALLBACK) once the token of the
// thread that performs it is stopped. Takes a CURL*; returns the CURLcode of setting the
// callback (0 when set).
int abort_curl_on_stop(void* curl_easy_handle);

// Waits `period` or until `token` is stopped, whichever comes first. Returns false when
// the token was stopped.
bool sleep_for(const std::stop_token& token, std::chrono::steady_clock::duration period);

}  // namespace vellano::support::stop

namespace vellano::support {

class LoopThread {
 public:
  using Body = std::function<void(std::stop_token)>;

  LoopThread() = default;
  // Asks the thread to stop and waits for it.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs body(token) on a new thread, with the token installed as the thread's token.
  // The token stops on request_stop(), when `outer` stops, and on destruction. A thread
  // started before is asked to stop and waited for first. Throws std::system_error when
  // no thread can be made.
  void start(Body body, std::stop_token outer = {});
  void request_stop();
  // Whether the thread has been started and not joined yet.
  bool joinable() const { return thread_.joinable(); }
  // Whether the body has returned (also true before any start).
  bool finished() const;
  // Waits for the body to return until `deadline`, then joins the thread. Returns false,
  // leaving the thread running, when the deadline came first. True when nothing runs.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Waits for the thread without a deadline.
  void join();

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;  // the stops are in place: the body may begin
    bool finished = false;
  };
  friend class ThreadGroup;
  // start(), with the thread's own token stopped before the body begins when `stopped`.
  void launch(Body body, std::stop_token outer, bool stopped);
  void forget_outer();

  std::shared_ptr<Done> done_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> outer_link_;
  std::jthread thread_;
};

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Asks every thread to stop and waits for them all.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs body(token) on a new thread of the group (LoopThread::start): the token stops
  // when `outer` stops, when the group is asked to stop and when the group goes; once
  // the group has been asked to stop, a body started later finds its token stopped
  // already. Threads whose bodies have returned are joined first. Any thread. Throws
  // std::system_error when no thread can be made.
  void start(LoopThread::Body body, std::stop_token outer = {});
  // Asks every thread, and every one started later, to stop. Any thread; harmless when
  // repeated; never waits.
  void request_stop();
  bool stop_requested() const;
  // Waits until `deadline` for every thread's body to return and joins it. Returns
  // whether all were joined; those that were not are left running and kept. Must not be
  // called from a thread of the group for that thread (it is left running).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Waits for every thread without a deadline.
  void join();
  // Whether a thread has been started and not joined yet.
  bool any_joinable() const;

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::list<LoopThread> threads_;
};

}  // namespace vellano::support
