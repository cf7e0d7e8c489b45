#include "shell/channel.hpp"

#include <charconv>
#include <mutex>

namespace halvenor::shell {

struct ProgressChannel::State {
  std::mutex mutex;
  std::uint64_t next = 0;
  Sink sink;
};

ProgressChannel::ProgressChannel(std::uint64_t id, Sink sink) : id_(id), state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
}

ProgressChannel::ProgressChannel(ProgressChannel&& o) noexcept : id_(o.id_), state_(std::move(o.state_)) {}

ProgressChannel& ProgressChannel::operator=(ProgressChannel&& o) noexcept {
  if (this != &o) {
    end();
    id_ = o.id_;
    state_ = std::move(o.state_);
  }
  return *this;
}

ProgressChannel::~ProgressChannel() { end(); }

void ProgressChannel::send(nlohmann::json message) {
  if (!state_) return;
  // The index is taken and handed on under one lock, so the sink sees the call order.
  std::lock_guard lock(state_->mutex);
  if (state_->sink) state_->sink(state_->next++, std::move(message));
}

void ProgressChannel::end() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sink) {
      try {
        state_->sink(state_->next++, std::nullopt);
      } catch (...) {
        // A destructor must not throw; the page then misses only the end marker.
      }
    }
  }
  state_.reset();
}

std::optional<std::uint64_t> parse_channel_reference(const std::string& text) {
  std::string_view prefix(kChannelPrefix);
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const char* first = text.data() + prefix.size();
  const char* last = text.data() + text.size();
  if (*first < '0' || *first > '9') return std::nullopt;
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return id;
}

std::string channel_delivery_script(std::uint64_t id, std::uint64_t index,
                                    const std::optional<nlohmann::json>& message) {
  std::string out = "window.__HALVENOR__&&window.__HALVENOR__.__deliver(" + std::to_string(id) + "," +
                    std::to_string(index) + ",";
  if (message) {
    // The JSON text is a valid script expression; "\u2028" needs no escape in modern engines.
    out += message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ")";
  } else {
    out += "null,true)";
  }
  return out;
}

}  // namespace halvenor::shell
