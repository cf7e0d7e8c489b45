// The streaming check of an AppImage: signature and SHA-256 in one pass, the size limit, read
// and seek failures, and where the file is left.
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "minisign_signer.hpp"
#include "platform/signed_release/image_verification.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "release_fixture.hpp"
#include "temp_tree.hpp"

namespace {

namespace download = halvenor::platform::updater::update_download;
using namespace halvenor::platform::updater::native::release;
using halvenor::test::put_file;
using halvenor::test::ReleaseFixture;
using halvenor::test::TempTree;
using halvenor::test::TestSigner;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Content of many chunks that ends mid-chunk.
std::string image_content() {
  std::string content;
  const std::size_t size = 40 * download::chunk_size + 123;
  for (std::uint64_t i = 0; content.size() < size; ++i) content += std::to_string(i * 7919) + ",";
  return content;
}

class ImageVerification : public ::testing::Test {
 protected:
  int open_image(const std::string& content) {
    put_file(tree_ / "image", content);
    fd_ = ::open((tree_ / "image").c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  ~ImageVerification() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TempTree tree_;
  int fd_ = -1;
  TestSigner signer_;
};

TEST_F(ImageVerification, GivesTheDigestAndRewindsTheFile) {
  const std::string content = image_content();
  int fd = open_image(content);
  ::lseek(fd, 1000, SEEK_SET);  // the pass starts from the first byte wherever the file stood
  halvenor::util::Result<std::string> digest =
      download::verify(fd, signer_.sign(content).base64(), signer_.key_argument(), appimage_limit);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, sha256_hex(content));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  char first = 0;
  ASSERT_EQ(::read(fd, &first, 1), 1);
  EXPECT_EQ(first, content[0]);
}

// However the file comes in, the pass asks for at most 64 KiB per read, always into the same
// buffer, and hashes what the read gave. Each read first scribbles over the buffer: a hash
// still working on the chunk before would then give the wrong digest.
TEST_F(ImageVerification, ReadsAtMost64KiBAtATimeIntoOneReusedBuffer) {
  const std::string content = image_content();
  const std::string signature = signer_.sign(content).base64();
  struct Case {
    const char* name;
    std::size_t chunk_size;
    std::size_t short_reads;  // the most one read gives, 0 for as much as asked
  };
  const Case cases[] = {
      {"as shipped", download::Reading{}.chunk_size, 0},
      {"small chunks", 1000, 0},
      {"short reads", download::Reading{}.chunk_size, 777},
  };
  int fd = open_image(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    std::set<const void*> buffers;
    download::Reading reading;
    reading.chunk_size = c.chunk_size;
    reading.read = [&](int file, void* buffer, std::size_t size) {
      sizes.push_back(size);
      buffers.insert(buffer);
      std::memset(buffer, 0xA5, size);
      return ::read(file, buffer, c.short_reads == 0 ? size : std::min(size, c.short_reads));
    };
    halvenor::util::Result<std::string> digest =
        download::verify(fd, signature, signer_.key_argument(), appimage_limit, reading);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(content));
    EXPECT_EQ(buffers.size(), 1u);
    ASSERT_FALSE(sizes.empty());
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 65'536u);
    const std::size_t per_read = c.short_reads == 0 ? std::min<std::size_t>(c.chunk_size, 65'536) : c.short_reads;
    EXPECT_EQ(sizes.size(), (content.size() + per_read - 1) / per_read + 1);  // and the read at the end
  }
}

TEST_F(ImageVerification, RefusesBadSignaturesOfTheImage) {
  const std::string content = image_content();
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
  };
  const std::string key = signer_.key_argument();
  // The image's own signature stays good; only the global signature over it and the trusted
  // comment no longer matches.
  auto sealed_differently = [&](const std::function<void(halvenor::test::SignatureParts&)>& change) {
    halvenor::test::SignatureParts parts = signer_.sign(content);
    change(parts);
    return parts.base64();
  };
  const Case cases[] = {
      {"legacy algorithm", signer_.sign(content, false).base64(), key},
      {"trusted comment changed",
       sealed_differently([](auto& p) { p.trusted_comment += "x"; }), key},
      {"global signature by another key",
       sealed_differently([](auto& p) { TestSigner(2).reseal(p); }), key},
      {"another key", TestSigner(2).sign(content).base64(), key},
      {"another file", signer_.sign(content + "x").base64(), key},
      {"truncated file", signer_.sign(content.substr(0, content.size() - 1)).base64(), key},
      {"not Base64", "not base64", key},
      {"signature over 64 KiB", std::string(65'540, 'A'), key},
      {"key over 64 KiB", signer_.sign(content).base64(), std::string(65'540, 'A')},
      {"key not a key", signer_.sign(content).base64(), halvenor::test::to_base64("untrusted comment: x\n")},
  };
  int fd = open_image(content);
  // Every row is weighed, whichever fails first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvenor::util::Result<std::string> digest = download::verify(fd, c.signature, c.key, appimage_limit);
    EXPECT_FALSE(digest) << c.name;
    if (digest) continue;
    EXPECT_EQ(digest.error(), download::verification_failed_message) << c.name;
  }
}

TEST_F(ImageVerification, SizeLimitIsInclusiveAndCheckedWhileReading) {
  const std::string content = image_content();
  int fd = open_image(content);
  const std::string signature = signer_.sign(content).base64();
  EXPECT_TRUE(download::verify(fd, signature, signer_.key_argument(), content.size()));
  // One byte over: the size message, even though the signature would verify at the end.
  halvenor::util::Result<std::string> over = download::verify(fd, signature, signer_.key_argument(), content.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), download::size_limit_message);
  // A limit inside the first chunk stops on that chunk.
  halvenor::util::Result<std::string> early = download::verify(fd, signature, signer_.key_argument(), 10);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), download::size_limit_message);
}

TEST_F(ImageVerification, ReadAndSeekFailuresFail) {
  const std::string content = "abc";
  const std::string signature = signer_.sign(content).base64();
  // A directory opens but cannot be read.
  int dir = ::open(tree_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  halvenor::util::Result<std::string> read_failure = download::verify(dir, signature, signer_.key_argument(), 100);
  ::close(dir);
  ASSERT_FALSE(read_failure);
  EXPECT_EQ(read_failure.error(), download::verification_failed_message);
  // A pipe cannot be rewound.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipe_fds[1], content.data(), content.size()), 3);
  ::close(pipe_fds[1]);
  halvenor::util::Result<std::string> seek_failure = download::verify(pipe_fds[0], signature, signer_.key_argument(), 100);
  ::close(pipe_fds[0]);
  ASSERT_FALSE(seek_failure);
  EXPECT_EQ(seek_failure.error(), download::verification_failed_message);
}

TEST_F(ImageVerification, VerifyFileComparesTheSignedHash) {
  const std::string content = image_content();
  ReleaseFixture f;
  f.sha256 = sha256_hex(content);
  f.image_signature = f.signer.sign(content).base64();
  halvenor::util::Result<Release> release = from_manifest(f.manifest(), f.signer.key_argument());
  ASSERT_TRUE(release) << release.error();

  int fd = open_image(content);
  EXPECT_TRUE(release->verify_file(fd, f.signer.key_argument()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);

  // A signed image whose hash is not the signed one.
  ReleaseFixture g = f;
  g.sha256 = sha256_hex(content + "x");
  halvenor::util::Result<Release> mismatched = from_manifest(g.manifest(), g.signer.key_argument());
  ASSERT_TRUE(mismatched);
  halvenor::util::Status status = mismatched->verify_file(fd, g.signer.key_argument());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), installer_mismatch_message);

  // The image's own signature failing comes first and unchanged.
  Release unsigned_image = *release;
  unsigned_image.signature = f.signer.sign(content, false).base64();
  status = unsigned_image.verify_file(fd, f.signer.key_argument());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), halvenor::platform::updater::update_download::verification_failed_message);
}

}  // namespace
