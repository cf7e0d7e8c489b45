/*
 * Frames JSON requests and replies as lines, then reduces a reply to its data or an error. After
 * each append the caller takes replies from next() until it gives nothing.
 */
#include "usage/lines.hpp"

#include "util/json_text.hpp"
#include "util/unicode_whitespace.hpp"

namespace halvenor::usage {

std::string request_line(const nlohmann::json& payload) {
  // Invalid UTF-8 is replaced instead of making dump() throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<ReplyItem> ReplyLines::next() {
  const std::size_t lf = pending_.find('\n', scanned_);
  if (lf == std::string::npos) {
    // The next search starts here, so a line arriving in small reads is not rescanned.
    scanned_ = pending_.size();
    // More than the limit without a line feed.
    if (pending_.size() > limit_) return ReplyItem(std::string(kTooLarge));
    return std::nullopt;
  }
  // With a limit of 10, a line feed at index 9 passes and one at index 10 is too large.
  if (lf + 1 > limit_) return ReplyItem(std::string(kTooLarge));
  auto value = util::parse_json_text(std::string_view(pending_).substr(0, lf + 1));
  // Erased before the result is checked, so an invalid line is consumed too.
  pending_.erase(0, lf + 1);
  scanned_ = 0;
  if (!value) return ReplyItem(std::string(kInvalid));
  return ReplyItem(std::move(*value));
}

util::Result<nlohmann::json> reply_data(const ReplyItem& item) {
  if (const auto* message = std::get_if<std::string>(&item)) return util::fail(*message);
  const auto& reply = std::get<nlohmann::json>(item);
  if (reply.is_object()) {
    const auto ok = reply.find("ok");
    const auto data = reply.find("data");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>() && data != reply.end() && data->is_object())
      return *data;
    // An empty or blank "error" is no sentence to show the user.
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string() &&
        !util::trim_unicode_whitespace(error->get_ref<const std::string&>()).empty())
      return util::fail(error->get<std::string>());
  }
  return util::fail(std::string(kInvalid));
}

}  // namespace halvenor::usage
