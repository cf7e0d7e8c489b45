#pragma once
// The page-side library the shell injects at document start: window.__HALVENOR__ with
// invoke, Channel, addPluginListener and the inShell flag, over the script message handler
// named kMessageHandlerName.
#include <string_view>

namespace halvenor::shell {

inline constexpr const char* kMessageHandlerName = "halvenor";

std::string_view page_library_script();

}  // namespace halvenor::shell
