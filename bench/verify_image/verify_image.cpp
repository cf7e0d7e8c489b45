// Verifying an AppImage: one streaming pass over a 256 MiB image checking its prehashed
// signature and computing its SHA-256, compared with the system's own tools hashing the same
// file ("openssl dgst -sha256" plus "b2sum", run one after the other). The counter "ratio" is
// the verification time over the tools' time; near 1 means the single pass costs what the two
// hashes cost on their own. "ratio_median" is the median of the ratios of each iteration's
// pair, which a burst of load on a shared machine moves less.
//
// The image and the signing key are made at run time in a temporary folder, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/image_verification.hpp"

extern char** environ;

namespace {

namespace release = halvenor::platform::updater::native::release;
namespace download = halvenor::platform::updater::update_download;
using Clock = std::chrono::steady_clock;

constexpr std::size_t image_size = 256u << 20;

struct Image {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::string key;        // the key argument
  std::string signature;  // Base64 of the signature text
};

std::string raw(const unsigned char* bytes, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Writes the image from a seeded stream and signs it with a fresh key pair.
Image make_image() {
  if (sodium_init() < 0) std::abort();
  Image image;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/verify-image.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  image.dir = pattern;
  image.file = image.dir / "image.AppImage";

  unsigned char seed[randombytes_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  std::vector<unsigned char> chunk(1u << 20);
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  FILE* out = std::fopen(image.file.c_str(), "wb");
  if (out == nullptr) std::abort();
  for (std::size_t written = 0; written < image_size; written += chunk.size()) {
    seed[0] ^= static_cast<unsigned char>(written >> 20);
    seed[1] ^= static_cast<unsigned char>(written >> 28);
    randombytes_buf_deterministic(chunk.data(), chunk.size(), seed);
    crypto_generichash_update(&hash, chunk.data(), chunk.size());
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) std::abort();
  }
  std::fclose(out);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&hash, digest, sizeof digest);

  unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  unsigned char key_id[8];
  randombytes_buf(key_id, sizeof key_id);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key);
  const std::string comment = "timestamp:0\tfile:image.AppImage";
  const std::string signed_part = raw(signature, sizeof signature) + comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                       secret_key);

  const std::string key_text = "untrusted comment: benchmark key\n" +
                               release::encode_base64("Ed" + raw(key_id, 8) + raw(public_key, sizeof public_key)) + "\n";
  const std::string signature_text =
      "untrusted comment: benchmark signature\n" +
      release::encode_base64("ED" + raw(key_id, 8) + raw(signature, sizeof signature)) + "\ntrusted comment: " +
      comment + "\n" + release::encode_base64(raw(global, sizeof global)) + "\n";
  image.key = release::encode_base64(key_text);
  image.signature = release::encode_base64(signature_text);
  return image;
}

const Image& image() {
  static const Image made = make_image();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(made.dir, ec);
    }
  } cleanup;
  return made;
}

// Wall time of one run of a program with its output discarded.
double run_seconds(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double tools_seconds(const std::string& file) {
  return run_seconds({"/usr/bin/openssl", "dgst", "-sha256", file}) + run_seconds({"/usr/bin/b2sum", file});
}

void BM_VerifyImage(benchmark::State& state) {
  const Image& img = image();
  const int fd = ::open(img.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  tools_seconds(img.file);  // both sides start from a warm page cache

  double verify_total = 0;
  double tools_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    auto digest = download::verify(fd, img.signature, img.key, 1ull << 30);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!digest) {
      state.SkipWithError(digest.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(digest);
    state.SetIterationTime(elapsed);
    verify_total += elapsed;
    const double tools = tools_seconds(img.file);
    tools_total += tools;
    ratios.push_back(elapsed / tools);
  }
  ::close(fd);
  const double n = static_cast<double>(state.iterations());
  state.counters["verify_s"] = verify_total / n;
  state.counters["tools_s"] = tools_total / n;
  state.counters["ratio"] = tools_total > 0 ? verify_total / tools_total : 0;
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const std::size_t middle = ratios.size() / 2;
    state.counters["ratio_median"] =
        ratios.size() % 2 == 1 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image_size));
}

BENCHMARK(BM_VerifyImage)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
