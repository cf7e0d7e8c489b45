#pragma once
// One-shot channel: one value from one thread to another. A sender dropped without sending
// wakes the receiver with nothing, so a waiting caller never hangs on lost work.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace halvenor::shell {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;  // sent, or the sender is gone
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) { close(); s_ = std::move(o.s_); }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Gives the value to the receiver; false when already sent.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closed) return false;
      s_->value.emplace(std::move(value));
      s_->closed = true;
    }
    s_->ready.notify_all();
    s_.reset();
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->closed = true;
    }
    s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

  // Waits for the value; nothing when the sender was dropped without sending.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return s_->closed; });
    return take(lock);
  }

  // As recv, but gives up after the timeout (nothing then, and the value may still come).
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(s_->mutex);
    if (!s_->ready.wait_for(lock, timeout, [&] { return s_->closed; })) return std::nullopt;
    return take(lock);
  }

  bool ready() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace halvenor::shell
