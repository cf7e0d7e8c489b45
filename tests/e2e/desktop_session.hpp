#pragma once
// What a test can see of a running console from outside: its window on the test display,
// the pixels of that window, and the requests that reached the stand-in sensor, each with
// the moment the test first saw it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2e/console_process.hpp"
#include "e2e/window_picture.hpp"
#include "e2e/x_windows.hpp"

namespace halvenor::testing {

struct Rgb {
  int r, g, b;
};

// A picture of one window as 8-bit RGB triples, row by row.
class Screenshot {
 public:
  Screenshot() = default;
  explicit Screenshot(WindowPicture picture)
      : width_(picture.width), height_(picture.height), pixels_(std::move(picture.rgb)) {
    if (pixels_.size() != static_cast<std::size_t>(width_) * height_ * 3) *this = Screenshot();
  }

  bool empty() const { return pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& pixels() const { return pixels_; }

  // How many pixels lie within `tolerance` of `colour` on every channel.
  std::size_t count_near(Rgb colour, int tolerance = 8) const {
    std::size_t n = 0;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) n += near(at(x, y), colour, tolerance) ? 1 : 0;
    }
    return n;
  }

  // How many distinct colours the rectangle [x0, x1) × [y0, y1) holds, up to `enough`: a part
  // of the window where nothing is drawn is one flat colour.
  std::size_t distinct_colours(int x0, int y0, int x1, int y1, std::size_t enough = 64) const {
    std::vector<std::uint32_t> seen;
    for (int y = std::max(0, y0); y < std::min(height_, y1) && seen.size() < enough; ++y) {
      for (int x = std::max(0, x0); x < std::min(width_, x1) && seen.size() < enough; ++x) {
        const Rgb p = at(x, y);
        const std::uint32_t c = (static_cast<std::uint32_t>(p.r) << 16) | (static_cast<std::uint32_t>(p.g) << 8) |
                                static_cast<std::uint32_t>(p.b);
        if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
      }
    }
    return seen.size();
  }
  std::size_t distinct_colours(std::size_t enough = 64) const { return distinct_colours(0, 0, width_, height_, enough); }

 private:
  Rgb at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(pixels_.data()) + (static_cast<std::size_t>(y) * width_ + x) * 3;
    return Rgb{p[0], p[1], p[2]};
  }
  static bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
  }

  int width_ = 0;
  int height_ = 0;
  std::string pixels_;
};

// The stand-in's request record, read as it grows; each request carries the time the test
// first saw it, which is at most one poll late.
class RequestRecord {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    nlohmann::json request;
    Clock::time_point at;
  };

  explicit RequestRecord(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads lines appended since the last call.
  void poll() {
    const std::string text = read_text(path_);
    const auto now = Clock::now();
    while (true) {
      const auto end = text.find('\n', offset_);
      if (end == std::string::npos) break;
      seen_.push_back(Seen{nlohmann::json::parse(text.substr(offset_, end - offset_), nullptr, false), now});
      offset_ = end + 1;
    }
  }

  const std::vector<Seen>& all() const { return seen_; }

  std::vector<Clock::time_point> times_of(const std::string& action) const {
    std::vector<Clock::time_point> times;
    for (const auto& s : seen_) {
      if (s.request.is_object() && s.request.value("action", "") == action) times.push_back(s.at);
    }
    return times;
  }

 private:
  std::filesystem::path path_;
  std::size_t offset_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace halvenor::testing
