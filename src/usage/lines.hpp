#pragma once
// The usage helper's wire form: the request line the console writes, and the reply lines it
// reads back, cut from the helper's output however the reads split it. Pure: no I/O.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "usage/reply_channel.hpp"
#include "util/result.hpp"

namespace halvenor::usage {

inline constexpr std::string_view kStoppedResponding = "The usage helper stopped responding.";
inline constexpr std::string_view kTooLarge = "Usage response exceeded the size limit.";
inline constexpr std::string_view kInvalid = "The usage helper returned an invalid response.";
inline constexpr std::string_view kIncomplete = "The usage helper returned an incomplete response.";

// The payload as one compact line with its line feed.
std::string request_line(const nlohmann::json& payload);

// Reply lines of at most `line_limit` bytes, line feed included, each one JSON value.
class ReplyLines {
 public:
  explicit ReplyLines(std::size_t line_limit) : limit_(line_limit) {}

  // How many bytes the next read may add: never so many that a line over the limit could
  // grow further.
  std::size_t room() const { return limit_ + 1 - pending_.size(); }
  void append(std::string_view bytes) { pending_.append(bytes); }

  // The next reply from the bytes held: a value, or the sentence that ends the reading (the
  // caller stops there); nothing while they hold no complete line.
  std::optional<ReplyItem> next();

  // What the end of the output, or a failed read, means after the bytes held.
  std::string_view at_end() const { return pending_.empty() ? kStoppedResponding : kIncomplete; }

 private:
  std::size_t limit_;
  std::string pending_;   // bytes of the lines not yet handed over
  std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no line feed
};

// A reply as the requester takes it: the "data" object of {"ok": true, "data": {...}}, the
// "error" text of any other object that has one that is not blank, else `kInvalid`. A sentence of the reader
// is passed on.
util::Result<nlohmann::json> reply_data(const ReplyItem& item);

}  // namespace halvenor::usage
