#include "platform/signed_release/image_verification.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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

// What each hash does with a chunk; false ends the pass as a failure.
using Consumer = std::function<bool(const unsigned char*, std::size_t)>;

// A ring of `buffer_count` chunks filled in order by the reading thread and hashed in order by
// one worker; a buffer is refilled only once the worker is done with it.
class ChunkRing {
 public:
  explicit ChunkRing(std::size_t chunk) : chunk_(chunk), memory_(new unsigned char[buffer_count * chunk]) {}

  // The buffer for the next chunk, once the worker is done with what it held.
  unsigned char* next_buffer() {
    std::unique_lock lock(mutex_);
    if (published_ - done_ >= buffer_count) {
      reader_waiting_ = true;
      freed_.wait(lock, [&] { return published_ - done_ < buffer_count; });
      reader_waiting_ = false;
    }
    return buffer(published_);
  }

  void publish(std::size_t length) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      lengths_[published_ % buffer_count] = length;
      ++published_;
      wake = worker_waiting_;
    }
    if (wake) filled_.notify_one();
  }

  // No more chunks: the worker finishes what was published (`abandon` false) or stops at once.
  void close(bool abandon) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    filled_.notify_one();
  }

  // Runs the worker's hash over every published chunk until the ring is closed; false when the
  // hash failed on a chunk.
  bool consume(const Consumer& take) {
    bool ok = true;
    for (std::uint64_t sequence = 0;; ++sequence) {
      std::size_t length = 0;
      {
        std::unique_lock lock(mutex_);
        worker_waiting_ = true;
        filled_.wait(lock, [&] { return abandoned_ || closed_ || published_ > sequence; });
        worker_waiting_ = false;
        if (abandoned_ || published_ <= sequence) return ok;
        length = lengths_[sequence % buffer_count];
      }
      // A failed hash keeps releasing its chunks so the reader never waits on it.
      if (ok) ok = take(buffer(sequence), length);
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        done_ = sequence + 1;
        wake = reader_waiting_;
      }
      if (wake) freed_.notify_one();
    }
  }

 private:
  unsigned char* buffer(std::uint64_t sequence) {
    return memory_.get() + static_cast<std::size_t>(sequence % buffer_count) * chunk_;
  }

  std::size_t chunk_;
  std::unique_ptr<unsigned char[]> memory_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable freed_;
  std::uint64_t published_ = 0;
  std::uint64_t done_ = 0;
  std::array<std::size_t, buffer_count> lengths_{};
  bool reader_waiting_ = false;
  bool worker_waiting_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Two hashes of the same chunks. The reading thread runs the slower one on each chunk it has
// just read, while the bytes are still in its processor's cache; a worker started once per
// pass runs the other, a few chunks behind at most. Where no thread can be had, the reading
// thread runs both in turn.
class Hashing {
 public:
  Hashing(std::size_t chunk, Consumer on_reader, Consumer on_worker)
      : chunk_(chunk), on_reader_(std::move(on_reader)), on_worker_(std::move(on_worker)), ring_(chunk) {
    try {
      worker_ = std::thread([this] { worker_ok_ = ring_.consume(on_worker_); });
    } catch (const std::system_error&) {
      serial_ = true;
    }
  }
  ~Hashing() { stop(true); }
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  unsigned char* next_buffer() {
    if (!serial_) return ring_.next_buffer();
    if (!serial_memory_) serial_memory_.reset(new unsigned char[chunk_]);
    return serial_memory_.get();
  }

  // Hashes the chunk just read into the last buffer given out.
  void add(const unsigned char* bytes, std::size_t length) {
    if (serial_) {
      if (worker_ok_) worker_ok_ = on_worker_(bytes, length);
    } else {
      ring_.publish(length);
    }
    if (reader_ok_) reader_ok_ = on_reader_(bytes, length);
  }

  // Waits for every chunk to be hashed; true when neither hash failed.
  bool finish() {
    stop(false);
    return reader_ok_ && worker_ok_;
  }

 private:
  void stop(bool abandon) {
    ring_.close(abandon);
    if (worker_.joinable()) worker_.join();
  }

  std::size_t chunk_;
  Consumer on_reader_;
  Consumer on_worker_;
  ChunkRing ring_;
  std::thread worker_;
  bool reader_ok_ = true;
  bool worker_ok_ = true;
  std::unique_ptr<unsigned char[]> serial_memory_;
  bool serial_ = false;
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
    // The hashes only ever see bytes within the limit: a chunk is counted before it is handed
    // over. Leaving this block joins the worker, also on the early returns. BLAKE2b-512 is the
    // slower of the two here, so it is the one that stays on the reading thread.
    Hashing hashing(
        reading.chunk_size,
        [&](const unsigned char* bytes, std::size_t length) {
          verifier->update(bytes, length);
          return true;
        },
        [&](const unsigned char* bytes, std::size_t length) { return EVP_DigestUpdate(sha256.get(), bytes, length) == 1; });
    std::uint64_t total = 0;
    for (;;) {
      unsigned char* buffer = hashing.next_buffer();
      const ssize_t got = reading.read(fd, buffer, reading.chunk_size);
      if (got < 0) return failed();  // no retry, whatever the error
      if (got == 0) break;
      const auto length = static_cast<std::uint64_t>(got);
      total = total > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + length;
      if (total > limit) return util::fail(std::string(size_limit_message));
      hashing.add(buffer, static_cast<std::size_t>(got));
    }
    if (!hashing.finish()) return failed();
  }
  if (!verifier->finish()) return failed();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(sha256.get(), digest, &digest_length) != 1) return failed();
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed();
  return lower_hex(digest, digest_length);
}

}  // namespace halvenor::platform::updater::update_download
