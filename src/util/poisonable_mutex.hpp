#pragma once
// A mutex that remembers that a holder ended abnormally: once an exception has left a scope
// holding it, the mutex counts as poisoned for the rest of the process, so later holders can
// refuse to work on whatever the failed holder may have left half done.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace halvenor::util {

class PoisonableMutex {
 public:
  // Holds the mutex; releases it when destroyed, poisoning it when that happens while an
  // exception that arose in the holder's scope is unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mutex_ != nullptr && std::uncaught_exceptions() > exceptions_) mutex_->poison();
      release();
    }

    // Whether the mutex is poisoned (it may have been before this guard took it).
    bool poisoned() const { return mutex_ != nullptr && mutex_->poisoned(); }
    // Lets go of the mutex early.
    void unlock() { release(); }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m) : mutex_(m), exceptions_(std::uncaught_exceptions()) {}
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->mutex_.unlock();
    }
    PoisonableMutex* mutex_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits as long as it takes. The guard says whether the mutex is poisoned.
  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  // Takes the mutex only when it is free now.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the mutex poisoned for good, as an abnormal end of a holder does.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace halvenor::util
