/*
 * Decides whether a page may call a command, and words the refusals. The check scans the entries
 * for the command, matches window labels by glob pattern, and keeps track of how far any entry got
 * so that the refusal names the right reason.
 */
#include "shell/allow_list.hpp"

namespace halvenor::shell {

std::string command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " is not allowed.";
}
std::string command_not_allowed_in_window(std::string_view command, std::string_view window_label) {
  return "Command " + std::string(command) + " is not allowed in window " + std::string(window_label) + ".";
}
std::string command_not_allowed_remote(std::string_view command) {
  return "Command " + std::string(command) + " is not allowed from remote content.";
}

std::string command_not_allowed_with_frames(std::string_view command) {
  return "Command " + std::string(command) + " is not allowed while the page holds a frame.";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it. With
      // "a*c" and "abcc", the star first covers "b", then "bc", so the last "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern text means no match: the whole label must fit, not just a prefix.
  return p == pattern.size();
}

util::Status AllowList::check(std::string_view command, std::string_view window_label, bool local_content) const {
  bool known = false;
  bool window_ok = false;
  for (const auto& e : entries_) {
    if (e.command != command) continue;
    known = true;
    // A failed entry does not end the scan, as a later one for the same command may allow the
    // call.
    if (!glob_match(e.window_pattern, window_label)) continue;
    window_ok = true;
    if (!e.local_only || local_content) return {};
  }
  if (!known) return util::fail(command_not_allowed(command));
  if (!window_ok) return util::fail(command_not_allowed_in_window(command, window_label));
  return util::fail(command_not_allowed_remote(command));
}

}  // namespace halvenor::shell
