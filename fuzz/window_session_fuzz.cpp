// The window-session file ("window-session.json") as the updating process reads it to bring
// the window back. Only the five session variables pass, each at most once, as values the
// saving side would have kept; the session written again from those values gives the same
// arguments.
#include <map>

#include "fuzz_support.hpp"
#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/window_session.hpp"

namespace native = halvenor::platform::updater::native;
namespace installation = native::installation;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > native::storage::small_file_limit) return 0;
  const auto value = native::storage::json_text(halvenor::fuzz::text_of(data, size));
  if (!value) return 0;
  const std::vector<std::string> settings = installation::session_settings(*value);
  require(settings.size() <= installation::session_variables.size());

  std::map<std::string, std::string> environment;
  for (const std::string& setting : settings) {
    require(setting.starts_with("--setenv="));
    const std::string assignment = setting.substr(9);
    const std::size_t equals = assignment.find('=');
    require(equals != std::string::npos);
    const std::string name = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    require(std::find(installation::session_variables.begin(), installation::session_variables.end(), name) !=
            installation::session_variables.end());
    require(installation::session_value(text) && text.find('\0') == std::string::npos);
    require(environment.emplace(name, text).second);
  }

  // What the window process would save with exactly these values, read back.
  const nlohmann::json saved = installation::session_of([&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
  const auto reread = native::storage::json_text(saved.dump());
  require(reread.ok() && installation::session_settings(*reread) == settings);
  return 0;
}
