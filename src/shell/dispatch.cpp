#include "shell/dispatch.hpp"

#include "shell/config.hpp"
#include "util/json_text.hpp"

namespace halvenor::shell {

util::Result<PageCall> parse_page_call(std::string_view body) {
  // The console's reader bounds the nesting: arguments thousands deep would overflow the stack
  // of whatever copies or writes them later.
  std::optional<nlohmann::json> read = util::parse_json_text(body);
  if (!read || !read->is_object()) return util::fail(kMalformedCall);
  nlohmann::json& parsed = *read;
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return util::fail(kMalformedCall);
  PageCall call;
  call.command = cmd->get<std::string>();
  auto args = parsed.find("args");
  call.args = (args == parsed.end()) ? nlohmann::json::object() : std::move(*args);
  return call;
}

bool is_local_content(std::string_view page_uri) {
  std::string origin = std::string(kAssetOrigin) + "/";
  return page_uri.substr(0, origin.size()) == origin;
}

std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " was not found.";
}

void dispatch_page_call(const App& app, const Handlers& handlers, const AllowList& allow, Caller caller,
                        const std::string& window_label, std::string_view body, Responder responder) {
  auto call = parse_page_call(body);
  if (!call) {
    responder.reject(call.error());
    return;
  }
  // A frame of the same origin can reach the top document's library, and what it left
  // behind (a timer in the parent, a function held by the page) outlives the frame. Once a
  // frame has held a document, no call can be told to be the top document's own for the
  // rest of that document's life.
  if (caller.child_frames != 0 || caller.subframe_loaded) {
    responder.reject(command_not_allowed_with_frames(call->command));
    return;
  }
  if (auto allowed = allow.check(call->command, window_label, is_local_content(caller.page_uri)); !allowed) {
    responder.reject(allowed.error());
    return;
  }
  Invoke invoke{call->command, std::move(call->args), window_label, responder};
  const std::string command = invoke.command;
  std::string_view name = command;
  std::string_view prefix = kPluginCommandPrefix;
  bool handled = false;
  if (name.substr(0, prefix.size()) == prefix) {
    std::string_view rest = name.substr(prefix.size());
    std::string_view plugin = rest.substr(0, rest.find('|'));
    for (const auto& p : handlers.plugins) {
      if (p.name == plugin && p.on_command && rest.size() > plugin.size()) {
        handled = p.on_command(app, std::move(invoke));
        break;
      }
    }
  } else if (handlers.command) {
    handled = handlers.command(app, std::move(invoke));
  }
  if (!handled) responder.reject(command_not_found(name));
}

}  // namespace halvenor::shell
