/*
 * Converts the updater's record between its JSON file and a `State`, and derives the public status
 * from it. `load` reads the file and hands it to `decode`, which takes each member through a typed
 * reader; `save` goes the other way through `encode`. `State::set` changes the step and saves in
 * one go. `active_status` ties these together: it tries the updater lock, loads, repairs a step
 * that was cut short if it got the lock, and then builds the status.
 */
#include "platform/linux/update_state/update_state.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "identity/seams.hpp"

namespace halvenor::platform::updater::native {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The order is part of the format: `decode` asks for members by these positions, and the array
// form has no names to go by. "failed_swap" is not listed, so an array of nine members is refused.
constexpr std::array<std::string_view, 8> state_fields = {
    "state", "latest", "error", "attempted_at", "check_health", "downloaded_bytes", "total_bytes", "pending"};
constexpr std::array<std::string_view, 1> check_health_fields = {"unreachable_since"};
constexpr std::array<std::string_view, 4> pending_fields = {"release", "previous", "reopen_window", "manual"};

// The members of a record read from an object by name or from an array by position (the
// compact form the reader also accepts). Unknown object keys are ignored; an array longer than
// the record is refused.
class Fields {
 public:
  // Keeps pointers to the value and the names without copying, so both must outlive the result;
  // the name tables here are constants that do.
  template <std::size_t N>
  static std::optional<Fields> of(const json& value, const std::array<std::string_view, N>& names) {
    if (value.is_object()) return Fields(&value, names.data());
    if (value.is_array() && value.size() <= N) return Fields(&value, names.data());
    return std::nullopt;
  }

  // The member at this field's position, or null when it is missing.
  const json* get(std::size_t index) const {
    // A short array leaves its last members missing: one with three members sets "state", "latest"
    // and "error", and the other fields keep their defaults.
    if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
    auto it = value_->find(names_[index]);
    return it == value_->end() ? nullptr : &*it;
  }

