/*
 * Runs a function on a POSIX thread with a chosen stack size and blocks until it ends. The Job on
 * the caller's stack carries the function in and the result out; the join before the result is
 * read is why it needs no lock.
 */
#include "main/context_thread.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

#include "util/os_error.hpp"

namespace halvenor::main {

namespace {

struct Job {
  std::function<context::Context()> build;
  std::optional<context::Context> result;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  // An exception leaving a thread's start function would end the whole process.
  try {
    job->result.emplace(job->build());
  } catch (...) {
    // Leaves no result: the caller reports the failed creation.
  }
  return nullptr;
}

}  // namespace

util::Result<context::Context> build_on_thread(std::function<context::Context()> build, std::size_t stack_size) {
  Job job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return util::fail(std::string(thread_failed_text) + ": " + util::os_error_text(err));
  }
  pthread_t thread;
  int err = pthread_attr_setstacksize(&attr, stack_size);
  // A refused stack size, such as one below the system minimum, skips creation and shares its
  // error return.
  if (err == 0) err = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return util::fail(std::string(thread_failed_text) + ": " + util::os_error_text(err));
  pthread_join(thread, nullptr);
  if (!job.result) return util::fail(context_failed_text);
  return std::move(*job.result);
}

}  // namespace halvenor::main
