/*
 * Runs queued jobs on detached threads that start on demand and leave after an idle period. A pool
 * and its threads share one state block, so a thread can finish after the pool object is gone. The
 * mutex guards the queue and the counters; jobs run and are destroyed outside it.
 */
#include "shell/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/os_error.hpp"

namespace halvenor::shell {

inline constexpr const char* kPoolStopped = "The runtime has stopped.";

struct ThreadPool::Shared {
  std::string name;
  PoolLimits limits;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopped = false;
};

namespace {

void worker_loop(std::shared_ptr<ThreadPool::Shared> s);

}  // namespace

ThreadPool::ThreadPool(std::string thread_name, PoolLimits limits)
    : shared_(std::make_shared<Shared>()) {
  // Linux thread names hold at most 15 bytes.
  if (thread_name.size() > 15) thread_name.resize(15);
  shared_->name = std::move(thread_name);
  shared_->limits = limits;
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
  }
  shared_->work.notify_all();
  // Dropping the jobs outside the lock: their destructors close result channels.
  dropped.clear();
}

util::Status ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopped) return util::fail(kPoolStopped);
  shared_->queue.push_back(std::move(job));
  // Counts waiting threads against queued jobs: with two idle, a second queued job needs no new
  // thread, but a third starts one unless the cap is reached.
  if (shared_->idle >= shared_->queue.size() || shared_->threads >= shared_->limits.max_threads) {
    lock.unlock();
    shared_->work.notify_one();
    return {};
  }
  // Counted before the lock is released, so that simultaneous submits cannot exceed the cap.
  ++shared_->threads;
  lock.unlock();
  try {
    std::thread(worker_loop, shared_).detach();
  } catch (const std::system_error& e) {
    std::function<void()> taken;
    {
      std::lock_guard relock(shared_->mutex);
      --shared_->threads;
      // With no thread at all nobody would ever run the job: give it back as a failure.
      if (shared_->threads == 0 && !shared_->queue.empty()) {
        taken = std::move(shared_->queue.back());
        shared_->queue.pop_back();
      }
    }
    if (taken) return util::fail(util::thread_spawn_failed_text(e.code().value()));
  }
  return {};
}

namespace {

void worker_loop(std::shared_ptr<ThreadPool::Shared> s) {
  pthread_setname_np(pthread_self(), s->name.c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    // Returns the condition's final value, so a job that arrives right at the timeout is still
    // taken.
    bool woke = s->work.wait_for(lock, s->limits.keep_alive,
                                 [&] { return s->stopped || !s->queue.empty(); });
    --s->idle;
    if (!woke || s->stopped) break;
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs from the runtime catch their own exceptions; anything else is contained here.
    }
    // Destroys the job while unlocked, because its captures may run code that needs this mutex.
    job = nullptr;
    lock.lock();
  }
  // The loop is left with the lock held, which protects this count.
  --s->threads;
}

}  // namespace

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

Runtime::Runtime(PoolLimits workers, PoolLimits blocking)
    : workers_("halvenor-worker", workers), blocking_("halvenor-block", blocking) {}

// Waits for no running job; later spawns are refused and join() gives kTaskLost.
void Runtime::shutdown() {
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace halvenor::shell
