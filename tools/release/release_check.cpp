// The release kit's checks, made with the console's own code so that the kit and the console
// cannot disagree:
//   halvenor-release-check key <appimage>
//       prints the minisign public key text that the AppImage's console trusts;
//   halvenor-release-check address <appimage> [<base url>]
//       prints the release server's base URL that the AppImage's console fetches from, and
//       refuses a given base URL that is not exactly that one;
//   halvenor-release-check tree <tree> <base url>
//       reads a release server tree the way a console does, against the key and the address
//       compiled into the AppImage the tree serves, and prints the version it offers;
//   halvenor-release-check newer <manifest> <offered manifest>
//       refuses unless the first manifest's release is newer, by the console's version order,
//       than the one the second offers, signed with the same key, and addressed to where the
//       offered one is served.
// Each refusal is one sentence on standard error and exit status 1.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "identity/seams.hpp"
#include "image_record.hpp"
#include "platform/rollout/policy.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/minisign.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"

namespace {

namespace release = halvenor::platform::updater::native::release;
namespace minisign = release::minisign;
namespace rollout = halvenor::platform::updater::rollout;
using nlohmann::json;

constexpr std::string_view usage =
    "usage: halvenor-release-check key <appimage> | address <appimage> [<base url>] | tree <tree> <base url> | "
    "newer <manifest> <offered manifest>";
constexpr std::string_view manifest_file = "rollout-v2.json";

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

// A key id as minisign prints it: the eight bytes read as a little-endian number, in hex.
std::string key_id_text(const minisign::KeyId& id) {
  std::string text;
  std::array<char, 3> digits{};
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    std::snprintf(digits.data(), digits.size(), "%02X", *byte);
    text += digits.data();
  }
  return text;
}

const json& entry_of(const json& manifest) {
  static const json none;
  if (!manifest.is_object()) return none;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return none;
  auto entry = platforms->find(release::platform_key);
  return entry == platforms->end() ? none : *entry;
}

std::optional<std::string> entry_text(const json& entry, const char* member) {
  if (!entry.is_object() || !entry.contains(member) || !entry[member].is_string()) return std::nullopt;
  return entry[member].get<std::string>();
}

// The key id of the entry's metadata signature; nothing when it cannot be read.
std::optional<minisign::KeyId> signature_key_id(const json& entry) {
  auto text = entry_text(entry, "metadata_signature");
  auto decoded = text ? release::decode_base64(*text) : std::nullopt;
  auto signature = decoded ? minisign::parse_signature(*decoded) : std::nullopt;
  if (!signature) return std::nullopt;
  return signature->key_id;
}

std::optional<json> read_manifest(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return halvenor::util::parse_json_text(*text);
}

// The public key the AppImage trusts (its Base64 text as compiled in, and the key itself), and
// the base URL its consoles fetch releases from.
struct TrustedKey {
  std::string base64;
  minisign::PublicKey key;
};
struct ImageTrust {
  TrustedKey key;
  std::string address;
};

std::optional<ImageTrust> image_trust(const std::string& appimage, std::string& why) {
  auto record = halvenor::release_kit::read_image_record(appimage);
  if (!record) {
    why = record.error();
    return std::nullopt;
  }
  if (record->release_key.empty()) {
    why = appimage + " trusts no release key: it is not a published build";
    return std::nullopt;
  }
  auto text = release::decode_base64(record->release_key);
  auto key = text ? minisign::parse_public_key(*text) : std::nullopt;
  if (!key) {
    why = appimage + " was built with a release key that is not a minisign public key";
    return std::nullopt;
  }
  // Exactly as its consoles take it, the test builds' run-time address included.
  std::string address = halvenor::build::release_base_url_of(record->base_url, record->base_url_file);
  return ImageTrust{TrustedKey{record->release_key, *key}, std::move(address)};
}

// A release addressed elsewhere than the image's consoles look is one they all refuse. The two
// are compared byte for byte: a console joins its own address and the file's path, nothing more.
std::optional<std::string> address_mismatch(const std::string& image_name, const std::string& base,
                                            const std::string& address) {
  if (base == address) return std::nullopt;
  return "the release is addressed to " + base + ", but " + image_name + " fetches its releases from " + address +
         ": every console of it would refuse this release; publish it at that address, or build the AppImage for "
         "this one";
}

int print_key(const std::string& appimage) {
  std::string why;
  auto trust = image_trust(appimage, why);
  if (!trust) return refuse(why);
  std::cout << *release::decode_base64(trust->key.base64);
  return 0;
}

int print_address(const std::string& appimage, const std::optional<std::string>& base) {
  std::string why;
  auto trust = image_trust(appimage, why);
  if (!trust) return refuse(why);
  if (base) {
    if (auto mismatch = address_mismatch(appimage, *base, trust->address)) return refuse(*mismatch);
  }
  std::cout << trust->address << "\n";
  return 0;
}

