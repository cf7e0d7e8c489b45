#pragma once
// The usage helper: one long-lived child of the stable sensor copy ("desktop-usage") that
// answers usage summaries in JSON lines. Started on first use, reused while it runs and its
// executable is unchanged, restarted otherwise, stopped before setup and the connect actions
// and at exit.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "usage/reply_channel.hpp"
#include "util/child_process.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace halvenor::usage {

inline constexpr std::string_view kSubcommand = "desktop-usage";
inline constexpr std::size_t kReplyLineLimit = 8 * 1024 * 1024;  // line feed included

struct Options {
  std::chrono::milliseconds reply_timeout{60000};
  std::size_t reply_line_limit = kReplyLineLimit;
};

// The stable sensor copy as it was when the helper started.
struct Identity {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool same_file_state(const Identity& other) const {
    return size == other.size && mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
  }
};

// Path, size and modification time (links followed); nothing when they cannot be read.
std::optional<Identity> identity(const std::filesystem::path& path);

struct Worker {
  std::optional<ReplyReceiver> receiver;
  std::optional<Identity> identity;
  // The helper. Also guarded by `Usage::child_mutex`, so that exit can end it while a
  // request holds the worker.
  std::optional<util::Child> child;
};

// Managed state: the worker behind a mutex held for each whole operation.
class Usage {
 public:
  explicit Usage(Options options = {}) : options_(options) {}
  ~Usage();
  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;

  util::PoisonableMutex mutex;  // guards `worker`
  std::mutex child_mutex;       // guards `worker.child`; only ever held briefly
  Worker worker;
  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Gives the path of the stable sensor copy, or one sentence.
using BinaryLocator = std::function<util::Result<std::string>()>;

// Sends one request to the helper (starting it when needed) and gives the reply's "data"
// object, or one sentence. Blocks up to the reply time-out.
util::Result<nlohmann::json> request(Usage& usage, const BinaryLocator& stable_binary,
                                     const nlohmann::json& payload);

// Stops the helper if one runs. Never waits for a request in flight: when one holds the
// worker, the helper is killed and reaped under the child mutex alone, and the request
// then fails as for any helper that stopped responding.
void shutdown(Usage& usage);

}  // namespace halvenor::usage
