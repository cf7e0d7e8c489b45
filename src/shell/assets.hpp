#pragma once
// The embedded page: files keyed by exact path ("/index.html"), each stored as one brotli
// stream, found through a perfect hash made when the table was generated, plus the
// content-security-policy hashes of the scripts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::shell {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

struct EmbeddedPageHashes {
  std::string_view path;        // a page document
  const std::string_view* hashes;  // its inline scripts' "'sha256-…'" sources
  std::size_t count;
};

// The generated table (see tools/embed_assets). slots has slot_count entries, each an index
// into entries or -1; a path's slot is asset_slot(seed, path, slot_count).
struct EmbeddedAssets {
  const EmbeddedAsset* entries;
  std::size_t count;
  const std::int32_t* slots;
  std::size_t slot_count;
  std::uint64_t seed;
  const std::string_view* script_hashes;  // every script asset: "'sha256-<base64>'"
  std::size_t script_hash_count;
  const EmbeddedPageHashes* pages;
  std::size_t page_count;
};

// Seeded 64-bit FNV-1a reduced to the slot count; shared by the generator and the lookup.
constexpr std::size_t asset_slot(std::uint64_t seed, std::string_view path, std::size_t slot_count) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 29;
  return slot_count == 0 ? 0 : static_cast<std::size_t>(h % slot_count);
}

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(const EmbeddedAssets* data) : data_(data) {}

  // The stored entry for exactly this path, or null.
  const EmbeddedAsset* find(std::string_view path) const;
  // The file's bytes, decompressed; none for an unknown path or a broken stream.
  std::optional<std::string> load(std::string_view path) const;

  std::vector<std::string> paths() const;
  std::vector<std::string> script_hashes() const;
  // The inline-script hashes of a page document (empty for a page without any).
  std::vector<std::string> page_hashes(std::string_view path) const;
  std::size_t size() const { return data_ ? data_->count : 0; }

 private:
  const EmbeddedAssets* data_ = nullptr;
};

// Decompresses one whole brotli stream; none when it is not a complete valid stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The content type a served file needs ("text/html; charset=utf-8", "text/javascript", …);
// "application/octet-stream" for an unknown kind.
std::string_view content_type_for(std::string_view path);

}  // namespace halvenor::shell
