#pragma once
// The device simulation stub: the console answers the status question with "not enabled",
// refuses every other simulation request, and never starts a simulation child. The shared
// state still exists, and exit stops whatever child it holds.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/child_process.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace halvenor::simulation {

inline constexpr std::string_view kStatusAction = "simulation.status";
inline constexpr std::string_view kUnavailable = "Device simulation is unavailable in this build.";
inline constexpr std::string_view kStatusUnreadable = "Cannot read simulation status.";

// The thread that reads a simulation child's output; it sets `finished` as its last step.
struct Reader {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  bool is_finished() const { return finished->load(std::memory_order_acquire); }
};

// The last known status, shared with a running reader: JSON null or an object.
struct Status {
  util::PoisonableMutex mutex;
  nlohmann::json value = nullptr;  // guarded by mutex
};

// Managed state. `mutex` guards the three fields below it.
struct Simulation {
  util::PoisonableMutex mutex;
  std::optional<util::Child> child;
  std::optional<Reader> reader;
  std::shared_ptr<Status> status = std::make_shared<Status>();
};

struct ShutdownOptions {
  std::chrono::milliseconds poll_interval{20};
  // A child still running this long after its input was closed is killed.
  std::chrono::milliseconds kill_after{7000};
};

// {"enabled": false} for "simulation.status"; the unavailable sentence for anything else.
util::Result<nlohmann::json> request(std::string_view action);

// At exit: closes the held child's input, waits for it (and its reader) a bounded time,
// kills it if need be, and marks the status "stopped". Reports nothing.
void shutdown(Simulation& simulation, const ShutdownOptions& options = {});

}  // namespace halvenor::simulation
