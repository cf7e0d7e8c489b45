#pragma once
// The page-side library the shell injects at document start: window.__HALVENOR__ with
// invoke, Channel, addPluginListener and the inShell flag.
//
// The script message handler named kMessageHandlerName exists only in the script world
// kBridgeWorld, which no script of any page can enter; the bridge script runs there in the
// top-level document alone and is the only code that can post to it. The library reaches
// the bridge through DOM events, and the bridge tells the console how many frames the
// document holds at the moment of each call, counted where the page cannot change the count.
#include <string_view>

namespace halvenor::shell {

inline constexpr const char* kMessageHandlerName = "halvenor";
inline constexpr const char* kBridgeWorld = "halvenor-bridge";

std::string_view page_library_script();
std::string_view page_bridge_script();

}  // namespace halvenor::shell
