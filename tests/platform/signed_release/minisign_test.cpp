// The minisign check of a message against the key argument: both algorithms pass, and every
// forged or malformed part of a key or a signature fails it.
#include <gtest/gtest.h>

#include <functional>

#include "util/utf8.hpp"
#include "minisign_signer.hpp"
#include "platform/signed_release/minisign.hpp"
#include "platform/signed_release/signed_release.hpp"

namespace {

using namespace halvenor::platform::updater::native::release;
using halvenor::test::SignatureParts;
using halvenor::test::TestSigner;
using halvenor::test::to_base64;

// Checks signatures at three levels: from the Base64 texts of key and signature, through the
// streaming verifier on parsed parts, and the UTF-8 rule by itself. Each signature test makes its
// own signer, so this message is all they share. The refusal table starts every row from a valid
// pair and spoils it in one respect, so a new row should leave everything else valid. The
// streaming test feeds the hash by hand and must call start, update and finish in that order.
const std::string message = R"({"version":"2026.11.12+6ec31af"})";

TEST(VerifySignature, AcceptsPrehashedAndLegacySignatures) {
  TestSigner signer;
  EXPECT_TRUE(verify_signature(message, signer.sign(message, true).base64(), signer.key_argument()));
  EXPECT_TRUE(verify_signature(message, signer.sign(message, false).base64(), signer.key_argument()));
  // An empty message is still a signed message: it must pass like any other and not count as
  // missing input.
  EXPECT_TRUE(verify_signature("", signer.sign("", true).base64(), signer.key_argument()));
}

TEST(VerifySignature, KeyCommentLineMayHaveAnyLength) {
  TestSigner signer;
  // Keeps everything after the first newline, so that each comment below can be put in front of
  // the same key line.
  std::string key_line = signer.public_key_text().substr(signer.public_key_text().find('\n') + 1);
  // The lengths are 20, 300 and 0. The last two also lack the "untrusted comment: " prefix, which
  // a key may do but a signature may not, as the refusal table shows.
  for (std::string comment : {std::string("untrusted comment: x"), std::string(300, 'c'), std::string()}) {
    std::string key = to_base64(comment + "\n" + key_line);
    EXPECT_TRUE(verify_signature(message, signer.sign(message).base64(), key)) << comment.size();
  }
}

TEST(VerifySignature, RefusesEveryForgedOrMalformedPart) {
  TestSigner signer;
  TestSigner other(2);
  struct Case {
    const char* name;
    // Gets both texts by reference and may replace either one; the one it leaves alone stays
    // valid.
    std::function<void(std::string& key, std::string& signature)> forge;
  };
  // Signs afresh, applies one change and encodes the result. Nothing is signed again after the
  // change, so the signatures still belong to the old parts unless the change reseals them.
  auto parts = [&](const std::function<void(SignatureParts&)>& change) {
    SignatureParts p = signer.sign(message);
    change(p);
    return p.base64();
  };
  // Gives the malformed keys a good first line, so that only their second line can be at fault.
  const std::string key_line_prefix = "untrusted comment: minisign public key\n";
  // The oversized texts have 65,540 characters, 4 over 64 KiB. That is a multiple of 4 made of
  // valid Base64 letters, so only the length check can tell them from decodable text.
  const Case cases[] = {
      {"key text over 64 KiB", [&](auto& key, auto&) { key = std::string(65'540, 'A'); }},
      {"key not Base64", [&](auto& key, auto&) { key.insert(0, " "); }},
      {"signature text over 64 KiB", [&](auto&, auto& sig) { sig = std::string(65'540, 'A'); }},
      {"signature not Base64", [&](auto&, auto& sig) { sig += "="; }},
      {"key not UTF-8", [&](auto& key, auto&) { key = to_base64("untrusted comment: \xff\n" + to_base64("Ed" + signer.key_id() + signer.raw_public_key()) + "\n"); }},
      {"key of one line", [&](auto& key, auto&) { key = to_base64(to_base64("Ed" + signer.key_id() + signer.raw_public_key()) + "\n"); }},
      {"key with a third line", [&](auto& key, auto&) { key = to_base64(signer.public_key_text() + "extra\n"); }},
      {"key of the wrong algorithm", [&](auto& key, auto&) { key = to_base64(key_line_prefix + to_base64("ED" + signer.key_id() + signer.raw_public_key()) + "\n"); }},
      {"key one byte short", [&](auto& key, auto&) { key = to_base64(key_line_prefix + to_base64("Ed" + signer.key_id() + signer.raw_public_key().substr(1)) + "\n"); }},
      {"signature not UTF-8", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.untrusted_comment += "\xc0\xaf"; }); }},
      {"untrusted comment prefix missing", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.untrusted_comment = "comment: x"; }); }},
      {"unknown algorithm", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.algorithm = "EE"; }); }},
      {"signature bytes short", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.signature.pop_back(); }); }},
      {"trusted comment prefix missing", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.trusted_prefix = "comment: "; }); }},
      {"global signature short", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.global_signature.pop_back(); }); }},
      {"extra line after the signature", [&](auto&, auto& sig) { sig = to_base64(signer.sign(message).text() + "\n"); }},
      {"key id of another key", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.key_id[0] ^= 1; }); }},
      {"signed by another key", [&](auto&, auto& sig) {
         // Takes over the expected key id, so that comparing ids is not enough and the signature
         // itself has to fail.
         SignatureParts p = other.sign(message);
         p.key_id = signer.key_id();
         sig = p.base64();
       }},
      {"signature over other bytes", [&](auto&, auto& sig) { sig = signer.sign(message + " ").base64(); }},
      {"signature bit flipped", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.signature[5] ^= 0x20; }); }},
      {"legacy tag on a prehashed signature", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.algorithm = "Ed"; }); }},
      {"prehashed tag on a legacy signature", [&](auto&, auto& sig) {
         // The reverse of the row above: a signature over the message itself, labelled as one over
         // its hash.
         SignatureParts p = signer.sign(message, false);
         p.algorithm = "ED";
         sig = p.base64();
       }},
      {"trusted comment changed", [&](auto&, auto& sig) { sig = parts([](SignatureParts& p) { p.trusted_comment += "x"; }); }},
      {"global signature by another key", [&](auto&, auto& sig) { sig = parts([&](SignatureParts& p) { other.reseal(p); }); }},
  };
  for (const Case& c : cases) {
    // Both texts are built again for each row, so one row's damage cannot reach the next.
    std::string key = signer.key_argument();
    std::string signature = signer.sign(message).base64();
    c.forge(key, signature);
    halvenor::util::Status status = verify_signature(message, signature, key);
    ASSERT_FALSE(status) << c.name;
    // Every cause gives the same message, so callers cannot tell a malformed text from a forged
    // one.
    EXPECT_EQ(status.error(), invalid_metadata_message) << c.name;
  }
}

