#pragma once
// The gate between the page and the console: a message from the page's library is parsed,
// checked against the allow-list (command, window, local content), and only then handed to
// the console's command handler or to the plugin that owns the command.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/allow_list.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "shell/responder.hpp"

namespace halvenor::shell {

inline constexpr const char* kMalformedCall = "The command call is malformed.";

struct Handlers {
  CommandHandler command;
  std::vector<Plugin> plugins;
};

struct PageCall {
  std::string command;
  nlohmann::json args;
};

// {"cmd": "<name>", "args": <value, default {}>} as text.
util::Result<PageCall> parse_page_call(std::string_view body);

// True for pages served from the console's own scheme origin.
bool is_local_content(std::string_view page_uri);

// "Command {} was not found." for a call no handler took.
std::string command_not_found(std::string_view command);

// Where a call comes from: the address of the window's top-level document, how many frames
// that document held when the call was made (any frame could be the caller), and whether the
// engine has loaded a document into a frame other than the main one since the top-level
// document was committed. The count comes from the page's side and misses frames the page
// keeps out of its tree; the engine's record does not depend on the page at all.
struct Caller {
  std::string_view page_uri;
  std::size_t child_frames = 0;
  bool subframe_loaded = false;
};

// Runs one call from the page; the answer goes to the responder (possibly later, from any thread).
void dispatch_page_call(const App& app, const Handlers& handlers, const AllowList& allow, Caller caller,
                        const std::string& window_label, std::string_view body, Responder responder);

}  // namespace halvenor::shell
