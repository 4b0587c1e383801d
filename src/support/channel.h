// An unbounded channel with many senders and one receiver. Sending never blocks; an item
// sent before the receiver starts waiting stays queued until it is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vellano::support {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the item; false when the receiving end is gone (the item is dropped).
  bool send(T item) const {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class RecvStatus { Item, Timeout, Disconnected };

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->receiver_alive = false;
    s_->items.clear();
  }

  // Waits up to `timeout` for an item. Disconnected once every sender is gone and the
  // queue is empty.
  template <typename Rep, typename Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return RecvStatus::Item;
    }
    return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
  }

  // Takes an item if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vellano::support
