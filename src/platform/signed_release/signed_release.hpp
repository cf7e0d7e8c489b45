#pragma once
// What the updater may trust: the verified release record, built from this platform's entry
// of the release manifest by checking its signed metadata against the release-signing key
// and every signed field against the unsigned manifest; rebuilt from its own texts before a
// stored record is used again; and checked against an AppImage file.
//
// Every operation takes the release-signing public key as the standard Base64 of its text
// (the key argument) and decodes it again before use. Nothing here touches the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/signed_release/base64.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native::release {

inline constexpr std::string_view invalid_metadata_message =
    "The signed desktop release metadata is invalid. The current app was kept.";
inline constexpr std::string_view installer_mismatch_message =
    "The desktop installer does not match its signed publication. The current app was kept.";

inline constexpr std::string_view platform_key = "linux-x86_64";
inline constexpr std::string_view release_schema = "halvenor.linux-release.v1";
inline constexpr std::uint64_t updater_protocol = 1;
inline constexpr std::uint64_t appimage_limit = 1'073'741'824;  // 1 GiB

// The compiled-in base URL of the release server (no trailing slash).
std::string_view default_base_url();

// "Halvenor_" + version + "_amd64.AppImage".
std::string appimage_filename(std::string_view version);

// base + "/" + version + "/linux/" + filename, nothing escaped.
std::string appimage_url(std::string_view base, std::string_view version, std::string_view filename);

// The verified release record. Obtained from `from_manifest` or `revalidate` it satisfies every
// check; read back from storage it is only a claim until `revalidate` has rebuilt it.
struct Release {
  std::string version;
  nlohmann::json build;
  std::string filename;
  std::string sha256;
  std::string metadata;
  std::string metadata_signature;
  std::string signature;

  // The record rebuilt from its own stored texts and checked again.
  util::Result<Release> revalidate(std::string_view key, std::string_view base_url = default_base_url()) const;

  // Checks an AppImage (an open, readable, seekable file) against the record, in one streaming
  // pass under the 1 GiB limit. On success the file is back at its first byte.
  util::Status verify_file(int fd, std::string_view key) const;

  // The download URL of the AppImage.
  std::string url(std::string_view base_url = default_base_url()) const;

  friend bool operator==(const Release&, const Release&) = default;
};

// The verified record of the manifest's "platforms"."linux-x86_64" entry.
util::Result<Release> from_manifest(const nlohmann::json& manifest, std::string_view key,
                                    std::string_view base_url = default_base_url());

// The minisign check of a message against a Base64 signature text and the key argument.
util::Status verify_signature(std::string_view message, std::string_view signature, std::string_view key);

// The stored form: one object with the keys in field order, "build" with sorted keys. Nothing
// when "build" holds text that cannot be encoded.
std::optional<nlohmann::ordered_json> to_json(const Release& release);
// The stored form read back: all seven keys required in any order, unknown keys ignored,
// "build" any value, the others strings. Nothing when the value is not a record.
std::optional<Release> from_json(const nlohmann::json& value);

}  // namespace halvenor::platform::updater::native::release
