// From a manifest entry to a verified release record: every check, in order, with the input
// that fails it; the accepted variants the checks must not refuse; revalidation of stored
// records and their stored form.
#include <gtest/gtest.h>

#include <functional>

#include "minisign_signer.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "release_fixture.hpp"

namespace {

using namespace halvenor::platform::updater::native::release;
using halvenor::test::ReleaseFixture;
using halvenor::test::SignatureParts;
using halvenor::test::TestSigner;
using halvenor::test::to_base64;
using nlohmann::json;

// Covers a release record from the manifest entry through revalidation to its stored form. The
// fixture supplies a valid signed manifest, and the tables change it either before signing, to
// reach the checks on signed fields, or after, to reach the signature check and the unsigned
// fields. A record keeps its signed texts, and revalidate builds it again from them. Reading a
// stored record back checks only its shape, so it has to be revalidated before its fields can be
// relied on.
json& entry(json& manifest) { return manifest["platforms"]["linux-x86_64"]; }

// The manifest with `metadata` signed as it stands after `change`.
json signed_manifest(const ReleaseFixture& f, const std::function<void(json&)>& change) {
  json metadata = f.metadata();
  // The change comes before signing, so the signature stays good and a refusal must come from the
  // check on the changed field.
  change(metadata);
  return f.manifest(metadata);
}

TEST(FromManifest, BuildsTheRecordFromTheSignedFields) {
  ReleaseFixture f;
  json manifest = f.manifest();
  halvenor::util::Result<Release> release = from_manifest(manifest, f.signer.key_argument());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, f.version);
  EXPECT_EQ(release->build, f.build());
  EXPECT_EQ(release->filename, "Halvenor_2026.11.12+6ec31af_amd64.AppImage");
  EXPECT_EQ(release->sha256, f.sha256);
  // The signed texts are kept exactly as they came, since revalidate has to check the signature
  // over the same bytes again.
  EXPECT_EQ(release->metadata, entry(manifest)["metadata"]);
  EXPECT_EQ(release->metadata_signature, entry(manifest)["metadata_signature"]);
  EXPECT_EQ(release->signature, f.image_signature);
  // The version appears twice, as a directory and within the file name, each time with a plain
  // "+".
  EXPECT_EQ(release->url(), std::string(default_base_url()) +
                                "/2026.11.12+6ec31af/linux/Halvenor_2026.11.12+6ec31af_amd64.AppImage");
}

