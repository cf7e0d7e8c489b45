#pragma once
// The record the shell is built from (made by the application context).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/allow_list.hpp"
#include "shell/assets.hpp"
#include "shell/window_config.hpp"

namespace halvenor::shell {

struct RgbaIcon {
  const std::uint8_t* pixels = nullptr;  // rows top to bottom, 4 bytes a pixel, not premultiplied
  int width = 0;
  int height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  AllowList allow_list;
  RgbaIcon window_icon;
  AssetTable assets;
};

// The origin the page is served from; the only content counted as local.
inline constexpr const char* kAssetScheme = "halvenor";
inline constexpr const char* kAssetOrigin = "halvenor://localhost";

}  // namespace halvenor::shell
