// Checks a release server tree the way the console will read it: the manifest's rollout
// policy and signed platform entry, the AppImage against its signed record, and the three
// verification files of the version's folder against the manifest. Used by the release kit
// before it reports a tree as ready.
//   halvenor-release-check <tree> <public key file> <base url>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/rollout/policy.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/json_text.hpp"

namespace {

namespace release = halvenor::platform::updater::native::release;
namespace rollout = halvenor::platform::updater::rollout;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

int refuse(const std::string& what) {
  std::cerr << "halvenor-release-check: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return refuse("usage: halvenor-release-check <tree> <public key file> <base url>");
  const std::string tree = argv[1];
  const std::string base = argv[3];
  auto key_text = read_file(argv[2]);
  if (!key_text) return refuse("cannot read the public key file");
  const std::string key = release::encode_base64(*key_text);

  auto manifest_text = read_file(tree + "/rollout-v2.json");
  if (!manifest_text) return refuse("cannot read rollout-v2.json");
  // Read as the console reads it, so that nothing passes here that the console refuses.
  const auto manifest = halvenor::util::parse_json_text(*manifest_text);
  if (!manifest) return refuse("rollout-v2.json is not JSON");
  if (auto policy = rollout::Policy::from_manifest(*manifest); !policy) return refuse(policy.error());
  auto record = release::from_manifest(*manifest, key, base);
  if (!record) return refuse(record.error());

  const std::string folder = tree + "/" + record->version + "/linux/";
  const int fd = ::open((folder + record->filename).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse("cannot open " + folder + record->filename);
  const auto verified = record->verify_file(fd, key);
  ::close(fd);
  if (!verified) return refuse(verified.error());

  // The files a downloaded AppImage is verified with must say what the manifest says.
  auto metadata = read_file(folder + "appimage.json");
  auto metadata_signature = read_file(folder + "appimage.json.sig");
  auto signature = read_file(folder + record->filename + ".sig");
  if (!metadata || !metadata_signature || !signature) return refuse("a verification file is missing");
  if (release::encode_base64(*metadata) != record->metadata ||
      trimmed(*metadata_signature) != record->metadata_signature || trimmed(*signature) != record->signature) {
    return refuse("the verification files differ from the manifest");
  }
  std::cout << record->version << "\n";
  return 0;
}
