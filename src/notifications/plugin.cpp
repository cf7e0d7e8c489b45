/*
 * Connects the page's notification commands to one Facility. The plugin's two hooks share it:
 * setup attaches a notifier built with the facility's own events, and on_command strips the
 * command's prefix, decodes the arguments and calls the facility. Results and refusals go back
 * through the call's Responder, for notify possibly after the hook has returned. Setup has to run
 * first, since the facility refuses notify while it has no notifier.
 */
#include "notifications/plugin.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "notifications/facility.hpp"
#include "shell/args.hpp"

namespace halvenor::notifications {

namespace {

using nlohmann::json;

constexpr std::string_view kIsPermissionGranted = "is_permission_granted";
constexpr std::string_view kRequestPermission = "request_permission";
constexpr std::string_view kNotify = "notify";
constexpr std::string_view kRegisterListener = "register_listener";
constexpr std::string_view kRemoveListener = "remove_listener";

// The part after "plugin:notification|".
std::string_view command_name(const std::string& command) {
  const std::string prefix = std::string(shell::kPluginCommandPrefix) + kPluginName + "|";
  std::string_view name = command;
  // With another prefix the result is empty, which on_command matches to no command. The view
  // points into command and must not outlive it.
  if (name.substr(0, prefix.size()) != prefix) return {};
  return name.substr(prefix.size());
}

util::Result<std::uint64_t> decode_channel_id(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed number is accepted when it is not negative, so 7 passes in either integer form, while
  // -1 and 7.5 are refused.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return util::fail(shell::invalid_type(v, "u64"));
}

void answer(const shell::Responder& responder, util::Result<json> result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(result.error());
  }
}

void register_listener(Facility& facility, const shell::App& app, const shell::Invoke& call) {
  auto event = shell::string_arg(call, "event");
  if (!event) return call.responder.reject(event.error());
  if (!shell::optional_arg(call, "handler")) {
    return call.responder.reject(
        shell::invalid_args("handler", call.command, shell::missing_required_key(call.command, "handler")));
  }
  auto channel = shell::channel_arg(app, call, "handler");
  if (!channel) return call.responder.reject(channel.error());
  // The id is read before the channel is moved from; remove_listener needs the same number later.
  const std::uint64_t id = (*channel)->id();
  // The channel lives as long as its registration; dropping it tells the page it ended.
  auto held = std::make_shared<shell::ProgressChannel>(std::move(**channel));
  // The sink holds a shared pointer because it gets copied, for one when clicked collects its
  // targets. It returns true whatever send does, so the registration stays until remove_listener.
  facility.register_listener(*event, id, [held](const json& message) {
    held->send(message);
    return true;
  });
  call.responder.resolve(nullptr);
}

void remove_listener(Facility& facility, const shell::Invoke& call) {
  auto event = shell::string_arg(call, "event");
  if (!event) return call.responder.reject(event.error());
  auto id = shell::decode_arg<std::uint64_t>(call, "channelId", decode_channel_id);
  if (!id) return call.responder.reject(id.error());
  facility.remove_listener(*event, *id);
  call.responder.resolve(nullptr);
}

bool on_command(const std::shared_ptr<Facility>& facility, const shell::App& app, shell::Invoke call) {
  // Argument refusals name the command as the page's library knows it.
  const std::string name(command_name(call.command));
  // name is a copy because command_name returns a view into call.command, which is overwritten
  // here.
  call.command = name;
  if (name == kIsPermissionGranted) {
    call.responder.resolve(facility->is_permission_granted());
  } else if (name == kRequestPermission) {
    call.responder.resolve(facility->request_permission());
  } else if (name == kNotify) {
    auto options = shell::required_arg(call, "options");
    if (!options) {
      call.responder.reject(options.error());
      return true;
    }
    // The facility may reply after this call has returned, so the callback carries its own copy of
    // the responder.
    shell::Responder responder = call.responder;
    facility->notify(**options, [responder](util::Result<json> r) { answer(responder, std::move(r)); });
  } else if (name == kRegisterListener) {
    register_listener(*facility, app, call);
  } else if (name == kRemoveListener) {
    remove_listener(*facility, call);
  } else {
    // Only an unknown name gives false; a call refused for its arguments was still answered here.
    return false;
  }
  return true;
}

}  // namespace

shell::Plugin plugin() { return plugin(make_dbus_notifier); }

std::unique_ptr<Notifier> make_dbus_notifier(NotifierEvents events) {
  return std::make_unique<DbusNotifier>(std::move(events));
}

shell::Plugin plugin(NotifierFactory make_notifier) {
  auto facility = std::make_shared<Facility>();
  shell::Plugin p;
  p.name = kPluginName;
  // The notifier answers on the main context of the thread that sets it up: the main thread.
  p.setup = [facility, make_notifier](const shell::App&) -> util::Status {
    facility->attach(make_notifier(facility->events()));
    return {};
  };
  p.on_command = [facility](const shell::App& app, shell::Invoke call) {
    return on_command(facility, app, std::move(call));
  };
  return p;
}

}  // namespace halvenor::notifications