int check_tree(const std::string& tree, const std::string& base) {
  const std::string manifest_path = tree + "/" + std::string(manifest_file);
  auto manifest = read_manifest(manifest_path);
  if (!manifest) return refuse("cannot read " + manifest_path + " as JSON");
  if (!manifest->is_object()) return refuse(manifest_path + " is not a JSON object");
  if (auto policy = rollout::Policy::from_rollout(manifest->value("rollout", json())); !policy) {
    return refuse("rollout policy: " + policy.error());
  }
  if (!manifest->contains("version") || !(*manifest)["version"].is_string()) {
    return refuse(std::string(manifest_file) + " names no version");
  }
  const std::string version = (*manifest)["version"].get<std::string>();
  const std::string folder = tree + "/" + version + "/linux/";
  const std::string image = folder + release::appimage_filename(version);

  // The tree must hold what a console of this very image accepts, where it looks for it.
  std::string why;
  auto trust = image_trust(image, why);
  if (!trust) return refuse(why);
  if (auto mismatch = address_mismatch(release::appimage_filename(version), base, trust->address)) {
    return refuse(*mismatch);
  }
  const TrustedKey& trusted = trust->key;
  auto signed_by = signature_key_id(entry_of(*manifest));
  if (signed_by && *signed_by != trusted.key.key_id) {
    return refuse("the release is signed with key " + key_id_text(*signed_by) + ", but " +
                  release::appimage_filename(version) + " trusts only key " + key_id_text(trusted.key.key_id) +
                  ": sign it with the key pair the build was configured with");
  }
  auto record = release::from_manifest(*manifest, trusted.base64, base);
  if (!record) return refuse(record.error());

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse("cannot open " + image);
  const auto verified = record->verify_file(fd, trusted.base64);
  ::close(fd);
  if (!verified) return refuse(verified.error());

  // The files a downloaded AppImage is verified with must say what the manifest says.
  auto metadata = read_file(folder + "appimage.json");
  auto metadata_signature = read_file(folder + "appimage.json.sig");
  auto signature = read_file(image + ".sig");
  if (!metadata || !metadata_signature || !signature) return refuse("a verification file is missing");
  if (release::encode_base64(*metadata) != record->metadata ||
      trimmed(*metadata_signature) != record->metadata_signature || trimmed(*signature) != record->signature) {
    return refuse("the verification files differ from the manifest");
  }
  std::cout << record->version << "\n";
  return 0;
}

// The signed version and build identity a manifest offers, read without checking the
// signature (the kit has checked its own; the offered one was checked when it was published).
struct Offer {
  std::string version;
  json build;
};

std::optional<Offer> offer_of(const json& entry) {
  auto metadata = entry_text(entry, "metadata");
  auto bytes = metadata ? release::decode_base64(*metadata) : std::nullopt;
  auto signed_part = bytes ? halvenor::util::parse_json_text(*bytes) : std::nullopt;
  if (!signed_part || !signed_part->is_object() || !signed_part->contains("version") ||
      !(*signed_part)["version"].is_string()) {
    return std::nullopt;
  }
  return Offer{(*signed_part)["version"].get<std::string>(), signed_part->value("build", json())};
}

// The base URL an entry's release is served at: its "url" up to "/<version>/linux/<file>";
// nothing when the url is not of that form.
std::optional<std::string> served_at(const json& entry, const std::string& version) {
  auto url = entry_text(entry, "url");
  const std::string tail = "/" + version + "/linux/" + release::appimage_filename(version);
  if (!url || url->size() <= tail.size() || !url->ends_with(tail)) return std::nullopt;
  return url->substr(0, url->size() - tail.size());
}

int check_newer(const std::string& manifest_path, const std::string& offered_path) {
  auto manifest = read_manifest(manifest_path);
  auto ours = manifest ? offer_of(entry_of(*manifest)) : std::nullopt;
  if (!ours) return refuse("cannot read the release " + manifest_path + " offers");
  auto offered_manifest = read_manifest(offered_path);
  if (!offered_manifest) return refuse("cannot read " + offered_path + " as JSON");
  const json& offered_entry = entry_of(*offered_manifest);
  if (offered_entry.is_null()) return 0;  // nothing offered to this platform yet
  auto offered = offer_of(offered_entry);
  if (!offered) return refuse("cannot read the release " + offered_path + " offers");

  if (ours->version == offered->version) {
    return refuse("Halvenor " + ours->version + " is the release the manifest offers already: publishing it again "
                  "can change only its rollout policy, and only with the very files it was published with");
  }
  if (!halvenor::sensor::newer_build(ours->version, offered->version, ours->build, offered->build)) {
    return refuse("Halvenor " + ours->version + " is not newer than Halvenor " + offered->version +
                  ", which the manifest offers: consoles would ignore it, and the rollout of " + offered->version +
                  " would stop");
  }
  auto our_key = signature_key_id(entry_of(*manifest));
  auto offered_key = signature_key_id(offered_entry);
  if (our_key && offered_key && *our_key != *offered_key) {
    return refuse("Halvenor " + offered->version + " is signed with key " + key_id_text(*offered_key) +
                  " and its consoles trust only that key, but this release is signed with key " +
                  key_id_text(*our_key));
  }
  // The tree is served where its consoles fetch from, and the offered release says where that is.
  auto our_address = served_at(entry_of(*manifest), ours->version);
  auto offered_address = served_at(offered_entry, offered->version);
  if (our_address && offered_address && *our_address != *offered_address) {
    return refuse("the release is addressed to " + *our_address + ", but this tree serves Halvenor " +
                  offered->version + " at " + *offered_address + ": every console that fetches from it would "
                  "refuse this release; publish it into the tree served at " + *our_address +
                  ", or build the AppImage for " + *offered_address);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "key" && argc == 3) return print_key(argv[2]);
  if (mode == "address" && (argc == 3 || argc == 4)) {
    return print_address(argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
  }
  if (mode == "tree" && argc == 4) return check_tree(argv[2], argv[3]);
  if (mode == "newer" && argc == 4) return check_newer(argv[2], argv[3]);
  return refuse(std::string(usage));
}
