#pragma once
// Desktop notifications through the session bus service org.freedesktop.Notifications,
// reached with GIO's D-Bus client (a closing bus never ends the process).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "util/result.hpp"

namespace halvenor::notifications {

inline constexpr const char* kCannotNotify = "Cannot show the desktop notification.";
inline constexpr const char* kActionInvoked = "ActionInvoked";
inline constexpr const char* kNotificationClosed = "NotificationClosed";
// The action a click on the notice's body invokes.
inline constexpr const char* kDefaultAction = "default";

// What a signal of the notification service tells: the user chose a notice, or a notice is
// gone.
struct NotifierSignal {
  enum class Kind { clicked, closed };
  Kind kind;
  std::uint32_t id;
};

// A signal of the service by name and parameters; nothing for another signal, another shape
// of parameters, or an action other than the default one.
std::optional<NotifierSignal> read_signal(std::string_view name, GVariant* parameters);

// What the facility needs of a notification service.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notice; `done` gets the service's id for it, or a sentence. Called and
  // answered on the thread that runs the GLib main context that was current at the call.
  virtual void show(const std::string& title, const std::string& body,
                    std::function<void(util::Result<std::uint32_t>)> done) = 0;
};

struct NotifierEvents {
  std::function<void(std::uint32_t id)> clicked;  // the user chose the notice
  std::function<void(std::uint32_t id)> closed;   // the notice is gone
};

struct NotifierOptions {
  std::string app_name = "Halvenor";
  std::string app_icon;  // a file path, or empty
  std::chrono::milliseconds call_timeout = std::chrono::seconds(10);
};

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(NotifierEvents events, NotifierOptions options = {});
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  void show(const std::string& title, const std::string& body,
            std::function<void(util::Result<std::uint32_t>)> done) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvenor::notifications
