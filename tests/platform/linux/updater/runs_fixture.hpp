#pragma once
// A private update directory with an installed release, signed releases made at test time,
// a release server stand-in, and stand-in systemctl and systemd-run programs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/linux/updater/image_swap.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "platform/update_download/check.hpp"
#include "release_fixture.hpp"
#include "stand_ins.hpp"
#include "support/needs.hpp"
#include "temp_tree.hpp"
#include "test_servers.hpp"

namespace halvenor::platform::updater::native {

// A state in a failure message reads as its file does, key by key.
inline void PrintTo(const State& state, std::ostream* out) {
  // GoogleTest finds PrintTo by argument-dependent lookup, which is why it sits in the namespace
  // of State. Encoding can fail, and the error text is then printed in place of the state.
  auto text = encode(state);
  *out << (text ? *text : "a state that cannot be encoded: " + text.error());
}

}  // namespace halvenor::platform::updater::native

namespace halvenor::test {

namespace native = platform::updater::native;
using namespace std::chrono_literals;

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte goes first: 0x3C gives "3", then "c". A SHA-256 digest of 32 bytes
    // becomes 64 lowercase characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

class UpdateRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves only this SetUp, so a derived fixture has to test IsSkipped() before it goes
    // on with its own.
    HALVENOR_NEEDS(::geteuid() != 0, "the update data refuses the super-user; run as the test user");
    ASSERT_TRUE(native::storage::private_directory(dir_));
    for (const char* name : {"window.lock", "handoff.lock", "updater.lock", "operation.lock"}) put_file(dir_ / name, "");
    // dir_ is halvenor/desktop under this same data home, so the environment and the directory
    // handed over in the options lead to the same files.
    env_.set("XDG_DATA_HOME", (tree_ / "data").native());
    env_.set("XDG_CONFIG_HOME", (tree_ / "config").native());
    env_.set("DISPLAY", ":7");

    check_.base_url = server_.base();
    check_.key = offered_.signer.key_argument();
    // The server's certificate is issued by the test's own authority, so the client can accept it
    // only with this file.
    check_.client.ca_file = ca_.write(tree_ / "ca.pem");
    check_.client.proxy.data_home = [root = tree_.root()] { return util::Result<std::filesystem::path>(root); };
    // The clock reads now_ at each call, so a test moves the time by assigning now_.
    check_.clock = [this] { return now_; };
    check_.operation_lock_wait = 300ms;
    check_.build_check_time_limit = 10s;

    // The lookup has to show later changes too: the installation tests set and unset APPIMAGE
    // after this line.
    system_.environment = env_.lookup();
    system_.systemctl = systemctl_.path().native();
    system_.systemd_run = systemd_run_.path().native();
    system_.window_wait = 5s;
    system_.window_poll = 20ms;

