#pragma once
// A progress channel to the page: the page passes a Channel as "__CHANNEL__:<id>"; the
// console sends ordered JSON messages on it, and dropping the channel tells the page it
// ended. Move-only: the end marker goes out exactly once, when the owner lets go.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvenor::shell {

inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

class ProgressChannel {
 public:
  // Called with consecutive indexes from 0, one message each; nothing marks the end.
  using Sink = std::function<void(std::uint64_t index, std::optional<nlohmann::json> message)>;

  ProgressChannel(std::uint64_t id, Sink sink);
  ProgressChannel(ProgressChannel&&) noexcept;
  ProgressChannel& operator=(ProgressChannel&&) noexcept;
  ProgressChannel(const ProgressChannel&) = delete;
  ProgressChannel& operator=(const ProgressChannel&) = delete;
  ~ProgressChannel();

  std::uint64_t id() const { return id_; }
  // Thread-safe; messages keep the order of the calls.
  void send(nlohmann::json message);

 private:
  void end();
  struct State;
  std::uint64_t id_ = 0;
  std::unique_ptr<State> state_;
};

// "__CHANNEL__:<id>" with a decimal id that fits in 64 bits gives the id.
std::optional<std::uint64_t> parse_channel_reference(const std::string& text);

// The script that hands one message (or the end) to the page-side library.
std::string channel_delivery_script(std::uint64_t id, std::uint64_t index,
                                    const std::optional<nlohmann::json>& message);

}  // namespace halvenor::shell