TEST(StreamVerifier, RefusesLegacySignaturesAndForeignKeys) {
  TestSigner signer;
  // The parsers take the decoded minisign text, hence text() here and not the Base64 form that
  // verify_signature takes.
  std::optional<minisign::PublicKey> key = minisign::parse_public_key(signer.public_key_text());
  ASSERT_TRUE(key);
  std::optional<minisign::Signature> legacy = minisign::parse_signature(signer.sign(message, false).text());
  ASSERT_TRUE(legacy);
  // A legacy signature covers the message itself and not a hash of it, so it cannot be checked
  // from a running hash. It is refused at the start, before any content is fed.
  EXPECT_FALSE(minisign::StreamVerifier::start(*key, *legacy));
  std::optional<minisign::Signature> foreign = minisign::parse_signature(TestSigner(2).sign(message).text());
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(minisign::StreamVerifier::start(*key, *foreign));

  std::optional<minisign::Signature> prehashed = minisign::parse_signature(signer.sign(message).text());
  ASSERT_TRUE(prehashed);
  std::optional<minisign::StreamVerifier> verifier = minisign::StreamVerifier::start(*key, *prehashed);
  ASSERT_TRUE(verifier);
  // Fed in uneven pieces, the hash is that of the whole message.
  verifier->update(reinterpret_cast<const unsigned char*>(message.data()), 3);
  // The message has 32 bytes, so the pieces are 3 and 29 bytes long.
  verifier->update(reinterpret_cast<const unsigned char*>(message.data()) + 3, message.size() - 3);
  EXPECT_TRUE(verifier->finish());
}

TEST(Utf8, FollowsTheStandardsDefinition) {
  // One character each of two, three and four bytes, then U+10FFFF, the highest code point there
  // is.
  for (std::string_view good : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(halvenor::util::valid_utf8(good)) << good;
  }
  // In order: a lone continuation byte, an overlong slash in two bytes, a sequence cut short, an
  // overlong slash in three bytes, the surrogate U+D800, U+110000 just past the top, and two bytes
  // that UTF-8 never uses.
  for (std::string_view bad : {"\x80", "\xc0\xaf", "\xc3", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xf5\x80\x80\x80", "\xff"}) {
    EXPECT_FALSE(halvenor::util::valid_utf8(bad));
  }
}

}  // namespace
