// Cross-checks with Debian's minisign tool: keys and signatures it makes pass our checks (a
// legacy one only for metadata), and signatures our test signer makes pass its own check.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "minisign_signer.hpp"
#include "platform/signed_release/image_verification.hpp"
#include "platform/signed_release/minisign.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "support/needs.hpp"
#include "temp_tree.hpp"

// Runs the installed minisign program against our own checks, in both directions. In one test the
// tool makes the keys and signatures and our checks read them; in the other our signer writes them
// and the tool judges. All exchange goes through files in the fixture's temporary tree, where
// SetUp puts the image to sign. The child process inherits this environment, and its exit code is
// the only answer taken from it.
extern char** environ;

namespace {

namespace download = halvenor::platform::updater::update_download;
using namespace halvenor::platform::updater::native::release;
using halvenor::test::file_text;
using halvenor::test::put_file;
using halvenor::test::TempTree;
using halvenor::test::TestSigner;
using halvenor::test::to_base64;

// A full path, because posix_spawn does not search PATH.
constexpr const char* tool = "/usr/bin/minisign";

// Runs the tool with its output discarded; the exit code, or -1 when it did not exit.
int run_tool(std::vector<std::string> arguments) {
  // Holds pointers into program and arguments, so both must stay alive and unchanged until the
  // spawn returns.
  std::vector<char*> argv;
  std::string program = tool;
  argv.push_back(program.data());
  for (std::string& a : arguments) argv.push_back(a.data());
  // The argument list must end with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input, a prompt meets end of file and does not wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Returns an error number and leaves errno out of it. When it is not 0 there is no child to wait
  // for.
  int rc = ::posix_spawn(&pid, tool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVENOR_NEEDS(::access(tool, X_OK) == 0, "minisign is not installed");
    // 200,003 bytes, more than three times 64 KiB, so the streaming check needs at least four
    // reads and ends on a partial one.
    put_file(tree_ / "image", std::string(200'000, 'z') + "end");
  }
  std::string path(const char* name) const { return (tree_ / name).string(); }
  TempTree tree_;
};

TEST_F(MinisignTool, ItsKeysAndSignaturesPassOurChecks) {
  // -W makes a key without a password, which nobody could type here.
  ASSERT_EQ(run_tool({"-G", "-W", "-p", path("tool.pub"), "-s", path("tool.key")}), 0);
  const std::string key_text = file_text(path("tool.pub"));
  ASSERT_TRUE(minisign::parse_public_key(key_text)) << key_text;
  // The tool writes plain text files, while our checks take the whole file as Base64.
  const std::string key = to_base64(key_text);

  ASSERT_EQ(run_tool({"-S", "-s", path("tool.key"), "-m", path("image"), "-x", path("prehashed.sig"), "-t",
                      "trusted text"}), 0);
  // -l asks for the legacy form, signed over the file itself.
  ASSERT_EQ(run_tool({"-S", "-l", "-s", path("tool.key"), "-m", path("image"), "-x", path("legacy.sig")}), 0);
  const std::string image = file_text(path("image"));
  const std::string prehashed = to_base64(file_text(path("prehashed.sig")));
  const std::string legacy = to_base64(file_text(path("legacy.sig")));

  EXPECT_TRUE(verify_signature(image, prehashed, key));
  EXPECT_TRUE(verify_signature(image, legacy, key));
  EXPECT_FALSE(verify_signature(image + "!", prehashed, key));

  int fd = ::open(path("image").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(download::verify(fd, prehashed, key, appimage_limit));
  // The same legacy signature that passed as a metadata signature above is refused for an image,
  // because the image is hashed as it is read.
  halvenor::util::Result<std::string> refused = download::verify(fd, legacy, key, appimage_limit);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), download::verification_failed_message);
}

TEST_F(MinisignTool, OurSignaturesPassItsCheck) {
  TestSigner signer(7);
  put_file(path("ours.pub"), signer.public_key_text());
  const std::string image = file_text(path("image"));
  for (bool prehashed : {true, false}) {
    put_file(path("ours.sig"), signer.sign(image, prehashed).text());
    EXPECT_EQ(run_tool({"-V", "-q", "-p", path("ours.pub"), "-m", path("image"), "-x", path("ours.sig")}), 0)
        << (prehashed ? "prehashed" : "legacy");
  }
  // And the tool refuses what our checks refuse.
  halvenor::test::SignatureParts forged = signer.sign(image);
  // Only the global signature covers the trusted comment, so the image's own signature still
  // matches.
  forged.trusted_comment += " changed";
  put_file(path("ours.sig"), forged.text());
  EXPECT_NE(run_tool({"-V", "-q", "-p", path("ours.pub"), "-m", path("image"), "-x", path("ours.sig")}), 0);
  EXPECT_FALSE(verify_signature(image, forged.base64(), signer.key_argument()));
}

}  // namespace
