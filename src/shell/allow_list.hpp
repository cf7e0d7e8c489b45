#pragma once
// The resolved command permissions: which commands the page may call, from which windows,
// and whether only the console's own local content may call them. Checked before any call
// reaches the console's command handler.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace halvenor::shell {

struct CommandPermission {
  std::string command;
  std::string window_pattern;  // glob over window labels: "*" any run, "?" one byte
  bool local_only = true;
};

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(std::vector<CommandPermission> entries) : entries_(std::move(entries)) {}

  // Success, or the sentence that refuses the call.
  util::Status check(std::string_view command, std::string_view window_label, bool local_content) const;
  const std::vector<CommandPermission>& entries() const { return entries_; }

 private:
  std::vector<CommandPermission> entries_;
};

bool glob_match(std::string_view pattern, std::string_view text);

std::string command_not_allowed(std::string_view command);
std::string command_not_allowed_in_window(std::string_view command, std::string_view window_label);
std::string command_not_allowed_remote(std::string_view command);
std::string command_not_allowed_with_frames(std::string_view command);

}  // namespace halvenor::shell