 private:
  Fields(const json* value, const std::string_view* names) : value_(value), names_(names) {}
  const json* value_;
  const std::string_view* names_;
};

// Each reader leaves the default in place when the member is missing and fails on a value of
// the wrong type; null is a value only for the optional fields.
bool read_text(const json* value, std::string& out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_optional_text(const json* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// A JSON integer that is not negative: fractions and numbers past 64 bits are floating-point
// values to the parser and are refused with negative ones.
bool read_optional_count(const json* value, std::optional<std::uint64_t>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->type() == json::value_t::number_unsigned) {
    out = value->get_ref<const json::number_unsigned_t&>();
    return true;
  }
  // A JSON value built from a signed C++ integer has the signed type even when it is not negative,
  // so 5 may arrive either way.
  if (value->type() == json::value_t::number_integer && value->get_ref<const json::number_integer_t&>() >= 0) {
    out = static_cast<std::uint64_t>(value->get_ref<const json::number_integer_t&>());
    return true;
  }
  return false;
}

bool read_flag(const json* value, bool& out) {
  if (value == nullptr) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool read_check_health(const json* value, update_check::CheckHealth& out) {
  if (value == nullptr) return true;
  // An empty object or array passes and leaves the time unset, but an explicit null is neither and
  // fails the whole file.
  std::optional<Fields> fields = Fields::of(*value, check_health_fields);
  return fields && read_optional_count(fields->get(0), out.unreachable_since);
}

bool read_release(const json* value, release::Release& out) {
  // A release has no usable default, so here a missing member is an error, unlike in the readers
  // above.
  if (value == nullptr) return false;
  std::optional<release::Release> record = release::from_json(*value);
  if (!record) return false;
  out = std::move(*record);
  return true;
}

bool read_pending(const json* value, std::optional<Pending>& out) {
  if (value == nullptr || value->is_null()) return true;
  std::optional<Fields> fields = Fields::of(*value, pending_fields);
  if (!fields) return false;
  // Filled in a local first, so `out` never receives a half-read update.
  Pending pending;
  if (!read_release(fields->get(0), pending.release) || !read_release(fields->get(1), pending.previous)) return false;
  // `read_flag` accepts a missing member, so the test for null pointers is what makes
  // "reopen_window" required. "manual" has no such test and falls back to false.
  if (fields->get(2) == nullptr || !read_flag(fields->get(2), pending.reopen_window)) return false;
  if (!read_flag(fields->get(3), pending.manual)) return false;
  out = std::move(pending);
  return true;
}

// Lenient, unlike the rest: see `State::failed_swap`.
std::optional<FailedSwap> read_failed_swap(const json& state) {
  if (!state.is_object()) return std::nullopt;
  auto member = state.find("failed_swap");
  if (member == state.end() || !member->is_object()) return std::nullopt;
  FailedSwap failed;
  for (auto [name, out] : {std::pair{"release", &failed.release}, {"image", &failed.image}, {"error", &failed.error}}) {
    auto it = member->find(name);
    // All three texts are needed to recognise and show the failed swap, so one that is missing or
    // not a string drops the whole record.
    if (it == member->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return failed;
}

ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

json optional_public_number(const std::optional<std::uint64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

bool unreachable_warning(const State& state, std::int64_t now) {
  // The state name alone cannot tell this failure from others, so the exact message decides.
  if (!state.error || *state.error != unreachable_message) return false;
  const std::optional<std::uint64_t>& since = state.check_health.unreachable_since;
  // With no start time, or a clock before 1970, no age can be worked out, and the failure counts
  // as recent.
  if (!since || now < 0) return true;
  const auto current = static_cast<std::uint64_t>(now);
  // The subtraction is unsigned, so a start time ahead of the clock must give 0 instead of
  // wrapping to a huge age. With a start of 1,000, a clock of 87,400 gives 86,400 and still counts
  // as recent; 87,401 does not.
  const std::uint64_t elapsed = current > *since ? current - *since : 0;
  return elapsed <= static_cast<std::uint64_t>(unreachable_warning_seconds);
}

bool interrupted_step(std::string_view name) {
  // "restarting" is left out: `background_run` enters it with its pending update still set, and
  // that tells the next run what is left to do.
  return name == state_installing || name == state_checking || name == state_downloading;
}

}  // namespace

util::Result<std::string> encode(const State& state) {
  // The ordered type writes keys in the order they are assigned, so moving these lines changes the
  // file's layout.
  ordered_json out = ordered_json::object();
  out["state"] = state.state;
  out["latest"] = state.latest;
  out["error"] = state.error ? ordered_json(*state.error) : ordered_json(nullptr);
  out["attempted_at"] = optional_number(state.attempted_at);
  out["check_health"] = ordered_json::object({{"unreachable_since", optional_number(state.check_health.unreachable_since)}});
  out["downloaded_bytes"] = optional_number(state.downloaded_bytes);
  out["total_bytes"] = optional_number(state.total_bytes);
  if (state.pending) {
    std::optional<ordered_json> release = release::to_json(state.pending->release);
    std::optional<ordered_json> previous = release::to_json(state.pending->previous);
    // A release that cannot be converted fails the encoding, since a file without it would lose
    // the staged update.
    if (!release || !previous) return util::fail(std::string(encode_state_message));
    ordered_json pending = ordered_json::object();
    pending["release"] = std::move(*release);
    pending["previous"] = std::move(*previous);
    pending["reopen_window"] = state.pending->reopen_window;
    pending["manual"] = state.pending->manual;
    out["pending"] = std::move(pending);
  } else {
    out["pending"] = nullptr;
  }
  if (state.failed_swap) {
    out["failed_swap"] = ordered_json::object(
        {{"release", state.failed_swap->release}, {"image", state.failed_swap->image}, {"error", state.failed_swap->error}});
  }
  try {
    // Strict: text that is not UTF-8 fails the save instead of being altered.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception&) {
    return util::fail(std::string(encode_state_message));
  }
}

util::Result<State> decode(const json& value) {
  const util::Failure invalid = util::fail(std::string(invalid_state_message));
  std::optional<Fields> fields = Fields::of(value, state_fields);
  if (!fields) return invalid;
  State state;
  if (!read_text(fields->get(0), state.state) || !read_text(fields->get(1), state.latest) ||
      !read_optional_text(fields->get(2), state.error) || !read_optional_count(fields->get(3), state.attempted_at) ||
      !read_check_health(fields->get(4), state.check_health) ||
      !read_optional_count(fields->get(5), state.downloaded_bytes) ||
      !read_optional_count(fields->get(6), state.total_bytes) || !read_pending(fields->get(7), state.pending)) {
    return invalid;
  }
  // Read after the strict members and unable to fail; an array form yields no record here.
  state.failed_swap = read_failed_swap(value);
  return state;
}

util::Result<State> load(const Path& directory) {
  util::Result<std::optional<json>> value = storage::json_file(directory / state_file);
  if (!value) return util::fail(std::string(read_state_message));
  // The default state has an empty name, which `public_status` shows as "idle".
  if (!value->has_value()) return State{};
  return decode(**value);
}

util::Status save(const Path& directory, const State& state) {
  // Encoding comes first, so a state that cannot be encoded never reaches the write.
  util::Result<std::string> text = encode(state);
  if (!text) return text.failure();
  return storage::write(directory / state_file, *text, false);
}

util::Status State::set(const Path& directory, std::string_view name) {
  state = std::string(name);
  // A caller that wants to report an error must assign it after this call. The pending update, the
  // failed swap and the check health survive, so a run can move from "installing" to "restarting"
  // without losing its work.
  error.reset();
  downloaded_bytes.reset();
  total_bytes.reset();
  return save(directory, *this);
}

nlohmann::json State::public_status(std::int64_t now) const {
  json status = json::object();
  status["state"] = state.empty() ? std::string(state_idle) : state;
  status["latest"] = latest;
  status["error"] = error ? json(*error) : json(nullptr);
  // Byte counts appear in the status during a download alone; in other states the keys are absent,
  // not null.
  if (state == state_downloading) {
    status["downloaded_bytes"] = optional_public_number(downloaded_bytes);
    status["total_bytes"] = optional_public_number(total_bytes);
  } else if (state == state_error && unreachable_warning(*this, now)) {
    status["warning_deferred"] = true;
  }
  return status;
}

util::Result<nlohmann::json> active_status(const Path& directory, std::int64_t now) {
  // The lock is tried before the file is read and kept until the return. Reading first would let a
  // run finish in between, and the repair below would then overwrite its result with an older
  // state.
  util::Result<storage::OperationLock> run_lock = storage::lock(directory, storage::updater_lock_file);
  // Busy means that a run is alive, which is a normal case: the status is still read, without a
  // repair.
  if (!run_lock && run_lock.error() != storage::busy_message) return run_lock.failure();

  util::Result<State> state = load(directory);
  if (!state) return state.failure();
  // Only with the lock held is no run alive that could still finish these steps.
  if (run_lock && !state->pending && interrupted_step(state->state)) {
    // `set` clears the error, so the message is filled in afterwards and needs a second save.
    if (util::Status set = state->set(directory, state_error); !set) return set.failure();
    state->error = std::string(interrupted_message);
    if (util::Status saved = save(directory, *state); !saved) return saved.failure();
  }
  return state->public_status(now);
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  // Floor matters before 1970: half a second before the epoch gives -1, where a plain duration
  // cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::int64_t clock_seconds() {
  const std::int64_t seconds = unix_seconds(std::chrono::system_clock::now());
  std::int64_t moved = 0;
  // If adding the offset would overflow, the unshifted time is used, since `moved` would hold a
  // wrapped value.
  if (__builtin_add_overflow(seconds, build::clock_offset_seconds(), &moved)) return seconds;
  return moved;
}

// Clamped before the cast, because -1 would otherwise become the largest 64-bit number.
std::uint64_t timestamp(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

}  // namespace halvenor::platform::updater::native