    // The image comes before its release, because the release carries the digest and signature of
    // exactly these bytes. The managed file and the saved record must stay a matching pair.
    installed_image_ = image(older_);
    installed_ = release_of(older_, installed_image_);
    offered_image_ = image(offered_);
    offered_release_ = release_of(offered_, offered_image_);
    put_file(managed(), installed_image_, 0700);
    ASSERT_TRUE(native::save_record(dir_, installed_));
  }

  // An AppImage stand-in: prints its build identity, and records each sensor hand-off in
  // "handed-off" of the test tree; the first `failed_handoffs` of them end with status 1.
  std::string image(const ReleaseFixture& release, int failed_handoffs = 0) const {
    const std::string record = "'" + (tree_ / "handed-off").native() + "'";
    // A run without APPIMAGE_EXTRACT_AND_RUN=1, or with more or less than one argument, ends with
    // status 3. A hand-off appends its line before counting: with failed_handoffs 2, the first two
    // runs count 1 and 2 and fail, and the third counts 3 and succeeds.
    return "#!/bin/sh\n"
           "[ \"$APPIMAGE_EXTRACT_AND_RUN\" = 1 ] && [ $# = 1 ] || exit 3\n"
           "case \"$1\" in\n"
           "--update-build-info) cat <<'EOF'\n" +
           release.build().dump() +
           "\nEOF\n  exit 0;;\n"
           "--update-sensor) echo " + release.version + " >> " + record + "\n"
           "  [ \"$(wc -l < " + record + ")\" -gt " + std::to_string(failed_handoffs) + " ] || exit 1\n"
           "  exit 0;;\nesac\nexit 3\n";
  }

  nlohmann::json manifest_for(ReleaseFixture release, const std::string& bytes) const {
    // The release is taken by value, so filling in the digest and signature of these bytes leaves
    // the caller's fixture unchanged.
    release.sha256 = sha256_hex(bytes);
    release.image_signature = release.signer.sign(bytes).base64();
    nlohmann::json manifest = release.manifest();
    manifest["platforms"]["linux-x86_64"]["url"] = native::release::appimage_url(
        server_.base(), release.version, native::release::appimage_filename(release.version));
    return manifest;
  }
  native::release::Release release_of(const ReleaseFixture& release, const std::string& bytes) const {
    auto made = native::release::from_manifest(manifest_for(release, bytes), check_.key, server_.base());
    // ASSERT_TRUE needs a void function, so a failure is recorded here and an empty release lets
    // the caller go on.
    EXPECT_TRUE(made) << made.error();
    return made ? *made : native::release::Release{};
  }
  void publish(const std::optional<Reply>& manifest_reply = std::nullopt) {
    // A given reply replaces only the manifest; the image is served all the same. Both are built
    // from the members as they are now, so changes to offered_ or offered_image_ belong before
    // this call.
    server_.route("/halvenor/rollout-v2.json",
                  manifest_reply ? *manifest_reply : Reply{200, manifest_for(offered_, offered_image_).dump()});
    server_.route("/halvenor/" + offered_.version + "/linux/" + native::release::appimage_filename(offered_.version),
                  Reply{200, offered_image_});
  }

  // The offered release staged as a page-started or automatic update.
  void stage(bool manual, const std::optional<std::string>& candidate_bytes = std::nullopt) {
    // Without bytes no candidate file is written, and the state names a pending update whose image
    // is still to be fetched.
    if (candidate_bytes) put_file(candidate(), *candidate_bytes, 0700);
    native::State state;
    state.state = "installing";
    state.latest = offered_.version;
    state.pending = native::Pending{offered_release_, installed_, false, manual};
    ASSERT_TRUE(native::save(dir_, state));
  }

  native::State saved() const {
    auto loaded = native::load(dir_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : native::State{};
  }
  std::filesystem::path managed() const { return dir_ / "Halvenor.AppImage"; }
  std::filesystem::path candidate() const { return dir_ / ("candidate-" + offered_.commit + ".AppImage"); }
  std::string handed_off() const { return file_text(tree_ / "handed-off"); }
  std::set<std::string> images() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      // Lock, record and state files are passed over, so a leftover candidate shows up as a second
      // name.
      if (name.ends_with(".AppImage")) names.insert(name);
    }
    return names;
  }

  // Members are built in this order and destroyed in reverse: the tree must come before the paths
  // and programs placed in it, and the authority before the server it certifies.
  TempTree tree_;
  TestCa ca_;
  HttpsServer server_{ca_.issue()};
  std::filesystem::path dir_ = tree_ / "data/halvenor/desktop";
  FakeEnvironment env_;
  RecordingProgram systemctl_{tree_ / "bin", "systemctl", service_stand_in(tree_ / "unit", dir_)};
  RecordingProgram systemd_run_{tree_ / "bin", "systemd-run", window_stand_in(dir_)};
  ReleaseFixture offered_;
  // The commit is 7 + 33 = 40 characters, the length of a full Git SHA-1 name. The last argument
  // is minus eleven days in seconds, -950400.
  ReleaseFixture older_ = offered_.with_version("2026.11.01+1111111", "1111111" + std::string(33, 'e'), -11 * 86400);
  std::int64_t now_ = 1794500000;
  native::CheckOptions check_;
  native::installation::System system_;
  std::string installed_image_;
  std::string offered_image_;
  native::release::Release installed_;
  native::release::Release offered_release_;
};

}  // namespace halvenor::test
