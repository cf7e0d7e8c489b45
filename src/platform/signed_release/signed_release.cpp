/*
 * Builds a release record from a manifest, and later checks a stored record or a downloaded file
 * against it. `from_manifest` verifies the metadata bytes before it parses them, then compares
 * their fields with the unsigned manifest around them. `revalidate` packs a record's own texts
 * into a small manifest and sends it through the same function, so fresh and stored records meet
 * the same checks. `to_json` and `from_json` only convert, so a record read back has to pass
 * `revalidate` before it is relied on.
 */
#include "platform/signed_release/signed_release.hpp"

#include <unistd.h>

#include "identity/seams.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/date_time.hpp"
#include "platform/signed_release/image_verification.hpp"
#include "platform/signed_release/key_argument.hpp"
#include "platform/signed_release/minisign.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::native::release {
namespace {

using nlohmann::json;

// `member` returns a reference, so the absent case needs a value that outlives the call.
const json null_value;

// A member of an object; null when the value is not an object or lacks the key.
const json& member(const json& object, std::string_view key) {
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A missing key, a parent that is not an object and a value of another type all give null. The
// pointer leads into `object` and holds only while that value lives unchanged.
const std::string* string_member(const json& object, std::string_view key) {
  const json& value = member(object, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Uppercase digits are refused because `verify_file` compares this text with a lowercase digest by
// plain equality.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A JSON integer (not a floating-point number) equal to the given value.
bool integer_equals(const json& value, std::int64_t expected) {
  // The parser stores 5 as unsigned and -5 as signed, so both types are handled; 5.0 is floating
  // point and never equal.
  if (value.type() == json::value_t::number_integer) {
    return value.get_ref<const json::number_integer_t&>() == expected;
  }
  if (value.type() == json::value_t::number_unsigned) {
    // The sign is tested first because the cast would turn -1 into 18446744073709551615, which
    // would then equal that very number.
    return expected >= 0 &&
           value.get_ref<const json::number_unsigned_t&>() == static_cast<std::uint64_t>(expected);
  }
  return false;
}

// `verify_signature` and `from_manifest` give this one message for every refusal, so the caller
// cannot tell which check failed.
util::Failure invalid() { return util::fail(std::string(invalid_metadata_message)); }

}  // namespace

std::string_view default_base_url() { return build::effective_release_base_url(); }

std::string appimage_filename(std::string_view version) {
  return "Halvenor_" + std::string(version) + "_amd64.AppImage";
}

std::string appimage_url(std::string_view base, std::string_view version, std::string_view filename) {
  std::string url(base);
  url += '/';
  url += version;
  url += "/linux/";
  url += filename;
  return url;
}

std::string Release::url(std::string_view base_url) const { return appimage_url(base_url, version, filename); }

util::Status verify_signature(std::string_view message, std::string_view signature, std::string_view key) {
  std::optional<minisign::PublicKey> public_key = read_key_argument(key);
  if (!public_key) return invalid();
  // Bounded before decoding, so an oversized text costs no decoding work.
  if (signature.size() > encoded_text_limit) return invalid();
  std::optional<std::string> signature_text = decode_base64(signature);
  if (!signature_text) return invalid();
  if (!util::valid_utf8(*signature_text)) return invalid();
  std::optional<minisign::Signature> parsed = minisign::parse_signature(*signature_text);
  if (!parsed) return invalid();
  if (!minisign::verify(*public_key, *parsed, message)) return invalid();
  return {};
}

util::Result<Release> from_manifest(const json& manifest, std::string_view key, std::string_view base_url) {
  // The platform entry and its signed metadata.
  const json& entry = member(member(manifest, "platforms"), platform_key);
  const std::string* encoded_metadata = string_member(entry, "metadata");
  if (encoded_metadata == nullptr) return invalid();
  const std::string* metadata_signature = string_member(entry, "metadata_signature");
  if (metadata_signature == nullptr) return invalid();
  if (encoded_metadata->size() > encoded_text_limit) return invalid();
  std::optional<std::string> metadata_bytes = decode_base64(*encoded_metadata);
  if (!metadata_bytes) return invalid();
  // The signature covers the decoded bytes, not their Base64 text. Checking it first means the
  // JSON parser below only sees signed bytes.
  if (!verify_signature(*metadata_bytes, *metadata_signature, key)) return invalid();
  // The JSON parser takes a NUL byte for the end of its input, so anything behind one would be
  // signed yet never read.
  if (util::holds_raw_nul(*metadata_bytes)) return invalid();
  // With exceptions turned off, a syntax error comes back as a discarded value.
  json metadata = json::parse(*metadata_bytes, nullptr, false);
  if (metadata.is_discarded()) return invalid();

  // The signed fields, each cross-checked against the unsigned manifest.
  if (!integer_equals(member(metadata, "updater_protocol"), static_cast<std::int64_t>(updater_protocol))) {
    return invalid();
  }
  const std::string* version = string_member(metadata, "version");
  if (version == nullptr) return invalid();
  const std::string* commit = string_member(metadata, "commit");
  if (commit == nullptr) return invalid();
  const json& build = member(metadata, "build");
  const std::string* schema = string_member(metadata, "schema");
  if (schema == nullptr || schema->size() != release_schema.size() || *schema != release_schema) return invalid();
  // A version without a "+" part, such as "1.2.0", is refused even when it is signed.
  if (version->find('+') == std::string::npos) return invalid();
  const std::string* manifest_version = string_member(manifest, "version");
  if (manifest_version == nullptr || *manifest_version != *version) return invalid();
  const std::string* source_commit = string_member(build, "source_commit");
  if (source_commit == nullptr || *source_commit != *commit) return invalid();
  if (!sensor::build_order(*version, build)) return invalid();

  const std::string* published_at = string_member(build, "published_at");
  if (published_at == nullptr) return invalid();
  std::optional<Instant> published = parse_date_time(*published_at);
  if (!published) return invalid();
  const std::string* pub_date = string_member(manifest, "pub_date");
  if (pub_date == nullptr) return invalid();
  std::optional<Instant> announced = parse_date_time(*pub_date);
  // Instants are compared here, not their texts. A fraction of a second is refused because the
  // timestamp compared next is an integer count of seconds and could not express it.
  if (!announced || *announced != *published || !published->whole_second()) return invalid();
  if (!integer_equals(member(build, "publication_timestamp"), published->unix_seconds)) return invalid();

  const std::string* filename = string_member(metadata, "filename");
  if (filename == nullptr || *filename != appimage_filename(*version)) return invalid();
  const std::string* entry_url = string_member(entry, "url");
  // The expected address is rebuilt from the signed version and filename, so the unsigned entry
  // cannot name another place.
  if (entry_url == nullptr || *entry_url != appimage_url(base_url, *version, *filename)) return invalid();
  const std::string* sha256 = string_member(metadata, "sha256");
  if (sha256 == nullptr || !lower_hex_digest(*sha256)) return invalid();
  // Only its presence is checked here; `verify_file` puts it to use once there is a file to check.
  const std::string* signature = string_member(entry, "signature");
  if (signature == nullptr) return invalid();

  // The values follow the field order of `Release`. Six of them are strings, so a swapped pair
  // would still compile.
  return Release{*version, build, *filename, *sha256, *encoded_metadata, *metadata_signature, *signature};
}

// The record keeps no manifest date or address, so both are derived from its own fields and then
// compared with the signed metadata. The result takes `sha256` from that metadata too: a differing
// stored digest is replaced, not refused.
util::Result<Release> Release::revalidate(std::string_view key, std::string_view base_url) const {
  json manifest = json::object();
  manifest["version"] = version;
  manifest["pub_date"] = member(build, "published_at");
  json entry = json::object();
  entry["metadata"] = metadata;
  entry["metadata_signature"] = metadata_signature;
  entry["signature"] = signature;
  entry["url"] = url(base_url);
  manifest["platforms"] = json::object({{std::string(platform_key), std::move(entry)}});
  return from_manifest(manifest, key, base_url);
}

util::Status Release::verify_file(int fd, std::string_view key) const {
  util::Result<std::string> digest = update_download::verify(fd, signature, key, appimage_limit);
  if (!digest) return digest.failure();
  // An image with a valid signature may still belong to another release; the digest from the
  // signed metadata ties it to this one.
  if (*digest != sha256) return util::fail(std::string(installer_mismatch_message));
  return {};
}

std::optional<nlohmann::ordered_json> to_json(const Release& release) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = release.version;
  // The default JSON type keeps keys sorted, and converting through its text keeps that
  // order at every level of the ordered value.
  std::string build_text;
  try {
    // The strict handler throws on text that is not valid UTF-8, which becomes an empty result
    // here.
    build_text = release.build.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  out["build"] = nlohmann::ordered_json::parse(build_text, nullptr, false);
  out["filename"] = release.filename;
  out["sha256"] = release.sha256;
  out["metadata"] = release.metadata;
  out["metadata_signature"] = release.metadata_signature;
  out["signature"] = release.signature;
  return out;
}

std::optional<Release> from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* { return string_member(value, key); };
  // `string_member` cannot serve here because any type is allowed. A "build" that is null passes,
  // a missing one does not.
  if (!value.contains("build")) return std::nullopt;
  const std::string* version = text("version");
  const std::string* filename = text("filename");
  const std::string* sha256 = text("sha256");
  const std::string* metadata = text("metadata");
  const std::string* metadata_signature = text("metadata_signature");
  const std::string* signature = text("signature");
  if (!version || !filename || !sha256 || !metadata || !metadata_signature || !signature) return std::nullopt;
  return Release{*version, value.at("build"), *filename, *sha256, *metadata, *metadata_signature, *signature};
}

}  // namespace halvenor::platform::updater::native::release
