#include "usage/usage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "usage/lines.hpp"

namespace halvenor::usage {
namespace {

constexpr std::string_view kCannotLock = "Cannot lock the usage helper.";
constexpr std::string_view kCannotStart = "Cannot start the usage helper.";
constexpr std::string_view kCannotRead = "Cannot read usage output.";
constexpr std::string_view kUnavailable = "The usage helper is unavailable.";
constexpr std::string_view kCannotSend = "Cannot send the usage request.";
constexpr std::string_view kNoTimelyAnswer = "The usage helper did not respond in time.";

constexpr std::size_t kReadBuffer = 8192;
// How often a reader with nothing to read checks whether its requester is gone, so that a
// helper whose output is held open by something else cannot keep the thread forever.
constexpr int kReaderPollMs = 100;

util::Failure failure(std::string_view text) { return util::fail(std::string(text)); }

// Ends the helper, if one runs: its input is closed first, then it is killed and reaped.
// Needs only `usage.child_mutex`, so exit can use it while a request holds the worker.
void end_child(Usage& usage) {
  std::lock_guard lock(usage.child_mutex);
  std::optional<util::Child> child;
  child.swap(usage.worker.child);
  if (child) {
    child->input().reset();
    util::stop_child(*child);
  }
}

// Forgets the receiver and the identity and ends the child. The caller holds `usage.mutex`.
void stop_worker(Usage& usage) {
  usage.worker.receiver.reset();
  usage.worker.identity.reset();
  end_child(usage);
}

// Reads reply lines from the helper's output and hands each over, until the output ends, a
// line breaks the rules, or nobody is listening any more.
void read_replies(int fd, std::shared_ptr<ReplyChannel> channel, std::size_t line_limit) {
  ReplyLines lines(line_limit);
  char buf[kReadBuffer];
  for (;;) {
    // Complete lines already buffered go first.
    if (std::optional<ReplyItem> item = lines.next()) {
      const bool last = std::holds_alternative<std::string>(*item);
      if (!channel->send(std::move(*item)) || last) break;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReaderPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      if (channel->receiver_gone()) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, lines.room()));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      channel->send(std::string(n < 0 ? kStoppedResponding : lines.at_end()));
      break;
    }
    lines.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  channel->close_sender();
}

bool reusable(Usage& usage) {
  Worker& w = usage.worker;
  {
    std::lock_guard lock(usage.child_mutex);
    if (!w.child) return false;
    const auto state = w.child->try_wait();
    if (!state.ok() || state->has_value()) return false;
  }
  if (!w.identity) return false;
  const auto now = identity(w.identity->path);
  return now && now->same_file_state(*w.identity);
}

util::Status start(Usage& usage, const BinaryLocator& stable_binary) {
  auto path = stable_binary ? stable_binary() : util::Result<std::string>(failure(kCannotStart));
  if (!path.ok()) return path.failure();
  stop_worker(usage);

  util::ChildCommand command;
  command.program = *path;
  command.arguments = {std::string(kSubcommand)};
  command.input = util::ChildStream::pipe;
  command.output = util::ChildStream::pipe;
  command.error = util::ChildStream::null;
  auto child = util::spawn_child(command);
  if (!child.ok()) return failure(kCannotStart);
  if (!child->output().valid()) {
    util::stop_child(*child);
    return failure(kCannotRead);
  }

  auto channel = std::make_shared<ReplyChannel>();
  const int out = child->output().release();
  try {
    std::thread(read_replies, out, channel, usage.options().reply_line_limit).detach();
  } catch (...) {
    ::close(out);
    util::stop_child(*child);
    return failure(kCannotStart);
  }
  usage.worker.identity = identity(*path);
  {
    std::lock_guard lock(usage.child_mutex);
    usage.worker.child.emplace(std::move(child).value());
  }
  usage.worker.receiver.emplace(channel);
  return {};
}

util::Status send(Usage& usage, const nlohmann::json& payload) {
  const std::string line = request_line(payload);
  // The write works on a copy of the input descriptor, so the child mutex is held only for
  // the copy: exit can then kill the helper even while a helper that stopped reading keeps
  // this write waiting for room in the pipe.
  util::UniqueFd input;
  {
    std::lock_guard lock(usage.child_mutex);
    if (!usage.worker.child || !usage.worker.child->input().valid()) return failure(kUnavailable);
    input = util::UniqueFd(::fcntl(usage.worker.child->input().get(), F_DUPFD_CLOEXEC, 0));
  }
  if (!input.valid()) return failure(kCannotSend);
  const auto deadline = std::chrono::steady_clock::now() + usage.options().reply_timeout;
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(input.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A helper that stopped reading: wait a little for room, never past the reply deadline.
    if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      pollfd p{input.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return failure(kCannotSend);
  }
  return {};
}

util::Result<nlohmann::json> receive(Usage& usage) {
  if (!usage.worker.receiver) return failure(kCannotRead);
  auto item = usage.worker.receiver->receive(usage.options().reply_timeout);
  if (!item) return failure(kNoTimelyAnswer);
  return reply_data(*item);
}

}  // namespace

std::optional<Identity> identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{path, static_cast<std::uintmax_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Usage::~Usage() {
  worker.receiver.reset();
  end_child(*this);
}

util::Result<nlohmann::json> request(Usage& usage, const BinaryLocator& stable_binary,
                                     const nlohmann::json& payload) {
  auto guard = usage.mutex.lock();
  if (guard.poisoned()) return failure(kCannotLock);
  try {
    if (!reusable(usage)) {
      auto started = start(usage, stable_binary);
      if (!started.ok()) return started.failure();
    }
    util::Result<nlohmann::json> result = failure(kUnavailable);
    auto sent = send(usage, payload);
    if (!sent.ok()) {
      result = sent.failure();
    } else {
      result = receive(usage);
    }
    if (!result.ok()) stop_worker(usage);
    return result;
  } catch (...) {
    // Nothing is thrown out of here while the worker is held; a half-done exchange never
    // leaves a helper behind.
    try {
      stop_worker(usage);
    } catch (...) {
    }
    return failure(kCannotSend);
  }
}

void shutdown(Usage& usage) {
  try {
    if (auto guard = usage.mutex.try_lock()) {
      if (guard->poisoned()) return;
      stop_worker(usage);
      return;
    }
    // A request is in flight and may wait for its reply for a long time: end the helper
    // without the worker. The request then sees the output end and fails.
    end_child(usage);
  } catch (...) {
  }
}

}  // namespace halvenor::usage
