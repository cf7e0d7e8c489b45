#include "simulation/simulation.hpp"

namespace halvenor::simulation {

util::Result<nlohmann::json> request(std::string_view action) {
  if (action == kStatusAction) return nlohmann::json{{"enabled", false}};
  return util::fail(std::string(kUnavailable));
}

namespace {

using Clock = std::chrono::steady_clock;

nlohmann::json stopped_status(const std::shared_ptr<Status>& current) {
  nlohmann::json next;
  {
    auto guard = current->mutex.lock();
    if (guard.poisoned()) {
      next = {{"enabled", true}, {"error", kStatusUnreadable}, {"state", "error"}};
    } else {
      next = current->value;
    }
  }
  if (next.is_object()) {
    const auto state = next.find("state");
    if (state != next.end() && state->is_string() && *state == "error") return next;
    next["state"] = "stopped";
    return next;
  }
  // Null, or anything else a reader might have left: only the stop is known.
  return nlohmann::json{{"state", "stopped"}};
}

}  // namespace

void shutdown(Simulation& simulation, const ShutdownOptions& options) {
  try {
    auto guard = simulation.mutex.lock();
    if (guard.poisoned()) return;
    if (!simulation.child) return;
    util::Child child = std::move(*simulation.child);
    simulation.child.reset();
    child.input().reset();

    const bool has_reader = simulation.reader.has_value();
    const auto start = Clock::now();
    for (;;) {
      const auto waited = child.try_wait();
      const bool exited = waited.ok() && waited->has_value();
      if (exited && (!has_reader || simulation.reader->is_finished())) break;
      if (Clock::now() - start >= options.kill_after) {
        util::stop_child(child);
        break;
      }
      std::this_thread::sleep_for(options.poll_interval);
    }

    if (simulation.reader) {
      Reader reader = std::move(*simulation.reader);
      simulation.reader.reset();
      if (reader.thread.joinable()) {
        if (reader.is_finished()) {
          reader.thread.join();
        } else {
          reader.thread.detach();  // it ends by itself, writing only into the old status
        }
      }
    }

    auto next = std::make_shared<Status>();
    next->value = stopped_status(simulation.status);
    simulation.status = std::move(next);
    // `child` is dropped here, closing its remaining pipes, before the mutex is released.
  } catch (...) {
    // Exit reports nothing.
  }
}

}  // namespace halvenor::simulation
