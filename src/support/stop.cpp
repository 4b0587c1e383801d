#include "support/stop.h"

#include <curl/curl.h>

#include <exception>
#include <utility>

#include "support/log.h"

namespace vellano::support::stop {

namespace {

thread_local std::stop_token t_token;

// Runs on the thread that performs the transfer, so the thread's token is the one to ask.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return t_token.stop_requested() ? 1 : 0;
}

}  // namespace

std::stop_token current() { return t_token; }

ThreadToken::ThreadToken(std::stop_token token) : previous_(std::exchange(t_token, std::move(token))) {}

ThreadToken::~ThreadToken() { t_token = std::move(previous_); }

int abort_curl_on_stop(void* curl_easy_handle) {
  CURL* c = static_cast<CURL*>(curl_easy_handle);
  CURLcode rc = curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return static_cast<int>(rc);
}

bool sleep_for(const std::stop_token& token, std::chrono::steady_clock::duration period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, token, period, [] { return false; });
  return !token.stop_requested();
}

}  // namespace vellano::support::stop

namespace vellano::support {

LoopThread::~LoopThread() {
  request_stop();
  join();
}

void LoopThread::start(Body body, std::stop_token outer) { launch(std::move(body), std::move(outer), false); }

void LoopThread::launch(Body body, std::stop_token outer, bool stopped) {
  if (thread_.joinable()) {
    request_stop();
    join();
  }
  auto done = std::make_shared<Done>();
  thread_ = std::jthread([body = std::move(body), done](std::stop_token token) mutable {
    {
      // The body begins only once its stops are in place, so that a token stopped
      // before the start (the outer one, or the owner's) is seen stopped from its first
      // look rather than a moment later.
      std::unique_lock<std::mutex> lock(done->mu);
      done->cv.wait(lock, [&] { return done->go; });
    }
    {
      // The body and what it holds go before the end is signalled, so that a joined
      // thread has let go of everything.
      Body run = std::move(body);
      stop::ThreadToken installed(token);
      try {
        run(token);
      } catch (const std::exception& e) {
        log_line("Arka plan döngüsü durdu: {}", e.what());
      } catch (...) {
        log_line("Arka plan döngüsü bilinmeyen bir hatayla durdu");
      }
    }
    {
      std::lock_guard<std::mutex> lock(done->mu);
      done->finished = true;
    }
    done->cv.notify_all();
  });
  done_ = done;
  if (outer.stop_possible()) {
    std::stop_source mine = thread_.get_stop_source();
    outer_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(outer), std::function<void()>([mine]() mutable { mine.request_stop(); }));
  }
  if (stopped) thread_.request_stop();
  {
    std::lock_guard<std::mutex> lock(done->mu);
    done->go = true;
  }
  done->cv.notify_all();
}

void LoopThread::request_stop() { thread_.request_stop(); }

bool LoopThread::finished() const {
  if (!done_) return true;
  std::lock_guard<std::mutex> lock(done_->mu);
  return done_->finished;
}

bool LoopThread::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  {
    std::unique_lock<std::mutex> lock(done_->mu);
    if (!done_->cv.wait_until(lock, deadline, [&] { return done_->finished; })) return false;
  }
  thread_.join();
  outer_link_.reset();
  return true;
}

void LoopThread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The body itself let go of its owner, which cannot wait for its own thread: the
    // thread ends on its own right after.
    thread_.detach();
    return;
  }
  thread_.join();
  outer_link_.reset();
}

ThreadGroup::~ThreadGroup() {
  request_stop();
  join();
}

void ThreadGroup::start(LoopThread::Body body, std::stop_token outer) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished()) {
      it->join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.emplace_back();
  try {
    threads_.back().launch(std::move(body), std::move(outer), stopped_);
  } catch (...) {
    threads_.pop_back();
    throw;
  }
}

void ThreadGroup::request_stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  for (auto& t : threads_) t.request_stop();
}

bool ThreadGroup::stop_requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool ThreadGroup::join_until(std::chrono::steady_clock::time_point deadline) {
  // Waited for outside the lock, so that a body may start another piece meanwhile.
  std::list<LoopThread> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.splice(taken.end(), threads_);
  }
  bool all = true;
  for (auto it = taken.begin(); it != taken.end();) {
    if (it->join_until(deadline)) {
      it = taken.erase(it);
    } else {
      all = false;
      ++it;
    }
  }
  if (!taken.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.splice(threads_.end(), taken);
  }
  return all;
}

void ThreadGroup::join() {
  for (;;) {
    std::list<LoopThread> taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) return;
      taken.splice(taken.end(), threads_);
    }
    for (auto& t : taken) t.join();
  }
}

bool ThreadGroup::any_joinable() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& t : threads_)
    if (t.joinable()) return true;
  return false;
}

}  // namespace vellano::support
