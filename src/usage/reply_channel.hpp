#pragma once
// A bounded channel of capacity one between the usage helper's reader thread and the
// requester. Each item is one parsed reply line or one failure sentence of the reader.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace halvenor::usage {

using ReplyItem = std::variant<nlohmann::json, std::string>;

class ReplyChannel {
 public:
  // Waits while an undelivered item is held; false once the receiving side is gone.
  bool send(ReplyItem item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !item_ || receiver_gone_; });
    if (receiver_gone_) return false;
    item_ = std::move(item);
    changed_.notify_all();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    changed_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    item_.reset();
    changed_.notify_all();
  }
  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  // One item within `timeout`; nothing when none came in time or the sender ended first.
  std::optional<ReplyItem> receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return item_.has_value() || sender_gone_; });
    if (!item_) return std::nullopt;
    ReplyItem out = std::move(*item_);
    item_.reset();
    changed_.notify_all();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ReplyItem> item_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The requester's end: dropping it tells the reader to stop handing over.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplyReceiver(ReplyReceiver&&) = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = default;
  ~ReplyReceiver() {
    if (channel_) channel_->close_receiver();
  }
  std::optional<ReplyItem> receive(std::chrono::milliseconds timeout) { return channel_->receive(timeout); }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

}  // namespace halvenor::usage
