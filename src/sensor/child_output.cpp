#include "sensor/child_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "util/child_wait.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::sensor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;

struct Messages {
  static constexpr const char* no_output = "Cannot read sensor output.";
  static constexpr const char* exit_query_failed = "Cannot check the sensor process.";
  static constexpr const char* reader_failed = "Sensor response reader failed.";
  static constexpr const char* read_failed = "Cannot read sensor response.";
  static constexpr const char* too_large = "Sensor response exceeded the size limit.";
};

enum class Progress { pending, done, failed };

// Writes what the pipe takes now; closes it once everything is written.
Progress write_some(util::UniqueFd& in, const std::string& input, std::size_t& written) {
  while (written < input.size()) {
    ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Progress::pending;
    } else {
      in.reset();
      return Progress::failed;
    }
  }
  in.reset();
  return Progress::done;
}

struct Reader {
  std::string bytes;
  int error = 0;
  bool finished = false;
};

// Reads what the pipe holds now, up to one byte past the limit, which is what tells an
// oversized answer from one of exactly the limit. Each read lands in a small buffer first: a
// reply is usually a few hundred bytes, and growing the reply by a whole chunk per read
// would clear 64 KiB each time.
void read_some(util::UniqueFd& out, std::size_t limit, Reader& r) {
  char chunk[kReadChunk];
  for (;;) {
    std::size_t want = std::min(limit + 1 - r.bytes.size(), sizeof chunk);
    ssize_t n = ::read(out.get(), chunk, want);
    if (n > 0) {
      r.bytes.append(chunk, static_cast<std::size_t>(n));
      if (r.bytes.size() > limit) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) r.error = errno;
    break;  // end of file, an error, or past the limit
  }
  out.reset();
  r.finished = true;
}

util::Result<ChildOutput> wait_loop(util::Child& child, const WaitLimits& limits,
                                    const PreviewWatch& watch, const std::string& input) {
  util::UniqueFd out = std::move(child.output());
  util::UniqueFd in = std::move(child.input());
  // Waking on the child's exit instead of polling for it keeps a call's overhead small; the
  // poll interval remains the bound when the kernel has no process descriptors.
  util::UniqueFd exit_fd = util::exit_descriptor(child.pid());
  std::size_t written = 0;
  Reader reader;
  const Clock::time_point start = Clock::now();

  for (;;) {
    if (watch.cancelled()) {
      stop_child(child);
      return util::fail(std::string(kPreviewCancelled));
    }
    if (in && write_some(in, input, written) == Progress::failed) {
      stop_child(child);
      return util::fail(std::string(kSendFailed));
    }
    if (out) read_some(out, limits.size, reader);

    auto exited = child.try_wait();
    if (!exited) {
      stop_child(child);
      return util::fail(Messages::exit_query_failed);
    }
    if (exited->has_value() && reader.finished && !in) {
      if (reader.error != 0) return util::fail(Messages::read_failed);
      if (reader.bytes.size() > limits.size) return util::fail(Messages::too_large);
      return ChildOutput{**exited, std::move(reader.bytes)};
    }

    const Clock::duration elapsed = Clock::now() - start;
    if (elapsed >= limits.time) {
      stop_child(child);
      return util::fail(no_response_message(limits.time));
    }

    pollfd fds[3];
    nfds_t count = 0;
    if (in) fds[count++] = {in.get(), POLLOUT, 0};
    if (out) fds[count++] = {out.get(), POLLIN, 0};
    if (exit_fd && !child.reaped()) fds[count++] = {exit_fd.get(), POLLIN, 0};
    auto wait = std::min<Clock::duration>(limits.poll_interval, limits.time - elapsed);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::ppoll(fds, count, &ts, nullptr);
  }
}

}  // namespace

std::string no_response_message(std::chrono::nanoseconds limit) {
  return "The sensor did not respond within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
         " seconds. Check the background service and try again.";
}

util::Result<ChildOutput> child_output_progress(util::Child& child, WaitLimits limits,
                                                PreviewWatch watch, std::string input) {
  if (!child.output()) return util::fail(Messages::no_output);
  try {
    return wait_loop(child, limits, watch, input);
  } catch (const std::exception&) {
    // Only growing the reply buffer can throw.
    stop_child(child);
    return util::fail(Messages::reader_failed);
  }
}

}  // namespace halvenor::sensor
