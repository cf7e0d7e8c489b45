// Running an image the way the updater runs a verified AppImage.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/update_download/image_run.hpp"
#include "sensor/child_output.hpp"
#include "temp_tree.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using halvenor::test::put_file;
using halvenor::test::TempTree;
using namespace std::chrono_literals;

// Shell scripts in a temporary tree stand in for images, and run_image must return either their
// exact output or the right error sentence, with the environment, arguments, output size and
// running time all checked.
TEST(RunImage, TheImageExtractsInsteadOfMountingAndKeepsTheRestOfTheEnvironment) {
  TempTree tree;
  // An inherited value is replaced, not duplicated.
  ::setenv("APPIMAGE_EXTRACT_AND_RUN", "0", 1);
  ::setenv("HALVENOR_IMAGE_PROBE", "kept", 1);
  // No trailing newline is printed, so the whole output can be compared; "$*" would also reveal an
  // extra argument.
  put_file(tree / "image", "#!/bin/sh\nprintf '%s %s %s' \"$APPIMAGE_EXTRACT_AND_RUN\" \"$HALVENOR_IMAGE_PROBE\" \"$*\"\n",
           0700);
  auto output = run_image(tree / "image", "--update-sensor", 10s);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, "1 kept --update-sensor");
}

TEST(RunImage, FailuresHaveTheirSentences) {
  TempTree tree;
  // Output printed before a non-zero exit does not count: the result is still the failure
  // sentence.
  put_file(tree / "fails", "#!/bin/sh\necho partial\nexit 2\n", 0700);
  // One byte over the limit is refused, while the 65536 bytes of "at-limit" must come back whole.
  put_file(tree / "talks", "#!/bin/sh\nhead -c 65537 /dev/zero\n", 0700);
  put_file(tree / "at-limit", "#!/bin/sh\nhead -c 65536 /dev/zero\n", 0700);
  // With exec, sleep takes over the shell's process, so killing that process leaves no child
  // holding the output open.
  put_file(tree / "hangs", "#!/bin/sh\nexec sleep 30\n", 0700);
  put_file(tree / "not-executable", "#!/bin/sh\nexit 0\n", 0600);
  struct Case {
    const char* image;
    std::string message;  // empty: success
  };
  // "missing" is deliberately never written to the tree.
  const Case cases[] = {
      {"missing", std::string(cannot_start_image_message)},
      {"not-executable", std::string(cannot_start_image_message)},
      {"fails", std::string(image_failed_message)},
      {"talks", "Sensor response exceeded the size limit."},
      {"at-limit", ""},
      {"hangs", halvenor::sensor::no_response_message(1s)},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto output = run_image(tree / c.image, build_info_flag, 1s);
    // Five seconds leaves slack over the 1s limit, yet waiting out the 30-second sleep would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.image;
    if (c.message.empty()) {
      ASSERT_TRUE(output) << c.image << ": " << output.error();
      EXPECT_EQ(output->size(), image_output_limit) << c.image;
    } else {
      ASSERT_FALSE(output) << c.image;
      EXPECT_EQ(output.error(), c.message) << c.image;
    }
  }
}

}  // namespace
