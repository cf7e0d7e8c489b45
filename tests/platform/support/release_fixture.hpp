#pragma once
// Signed release material for tests: a build identity, its signed metadata and the manifest
// entry that carries it, all consistent by default so that a test changes exactly one thing.
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "minisign_signer.hpp"
#include "platform/signed_release/signed_release.hpp"

namespace halvenor::test {

// "YYYY-MM-DDThh:mm:ssZ" of Unix seconds.
inline std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

struct ReleaseFixture {
  std::string version = "2026.11.12+6ec31af";
  std::string commit = "6ec31af0123456789abcdef0123456789abcdef0";
  std::int64_t published = 1794473194;  // 2026-11-12T08:46:34Z
  std::string sha256 = std::string(64, 'a');
  std::string image_signature = "aW1hZ2Ugc2lnbmF0dXJl";
  TestSigner signer{1};

  // A release of another version, published `seconds_later` after this one.
  ReleaseFixture with_version(std::string other_version, std::string other_commit, std::int64_t seconds_later) const {
    ReleaseFixture other = *this;
    other.version = std::move(other_version);
    other.commit = std::move(other_commit);
    other.published += seconds_later;
    return other;
  }

  nlohmann::json build() const {
    return {{"built_at", "2026-11-12T08:40:00+00:00"},
            {"desktop_edition", "standard"},
            {"publication_timestamp", published},
            {"published_at", utc_text(published)},
            {"source_commit", commit},
            {"source_timestamp", published - 600},
            {"version", version}};
  }

  nlohmann::json metadata() const {
    return {{"updater_protocol", 1},
            {"schema", "halvenor.linux-release.v1"},
            {"version", version},
            {"commit", commit},
            {"build", build()},
            {"filename", platform::updater::native::release::appimage_filename(version)},
            {"sha256", sha256}};
  }

  std::string url() const {
    return platform::updater::native::release::appimage_url(platform::updater::native::release::default_base_url(),
                                                            version,
                                                            platform::updater::native::release::appimage_filename(version));
  }

  static nlohmann::json full_rollout() {
    return {{"schema_version", 1},
            {"starts_at", "2026-11-12T00:00:00Z"},
            {"paused", false},
            {"steps", nlohmann::json::array({{{"after_hours", 0}, {"percent", 100}}})}};
  }

  // The manifest around metadata bytes signed with the given signature.
  nlohmann::json manifest_with(const std::string& metadata_bytes, const SignatureParts& metadata_signature) const {
    nlohmann::json entry = {{"metadata", to_base64(metadata_bytes)},
                            {"metadata_signature", metadata_signature.base64()},
                            {"signature", image_signature},
                            {"url", url()}};
    return {{"version", version},
            {"pub_date", utc_text(published)},
            {"platforms", {{"linux-x86_64", entry}}},
            {"rollout", full_rollout()}};
  }

  // The manifest carrying `metadata` (by default this release's), signed with the fixture key.
  nlohmann::json manifest(const nlohmann::json& signed_metadata) const {
    const std::string bytes = signed_metadata.dump();
    return manifest_with(bytes, signer.sign(bytes));
  }
  nlohmann::json manifest() const { return manifest(metadata()); }
};

}  // namespace halvenor::test
