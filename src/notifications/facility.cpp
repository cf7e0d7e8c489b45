/*
 * Shows the page's notices through the attached Notifier and tells the page's listeners when one
 * is clicked. Once the service gives a notice its id, notify stores the options under that id;
 * clicked looks the id up and sends the stored options to the click listeners, while closed
 * forgets them. A mutex guards listeners_, notices_ and order_, the last two of which hold the
 * same ids. A notifier must be attached before notify can succeed.
 */
#include "notifications/facility.hpp"

namespace halvenor::notifications {

using nlohmann::json;

namespace {
constexpr const char* kBadOptions =
    "invalid args `options` for command `notify`: expected an object whose title and body are strings";
constexpr const char* kNoService = "Desktop notifications are not available.";

// An absent or null member gives an empty text, matching what check_options lets through.
std::string text_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
}
}  // namespace

util::Status check_options(const json& options) {
  if (!options.is_object()) return util::fail(kBadOptions);
  for (const char* key : {"title", "body"}) {
    auto it = options.find(key);
    // A null counts as not given: {"title": null} passes, {"title": 5} is refused.
    if (it != options.end() && !it->is_string() && !it->is_null()) return util::fail(kBadOptions);
  }
  return {};
}

void Facility::attach(std::unique_ptr<Notifier> notifier) { notifier_ = std::move(notifier); }

NotifierEvents Facility::events() {
  // The notifier may outlive this facility in a test; the weak token keeps late events away.
  std::weak_ptr<int> alive = alive_;
  return NotifierEvents{
      [this, alive](std::uint32_t id) {
        if (alive.lock()) clicked(id);
      },
      [this, alive](std::uint32_t id) {
        if (alive.lock()) closed(id);
      },
  };
}

void Facility::notify(const json& options, Reply reply) {
  if (auto ok = check_options(options); !ok) {
    reply(ok.failure());
    return;
  }
  if (!notifier_) {
    reply(util::fail(kNoService));
    return;
  }
  std::weak_ptr<int> alive = alive_;
  notifier_->show(text_member(options, "title"), text_member(options, "body"),
                  [this, alive, options, reply = std::move(reply)](util::Result<std::uint32_t> id) {
                    if (!id) {
                      reply(id.failure());
                      return;
                    }
                    // The facility may be gone by now: then nothing is remembered, but the page
                    // still gets its reply.
                    if (alive.lock()) {
                      json notice = options;
                      notice["id"] = *id;
                      std::lock_guard lock(mutex_);
                      // order_ gets an id only when it is new to notices_, so evicting its front
                      // removes exactly one notice: with 100 remembered, the 101st pushes out the
                      // first.
                      if (notices_.emplace(*id, std::move(notice)).second) order_.push_back(*id);
                      while (order_.size() > kRememberedNotices) {
                        notices_.erase(order_.front());
                        order_.pop_front();
                      }
                    }
                    reply(json(nullptr));
                  });
}

void Facility::register_listener(const std::string& event, std::uint64_t channel_id, Sink sink) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(Listener{event, channel_id, std::move(sink)});
}

void Facility::remove_listener(const std::string& event, std::uint64_t channel_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.event == event && l.channel_id == channel_id;
  });
}

void Facility::clicked(std::uint32_t id) {
  std::vector<Listener> targets;
  json payload;
  {
    std::lock_guard lock(mutex_);
    auto it = notices_.find(id);
    if (it == notices_.end()) return;  // not one of ours, or long forgotten
    payload = json{{"actionId", "default"}, {"notification", it->second}};
    for (const auto& l : listeners_) {
      if (l.event == kClickEvent) targets.push_back(l);
    }
  }
  // Sinks run outside the lock: delivering may post to the page, which may call back in.
  std::vector<std::uint64_t> gone;
  for (auto& l : targets) {
    // A false result means the channel has gone; its id is collected, and every listener on it is
    // removed below, whatever its event.
    if (!l.sink(payload)) gone.push_back(l.channel_id);
  }
  if (!gone.empty()) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) {
      return std::find(gone.begin(), gone.end(), l.channel_id) != gone.end();
    });
  }
}

void Facility::closed(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // An id not remembered, such as one already pushed out, leaves order_ untouched.
  if (notices_.erase(id)) std::erase(order_, id);
}

}  // namespace halvenor::notifications
