#pragma once
// The desktop-notification facility behind the page's notification commands: permission
// (always granted on this desktop, which has no prompt), showing notices, and telling the
// page's listeners when the user clicks one.
//
// Commands (arguments -> result):
//   is_permission_granted {}                         -> true
//   request_permission {}                            -> "granted"
//   notify {"options": {"title", "body"?, "extra"?, ...}} -> null once the desktop took it
//   register_listener {"event", "handler": channel}  -> null
//   remove_listener {"event", "channelId"}           -> null
// A click on a notice sends, to every "actionPerformed" listener,
//   {"actionId": "default", "notification": <the options given to notify, with "id">}.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications/desktop_notifier.hpp"
#include "util/result.hpp"

namespace halvenor::notifications {

inline constexpr const char* kClickEvent = "actionPerformed";
inline constexpr const char* kGranted = "granted";

class Facility {
 public:
  // Delivers one message to a page channel; false once the channel is gone.
  using Sink = std::function<bool(const nlohmann::json&)>;
  using Reply = std::function<void(util::Result<nlohmann::json>)>;

  // How many shown notices are remembered for their clicks; the oldest are forgotten
  // first when the service never reports them closed.
  static constexpr std::size_t kRememberedNotices = 100;

  Facility() = default;
  // The notifier is made here so that its click and close events reach this facility.
  void attach(std::unique_ptr<Notifier> notifier);
  NotifierEvents events();

  nlohmann::json is_permission_granted() const { return true; }
  nlohmann::json request_permission() const { return kGranted; }

  // `options` is the "options" argument of notify; `reply` may run later.
  void notify(const nlohmann::json& options, Reply reply);

  void register_listener(const std::string& event, std::uint64_t channel_id, Sink sink);
  void remove_listener(const std::string& event, std::uint64_t channel_id);

  void clicked(std::uint32_t id);
  void closed(std::uint32_t id);

 private:
  struct Listener {
    std::string event;
    std::uint64_t channel_id;
    Sink sink;
  };

  std::shared_ptr<Notifier> notifier_;
  std::mutex mutex_;  // listeners and notices
  std::vector<Listener> listeners_;
  std::map<std::uint32_t, nlohmann::json> notices_;
  std::deque<std::uint32_t> order_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Checks the "options" argument of notify: an object whose "title" and "body", when given,
// are texts. Gives the refusal sentence otherwise.
util::Status check_options(const nlohmann::json& options);

}  // namespace halvenor::notifications
