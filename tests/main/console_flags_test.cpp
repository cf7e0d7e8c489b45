// The updater's flags on the real executable: printed and ended before anything of the
// window shell exists (no display is needed for them).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/console_process.hpp"

using halvenor::testing::ConsoleProcess;
using nlohmann::json;

namespace {

// An empty optional means the variable has no value at all, which is different from an empty
// string.
const std::map<std::string, std::optional<std::string>> no_display = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

}  // namespace

// With both flags given, the protocol number is the whole output; --finish-update adds nothing to
// either stream.
TEST(ConsoleFlags, ProtocolPrintsOne) {
  ConsoleProcess console({"--update-protocol", "--finish-update"}, no_display);
  auto done = console.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->out, "1\n");
  EXPECT_EQ(done->err, "");
}

TEST(ConsoleFlags, BuildInfoMatchesTheGeneratedIdentity) {
  ConsoleProcess console({"--update-build-info"}, no_display);
  auto done = console.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->err, "");
  // Needed before the next check: for empty output size() - 1 wraps round to npos, which is also
  // what find returns, so the comparison would pass.
  ASSERT_FALSE(done->out.empty());
  EXPECT_EQ(done->out.find('\n'), done->out.size() - 1) << "one line";

  const json generated =
      json::parse(halvenor::testing::read_text(std::filesystem::path(HALVENOR_BUILD_DIR) / "generated" / "build_identity.json"));
  const json printed = json::parse(done->out);
  // Comparing parsed values ignores spacing and key order; the dump below, which sorts keys, pins
  // the exact bytes.
  EXPECT_EQ(printed, generated);
  EXPECT_EQ(printed.dump() + "\n", done->out) << "compact, with keys in ascending byte order";
  // Equality alone would hold if both sides lacked a key.
  for (const char* key : {"built_at", "desktop_edition", "source_commit", "source_timestamp", "version"}) {
    EXPECT_TRUE(printed.contains(key)) << key;
  }
}

TEST(ConsoleFlags, AFailedFlagEndsWithStatusOneAndOneLine) {
  auto env = no_display;
  // The AppImage runtime sets this variable, so it is cleared to make the flag fail wherever the
  // tests run.
  env["APPIMAGE"] = std::nullopt;
  ConsoleProcess console({"--install-updates"}, env);
  auto done = console.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 1);
  EXPECT_EQ(done->out, "");
  EXPECT_EQ(done->err, "Open the signed AppImage to install it.\n");
}
