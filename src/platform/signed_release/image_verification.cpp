#include "platform/signed_release/image_verification.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/key_argument.hpp"
#include "platform/signed_release/minisign.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::update_download {
namespace {

namespace minisign = native::release::minisign;
using native::release::decode_base64;
using native::release::encoded_text_limit;
using native::release::read_key_argument;

util::Failure failed() { return util::fail(std::string(verification_failed_message)); }

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// What a hash does with a chunk; false ends the pass as a failure.
using Consumer = std::function<bool(const unsigned char*, std::size_t)>;

// How long a side keeps looking for the other's answer before it sleeps. The worker's hash of
// a chunk ends earlier than the reading thread's by less than this, so it is still looking
// when the next chunk comes: a thread woken for every 64 KiB would cost more than the hash.
// While it looks it lets any other thread of its processor go first.
constexpr std::chrono::microseconds look_before_sleeping{100};

// Waits until `value` is no longer `old` and gives the new value.
std::uint32_t wait_change(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  const auto until = std::chrono::steady_clock::now() + look_before_sleeping;
  do {
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  for (;;) {
    value.wait(old, std::memory_order_acquire);
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

// A worker that runs one hash over each chunk while the reading thread runs the other over the
// same bytes. Where no thread can be had, the reading thread runs it too, in turn.
class SideHash {
 public:
  explicit SideHash(Consumer take) : take_(std::move(take)) {
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~SideHash() {
    if (!worker_.joinable()) return;
    stopping_ = true;
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
    worker_.join();
  }
  SideHash(const SideHash&) = delete;
  SideHash& operator=(const SideHash&) = delete;

  // Starts the hash of `bytes`, which must stay as they are until `wait` has returned.
  void start(const unsigned char* bytes, std::size_t length) {
    if (!worker_.joinable()) {
      if (ok_) ok_ = take_(bytes, length);
      return;
    }
    bytes_ = bytes;
    length_ = length;
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
  }

  // Waits until the worker is done with the chunk given to `start`; false once a chunk failed.
  bool wait() {
    if (!worker_.joinable()) return ok_;
    const std::uint32_t posted = posted_.load(std::memory_order_relaxed);
    std::uint32_t done = done_.load(std::memory_order_acquire);
    while (done != posted) done = wait_change(done_, done);
    return ok_;
  }

 private:
  void work() {
    for (std::uint32_t seen = 0;;) {
      seen = wait_change(posted_, seen);
      if (stopping_) return;
      // A failed hash skips the chunks after it; the reader stops at its next `wait`.
      if (ok_) ok_ = take_(bytes_, length_);
      done_.store(seen, std::memory_order_release);
      done_.notify_one();
    }
  }

  Consumer take_;
  // Counts of the chunks handed over and of those hashed. The fields after them are written
  // by one side only while the other waits for a count to change.
  std::atomic<std::uint32_t> posted_ = 0;
  std::atomic<std::uint32_t> done_ = 0;
  const unsigned char* bytes_ = nullptr;
  std::size_t length_ = 0;
  bool ok_ = true;
  std::atomic<bool> stopping_ = false;
  std::thread worker_;
};

}  // namespace

util::Result<std::string> verify(int fd, std::string_view signature, std::string_view key, std::uint64_t limit,
                                 const Reading& reading) {
  std::optional<minisign::PublicKey> public_key = read_key_argument(key);
  if (!public_key) return failed();
  if (signature.size() > encoded_text_limit) return failed();
  std::optional<std::string> signature_text = decode_base64(signature);
  if (!signature_text) return failed();
  if (!util::valid_utf8(*signature_text)) return failed();
  std::optional<minisign::Signature> parsed = minisign::parse_signature(*signature_text);
  if (!parsed) return failed();
  // Only the prehashed algorithm can be checked while streaming; a legacy signature of an
  // image is refused rather than read into memory.
  std::optional<minisign::StreamVerifier> verifier = minisign::StreamVerifier::start(*public_key, *parsed);
  if (!verifier) return failed();

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> sha256(EVP_MD_CTX_new());
  if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1) return failed();

  if (::lseek(fd, 0, SEEK_SET) != 0) return failed();
  {
    const std::size_t chunk = std::clamp<std::size_t>(reading.chunk_size, 1, chunk_size);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    // BLAKE2b-512 is the slower of the two here, so it is the one that stays on the reading
    // thread. Leaving this block stops the worker, also on the early returns, which all come
    // while it waits for a chunk.
    SideHash sha256_side([&](const unsigned char* bytes, std::size_t length) {
      return EVP_DigestUpdate(sha256.get(), bytes, length) == 1;
    });
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t got = reading.read(fd, buffer.get(), chunk);
      if (got < 0) return failed();  // no retry, whatever the error
      if (got == 0) break;
      const auto length = static_cast<std::uint64_t>(got);
      total = total > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + length;
      // The hashes only ever see bytes within the limit.
      if (total > limit) return util::fail(std::string(size_limit_message));
      sha256_side.start(buffer.get(), static_cast<std::size_t>(got));
      verifier->update(buffer.get(), static_cast<std::size_t>(got));
      if (!sha256_side.wait()) return failed();
    }
  }
  if (!verifier->finish()) return failed();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(sha256.get(), digest, &digest_length) != 1) return failed();
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed();
  return lower_hex(digest, digest_length);
}

}  // namespace halvenor::platform::updater::update_download