// Each case breaks exactly one check, taken in the order the checks run; the unchanged
// fixture passes them all (above), so each failure is that check's own.
TEST(FromManifest, EachCheckRefusesItsInput) {
  ReleaseFixture f;
  const std::string key = f.signer.key_argument();
  struct Case {
    const char* name;
    std::function<json()> manifest;
  };
  // Changes the finished manifest, after signing. The inner function keeps its own copy of change,
  // because the argument is gone by the time a row runs; f outlives the table and is held by
  // reference.
  auto unsigned_change = [&](std::function<void(json&)> change) {
    return [&f, change] {
      json m = f.manifest();
      change(m);
      return m;
    };
  };
  // The counterpart for fields inside the metadata: the same edit made after signing would fail at
  // the signature and never reach the field's own check.
  auto signed_change = [&](std::function<void(json&)> change) {
    return [&f, change] { return signed_manifest(f, change); };
  };
  // The row of 65,537 characters and the accepted one of 65,536 in the next test fix the size
  // limit from both sides.
  const Case cases[] = {
      {"no platforms", unsigned_change([](json& m) { m.erase("platforms"); })},
      {"no platform entry", unsigned_change([](json& m) { m["platforms"] = {{"linux-aarch64", entry(m)}}; })},
      {"platform entry null", unsigned_change([](json& m) { entry(m) = nullptr; })},
      {"metadata not a string", unsigned_change([](json& m) { entry(m)["metadata"] = 5; })},
      {"metadata signature not a string", unsigned_change([](json& m) { entry(m)["metadata_signature"] = nullptr; })},
      {"metadata of 65,537 characters", unsigned_change([](json& m) { entry(m)["metadata"] = std::string(65'537, 'A'); })},
      {"metadata not canonical Base64", unsigned_change([](json& m) { entry(m)["metadata"] = entry(m)["metadata"].get<std::string>() + "\n"; })},
      {"metadata signed by another key", [&f] {
         // A well-formed signature over the very same metadata bytes; only the key is wrong.
         json m = f.manifest();
         entry(m)["metadata_signature"] = TestSigner(2).sign(f.metadata().dump()).base64();
         return m;
       }},
      {"metadata changed after signing", [&f] {
         // The new metadata is valid in itself, but the signature still belongs to the old text.
         json m = f.manifest();
         json other = f.metadata();
         other["sha256"] = std::string(64, 'b');
         entry(m)["metadata"] = to_base64(other.dump());
         return m;
       }},
      {"metadata not JSON", [&f] { return f.manifest_with("{\"version\":", f.signer.sign("{\"version\":")); }},
      {"metadata with text after a raw NUL", [&f] {
         // Everything before the NUL is a complete object. A parser that took the bytes as a C
         // string would stop there and accept it, and since the whole text is signed, only the
         // parser can refuse it.
         const std::string bytes = f.metadata().dump() + std::string(1, '\0') + "{";
         return f.manifest_with(bytes, f.signer.sign(bytes));
       }},
      {"protocol 1.0", signed_change([](json& md) { md["updater_protocol"] = 1.0; })},
      {"protocol as text", signed_change([](json& md) { md["updater_protocol"] = "1"; })},
      {"protocol 2", signed_change([](json& md) { md["updater_protocol"] = 2; })},
      {"protocol -1", signed_change([](json& md) { md["updater_protocol"] = -1; })},
      {"protocol missing", signed_change([](json& md) { md.erase("updater_protocol"); })},
      {"version not a string", signed_change([](json& md) { md["version"] = 2026; })},
      {"commit not a string", signed_change([](json& md) { md["commit"] = nullptr; })},
      {"schema in another case", signed_change([](json& md) { md["schema"] = "Halvenor.linux-release.v1"; })},
      {"schema missing", signed_change([](json& md) { md.erase("schema"); })},
      {"version without +", [&f] {
         // Changes a copy of the fixture, so that the manifest is built from the odd version and
         // the other rows keep the good one.
         ReleaseFixture g = f;
         g.version = "2026.11.12";
         return g.manifest();
       }},
      {"manifest version differs", unsigned_change([](json& m) { m["version"] = "2026.11.12+6ec31aF"; })},
      {"manifest version missing", unsigned_change([](json& m) { m.erase("version"); })},
      {"build commit differs", signed_change([](json& md) { md["commit"] = std::string(40, 'b'); })},
      {"build without source timestamp", signed_change([](json& md) { md["build"].erase("source_timestamp"); })},
      {"build of another version", signed_change([](json& md) { md["build"]["version"] = "2026.11.13+6ec31af"; })},
      {"published_at missing", signed_change([](json& md) {
         // Both go together, so the refusal cannot come from a timestamp left without its
         // date-time.
         md["build"].erase("published_at");
         md["build"].erase("publication_timestamp");
       })},
      {"published_at not a date-time", signed_change([](json& md) { md["build"]["published_at"] = "2026-11-12 08:46:34Z"; })},
      {"pub_date missing", unsigned_change([](json& m) { m.erase("pub_date"); })},
      {"pub_date one second off", unsigned_change([](json& m) { m["pub_date"] = "2026-11-12T08:46:35Z"; })},
      {"pub_date with a fraction", unsigned_change([](json& m) { m["pub_date"] = "2026-11-12T08:46:34.5Z"; })},
      {"published_at with half a second, pub_date identical", [&f] {
         // The two texts are identical, so comparing them would pass. A fraction other than zero
         // is refused all the same, while a zero fraction is accepted in the next test.
         json md = f.metadata();
         md["build"]["published_at"] = "2026-11-12T08:46:34.5Z";
         json m = f.manifest(md);
         m["pub_date"] = "2026-11-12T08:46:34.5Z";
         return m;
       }},
      {"publication_timestamp as a float", signed_change([&f](json& md) { md["build"]["publication_timestamp"] = static_cast<double>(f.published); })},
      {"publication_timestamp one second off", signed_change([&f](json& md) { md["build"]["publication_timestamp"] = f.published + 1; })},
      {"filename of another version", signed_change([](json& md) { md["filename"] = "Halvenor_2026.11.11+6ec31af_amd64.AppImage"; })},
      {"filename missing", signed_change([](json& md) { md.erase("filename"); })},
      {"url with a trailing slash", unsigned_change([](json& m) { entry(m)["url"] = entry(m)["url"].get<std::string>() + "/"; })},
      {"url with %2B", unsigned_change([](json& m) {
         // Replaces each "+" in turn; the loop ends because "%2B" contains none. The result would
         // decode to the same address, but the URL has to match as written.
         std::string url = entry(m)["url"];
         for (std::size_t at; (at = url.find('+')) != std::string::npos;) url.replace(at, 1, "%2B");
         entry(m)["url"] = url;
       })},
      {"url missing", unsigned_change([](json& m) { entry(m).erase("url"); })},
      {"sha256 in upper case", signed_change([](json& md) { md["sha256"] = std::string(64, 'A'); })},
      {"sha256 of 63 digits", signed_change([](json& md) { md["sha256"] = std::string(63, 'a'); })},
      {"sha256 with a non-hex letter", signed_change([](json& md) { md["sha256"] = std::string(63, 'a') + "g"; })},
      {"image signature not a string", unsigned_change([](json& m) { entry(m)["signature"] = json::array(); })},
  };
  for (const Case& c : cases) {
    // Each manifest is built only when its row runs, from the untouched fixture.
    halvenor::util::Result<Release> release = from_manifest(c.manifest(), key);
    ASSERT_FALSE(release) << c.name;
    EXPECT_EQ(release.error(), invalid_metadata_message) << c.name;
  }
}

TEST(FromManifest, AcceptsWhatTheChecksAllow) {
  ReleaseFixture f;
  const std::string key = f.signer.key_argument();
  struct Case {
    const char* name;
    std::function<json()> manifest;
  };
  const Case cases[] = {
      {"legacy metadata signature", [&f] {
         // Metadata may carry a legacy signature, unlike the image, whose streaming check refuses
         // one.
         const std::string bytes = f.metadata().dump();
         return f.manifest_with(bytes, f.signer.sign(bytes, false));
       }},
      {"published_at two hours east, pub_date in UTC", [&f] {
         // 10:46:34 at +02:00 is 08:46:34 UTC, the instant in pub_date. The two are compared as
         // moments in time and not as text.
         json md = f.metadata();
         md["build"]["published_at"] = "2026-11-12T10:46:34+02:00";
         return f.manifest(md);
       }},
      {"pub_date with a zero fraction", [&f] {
         // A fraction of zero leaves the instant at the whole second, so it still equals
         // published_at.
         json m = f.manifest();
         m["pub_date"] = "2026-11-12T08:46:34.000Z";
         return m;
       }},
      {"unknown keys in metadata, entry and manifest", [&f] {
         // "notes" is added before signing, the other two after it. The entry for the other
         // platform is not even an object, which shows that it is not looked into.
         json md = f.metadata();
         md["notes"] = "extra";
         json m = f.manifest(md);
         entry(m)["size"] = 1;
         m["platforms"]["darwin-aarch64"] = 7;
         return m;
       }},
      {"repeated metadata key keeps the last value", [&f] {
         std::string bytes = f.metadata().dump();
         // Position 1 is just after the opening brace, so the real sha256 comes later and wins. If
         // the first value won, "AAAA" would fail the hash check.
         bytes.insert(1, "\"sha256\":\"AAAA\",");
         return f.manifest_with(bytes, f.signer.sign(bytes));
       }},
      {"metadata of exactly 65,536 characters", [&f] {
         json md = f.metadata();
         md["padding"] = "";
         // Base64 turns 3 bytes into 4 characters, so 65,536 characters hold 49,152 bytes. That is
         // a multiple of 3, so no "=" is needed.
         const std::size_t bytes = 65'536 / 4 * 3;
         // The empty padding was put in first, so the size measured here already counts its key
         // and quotes, and each "p" then adds exactly one byte.
         md["padding"] = std::string(bytes - md.dump().size(), 'p');
         json m = f.manifest(md);
         EXPECT_EQ(entry(m)["metadata"].get<std::string>().size(), 65'536u);
         return m;
       }},
  };
  for (const Case& c : cases) {
    halvenor::util::Result<Release> release = from_manifest(c.manifest(), key);
    EXPECT_TRUE(release) << c.name << ": " << (release ? "" : release.error());
  }
}

TEST(Revalidate, RebuildsTheRecordFromItsSignedTexts) {
  ReleaseFixture f;
  const std::string key = f.signer.key_argument();
  halvenor::util::Result<Release> release = from_manifest(f.manifest(), key);
  ASSERT_TRUE(release);

  halvenor::util::Result<Release> same = release->revalidate(key);
  ASSERT_TRUE(same) << same.error();
  // Compares whole records: nothing may be lost or reformatted on the way through the signed
  // texts.
  EXPECT_EQ(*same, *release);

  // The stored hash is not consulted: the rebuilt record carries the signed one.
  Release edited_hash = *release;
  edited_hash.sha256 = std::string(64, 'c');
  halvenor::util::Result<Release> rebuilt = edited_hash.revalidate(key);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->sha256, f.sha256);

  struct Case {
    const char* name;
    std::function<void(Release&)> edit;
  };
  // Unlike the hash, these stored fields do count: one that disagrees with the signed texts, or a
  // damaged signed text, refuses the whole record and is not silently corrected.
  const Case refused[] = {
      {"filename", [](Release& r) { r.filename = "Halvenor.AppImage"; }},
      {"version", [](Release& r) { r.version = "2026.11.13+6ec31af"; }},
      {"published_at", [](Release& r) { r.build["published_at"] = "2026-11-12T08:46:35Z"; }},
      {"build without published_at", [](Release& r) { r.build.erase("published_at"); }},
      {"build not an object", [](Release& r) { r.build = nullptr; }},
      {"metadata", [](Release& r) { r.metadata = to_base64("{}"); }},
      {"metadata signature", [&f](Release& r) { r.metadata_signature = TestSigner(3).sign(f.metadata().dump()).base64(); }},
  };
  for (const Case& c : refused) {
    // Each row edits its own copy, so the good record stays as it was for the next one.
    Release edited = *release;
    c.edit(edited);
    halvenor::util::Result<Release> result = edited.revalidate(key);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), invalid_metadata_message) << c.name;
  }
  // An untouched record fails too when the key is another one; having been accepted once does not
  // count.
  EXPECT_FALSE(release->revalidate(TestSigner(2).key_argument()));
}

TEST(StoredForm, KeepsFieldOrderAndReadsBackStrictly) {
  ReleaseFixture f;
  halvenor::util::Result<Release> release = from_manifest(f.manifest(), f.signer.key_argument());
  ASSERT_TRUE(release);
  // Written with "b" before "a" on purpose: a plain json object sorts its keys, so the stored text
  // below must show "a" first. Only the outer record keeps the order in which its fields were
  // added.
  release->build["zeta"] = {{"b", 1}, {"a", 2}};
  std::optional<nlohmann::ordered_json> stored = to_json(*release);
  ASSERT_TRUE(stored);
  const std::string text = stored->dump();
  EXPECT_EQ(text.find("{\"version\":"), 0u);
  const char* order[] = {"\"version\":", "\"build\":", "\"filename\":", "\"sha256\":",
                         "\"metadata\":", "\"metadata_signature\":", "\"signature\":"};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    // find gives the first match, and the record's own "version" comes before the one inside
    // build. The opening quote keeps "signature" from matching within "metadata_signature".
    EXPECT_LT(text.find(order[i - 1]), text.find(order[i])) << order[i];
  }
  EXPECT_NE(text.find("\"zeta\":{\"a\":2,\"b\":1}"), std::string::npos);
  // Stored text is compact, and no value in this record contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);

  json parsed = json::parse(text);
  std::optional<Release> back = from_json(parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *release);

  json any_build = parsed;
  // Any type will do for build here, as long as the key is there; it is revalidate that refuses a
  // build that is not an object. Unknown keys are ignored.
  any_build["build"] = 17;
  any_build["unknown"] = true;
  EXPECT_TRUE(from_json(any_build));
  for (const char* key : {"version", "build", "filename", "sha256", "metadata", "metadata_signature", "signature"}) {
    json missing = parsed;
    missing.erase(key);
    EXPECT_FALSE(from_json(missing)) << key;
    // build is left out because a number is accepted for it, as shown above.
    if (std::string(key) != "build") {
      json mistyped = parsed;
      mistyped[key] = 1;
      EXPECT_FALSE(from_json(mistyped)) << key;
    }
  }
  EXPECT_FALSE(from_json(json::array()));

  Release unencodable = *release;
  // The byte 0xff is not valid UTF-8, so the record cannot be written as JSON. to_json then gives
  // no value, and a caller must test for that before using the result.
  unencodable.build = {{"bad", "\xff"}};
  EXPECT_FALSE(to_json(unencodable));
}

}  // namespace
