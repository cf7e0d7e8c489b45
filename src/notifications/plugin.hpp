#pragma once
// The desktop-notification facility as a shell plugin: the page's
// "plugin:notification|..." commands (see facility.hpp for their arguments and results).
// Clicks reach the page through the channels it registered as "actionPerformed" listeners.
#include <functional>
#include <memory>

#include "notifications/desktop_notifier.hpp"
#include "shell/plugin.hpp"

namespace halvenor::notifications {

inline constexpr const char* kPluginName = "notification";

using NotifierFactory = std::function<std::unique_ptr<Notifier>(NotifierEvents)>;

// The notification service on the session bus.
std::unique_ptr<Notifier> make_dbus_notifier(NotifierEvents events);

shell::Plugin plugin();
// The same over another notifier (made during the plugin's setup, on the main thread).
shell::Plugin plugin(NotifierFactory make_notifier);

}  // namespace halvenor::notifications
