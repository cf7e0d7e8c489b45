#pragma once
// The asynchronous runtime: a worker pool for the commands' tasks and a pool for blocking
// work (sensor children, link launches, status reads). Both grow on demand up to a cap and
// never join their threads at exit: a task still blocked on a child must not delay the
// end of the process. An exception that escapes a task fails that task only.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "shell/oneshot.hpp"
#include "util/result.hpp"

namespace halvenor::shell {

inline constexpr const char* kTaskLost = "The task ended before it gave a result.";
inline constexpr const char* kTaskFailedPrefix = "The task failed: ";

struct PoolLimits {
  std::size_t max_threads = 64;
  std::chrono::milliseconds keep_alive{10'000};
};

class ThreadPool {
 public:
  ThreadPool(std::string thread_name, PoolLimits limits);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the job; fails only when the pool is shut down or no thread could be started
  // ("failed to spawn thread: " and the system's text). A job that throws is contained.
  util::Status submit(std::function<void()> job);

  // Stops taking jobs; queued jobs are dropped (their results read as lost). Running jobs
  // finish on their own threads, which are not waited for.
  void shutdown();

 public:
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(OneshotReceiver<util::Result<T>> rx) : rx_(std::move(rx)) {}
  // Waits for the task: its value, its failure, or kTaskLost when it never ran to the end.
  util::Result<T> join() {
    auto got = rx_.recv();
    if (!got) return util::fail(kTaskLost);
    return std::move(*got);
  }
  bool finished() const { return rx_.ready(); }

 private:
  OneshotReceiver<util::Result<T>> rx_;
};

namespace detail {
std::string describe_exception(std::exception_ptr e);

template <class F, class R = std::invoke_result_t<F>>
std::function<void()> wrap_task(F f, OneshotSender<util::Result<R>> tx) {
  auto shared_tx = std::make_shared<OneshotSender<util::Result<R>>>(std::move(tx));
  auto shared_f = std::make_shared<F>(std::move(f));
  return [shared_f, shared_tx]() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared_f)();
        shared_tx->send(util::Result<void>());
      } else {
        shared_tx->send(util::Result<R>((*shared_f)()));
      }
    } catch (...) {
      shared_tx->send(util::fail(kTaskFailedPrefix + describe_exception(std::current_exception())));
    }
  };
}
}  // namespace detail

class Runtime {
 public:
  explicit Runtime(PoolLimits workers = {}, PoolLimits blocking = {512, std::chrono::milliseconds(10'000)});

  // A task of the worker pool (the commands' asynchronous work).
  template <class F, class R = std::invoke_result_t<F>>
  JoinHandle<R> spawn(F f) { return run(workers_, std::move(f)); }

  // Work that blocks (child processes, files, launches) on the pool for blocking work.
  template <class F, class R = std::invoke_result_t<F>>
  JoinHandle<R> spawn_blocking(F f) { return run(blocking_, std::move(f)); }

  void shutdown();

 private:
  template <class F, class R = std::invoke_result_t<F>>
  JoinHandle<R> run(ThreadPool& pool, F f) {
    auto [tx, rx] = oneshot<util::Result<R>>();
    // A refused submit drops the sender, so join() reads the task as lost.
    (void)pool.submit(detail::wrap_task(std::move(f), std::move(tx)));
    return JoinHandle<R>(std::move(rx));
  }
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace halvenor::shell
