/*
 * Looks files up in a generated, read-only table and unpacks them on demand. A path is hashed to
 * one slot, the slot's entry is confirmed by its path, and its stream is then decompressed afresh
 * on every load. The listing methods copy the table's text into strings of their own, and a table
 * without data behaves as an empty one. Content types are chosen from the file name alone.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace halvenor::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  if (!data_ || data_->slot_count == 0) return nullptr;
  std::int32_t index = data_->slots[asset_slot(data_->seed, path, data_->slot_count)];
  // The sign is tested before the cast, since -1 for an empty slot would turn into a huge unsigned
  // index.
  if (index < 0 || static_cast<std::size_t>(index) >= data_->count) return nullptr;
  const EmbeddedAsset& e = data_->entries[index];
  // An unknown path also hashes to some slot, so this comparison is what rejects it. One probe is
  // enough because the table's hash is perfect.
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> AssetTable::load(std::string_view path) const {
  const EmbeddedAsset* e = find(path);
  if (!e) return std::nullopt;
  return brotli_decompress(e->data, e->size);
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  if (!data_) return out;
  for (std::size_t i = 0; i < data_->count; ++i) out.emplace_back(data_->entries[i].path);
  return out;
}

std::vector<std::string> AssetTable::script_hashes() const {
  std::vector<std::string> out;
  if (!data_) return out;
  for (std::size_t i = 0; i < data_->script_hash_count; ++i) out.emplace_back(data_->script_hashes[i]);
  return out;
}

std::vector<std::string> AssetTable::page_hashes(std::string_view path) const {
  std::vector<std::string> out;
  if (!data_) return out;
  for (std::size_t i = 0; i < data_->page_count; ++i) {
    if (data_->pages[i].path != path) continue;
    for (std::size_t j = 0; j < data_->pages[i].count; ++j) out.emplace_back(data_->pages[i].hashes[j]);
  }
  return out;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  // The decoder advances available_in and next_in itself, so they live outside the loop while the
  // output buffer starts over each round. A round yields at most 16384 bytes, so a 40000-byte file
  // takes at least three.
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the round that reports success can also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // trailing bytes after the stream
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ended early
  }
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
      {".LICENSE", "text/plain; charset=utf-8"},
  };
  // Directories are cut off first, so the dot in "/v1.2/readme" is not taken for an extension. The
  // last dot counts ("/app.min.js" gives ".js"), and case matters: ".PNG" falls through to the
  // default.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  for (const auto& k : kinds) {
    if (k.extension == ext) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace halvenor::shell
