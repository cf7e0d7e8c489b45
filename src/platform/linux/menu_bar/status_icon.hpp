#pragma once
// What the menu-bar logic needs of a status icon, so the logic runs against a recording
// stand-in in tests and against the desktop's status-icon library in the console.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace halvenor::platform::menu_bar {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

struct IconSpec {
  std::string id;
  std::string tooltip;
  // The entries in menu order; the first is the status line whose text changes.
  std::vector<MenuEntry> entries;
};

class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  // Sets the text of the status line (the first entry).
  virtual util::Status set_status_text(const std::string& text) = 0;
  // Takes the icon off the desktop; the object may then be dropped.
  virtual void remove() = 0;
};

// Called on the main thread with the chosen entry's id.
using MenuActivated = std::function<void(const std::string& entry_id)>;
using IconFactory =
    std::function<util::Result<std::unique_ptr<StatusIcon>>(const IconSpec& wanted, MenuActivated on_activate)>;

}  // namespace halvenor::platform::menu_bar
