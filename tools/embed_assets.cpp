// Build-time generator: turns the page build directory into the embedded asset table.
//   embed_assets <page-dir> <out.cpp> <symbol>
// Every regular file becomes one entry keyed "/<relative path>", stored as one brotli stream
// (22-bit window; a file that compression does not shrink is stored in one uncompressed
// meta-block), found through a seeded perfect hash. Each script's SHA-256 becomes a CSP
// source "'sha256-<base64>'", and each page document lists the hashes of its inline scripts.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kWindowBits = 22;

struct BitWriter {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      acc |= ((value >> i) & 1u) << bits;
      if (++bits == 8) flush_byte();
    }
  }
  void flush_byte() {
    out.push_back(static_cast<char>(acc));
    acc = 0;
    bits = 0;
  }
  void align() {
    if (bits) flush_byte();
  }
};

// A brotli stream that holds the bytes as they are: uncompressed meta-blocks of at most
// 2^24 bytes each, then an empty last meta-block.
std::string brotli_stored(const std::string& data) {
  BitWriter w;
  // WBITS 22: a 1 bit, then 22 - 17 = 5 in three bits.
  w.put(1, 1);
  w.put(kWindowBits - 17, 3);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t len = std::min<std::size_t>(data.size() - pos, std::size_t(1) << 24);
    std::uint32_t mlen1 = static_cast<std::uint32_t>(len - 1);
    int nibbles = mlen1 < (1u << 16) ? 4 : (mlen1 < (1u << 20) ? 5 : 6);
    w.put(0, 1);              // ISLAST
    w.put(nibbles - 4, 2);    // MNIBBLES
    w.put(mlen1, nibbles * 4);
    w.put(1, 1);              // ISUNCOMPRESSED
    w.align();
    w.out.append(data, pos, len);
    pos += len;
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  w.align();
  return w.out;
}

std::string brotli_best(const std::string& data) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  std::size_t size = cap;
  bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok || size >= data.size()) return brotli_stored(data);
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The contents of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Entry {
  std::string path;
  std::string stored;
  std::vector<std::string> inline_hashes;
  bool page = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <page-dir> <out.cpp> <symbol>\n";
    return 2;
  }
  fs::path root = argv[1];
  std::string symbol = argv[3];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "embed_assets: " << root << " is not a directory\n";
    return 1;
  }
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string data = buf.str();
    Entry e;
    e.path = "/" + rel;
    e.stored = brotli_best(data);
    if (ends_with(e.path, ".js") || ends_with(e.path, ".mjs")) script_hashes.push_back(sha256_source(data));
    if (ends_with(e.path, ".html")) {
      e.page = true;
      for (const auto& s : inline_scripts(data)) e.inline_hashes.push_back(sha256_source(s));
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  // The script hashes follow the sorted path order too, so the output is reproducible.
  script_hashes.clear();
  for (auto& e : entries) {
    if (ends_with(e.path, ".js") || ends_with(e.path, ".mjs")) {
      std::ifstream in(root / e.path.substr(1), std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      script_hashes.push_back(sha256_source(buf.str()));
    }
  }

  std::size_t slot_count = std::max<std::size_t>(1, entries.size() * 2);
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;
  for (;; ++seed) {
    slots.assign(slot_count, -1);
    bool clash = false;
    for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
      auto s = halvenor::shell::asset_slot(seed, entries[i].path, slot_count);
      if (slots[s] != -1) clash = true;
      else slots[s] = static_cast<std::int32_t>(i);
    }
    if (!clash) break;
  }

  std::ostringstream o;
  o << "// Generated by tools/embed_assets from the page build; do not edit.\n"
       "#include \"shell/assets.hpp\"\n\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // As a string literal (one byte more for its terminator): quick to compile.
    const std::string& s = entries[i].stored;
    o << "alignas(16) const unsigned char data_" << i << "[" << s.size() + 1 << "] = {\n";
    std::string line;
    for (std::size_t k = 0; k < s.size(); ++k) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(s[k]));
      line += buf;
      if (line.size() >= 256 || k + 1 == s.size()) {
        o << "\"" << line << "\"\n";
        line.clear();
      }
    }
    o << "};\n";
  }
  o << "const halvenor::shell::EmbeddedAsset entries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    o << "  {" << cpp_string(entries[i].path) << ", data_" << i << ", " << entries[i].stored.size() << "},\n";
  }
  if (entries.empty()) o << "  {\"\", nullptr, 0},\n";
  o << "};\nconst std::int32_t slots[] = {";
  for (auto s : slots) o << s << ",";
  o << "};\nconst std::string_view script_hashes[] = {";
  for (const auto& h : script_hashes) o << cpp_string(h) << ",";
  if (script_hashes.empty()) o << "\"\"";
  o << "};\n";
  std::size_t pages = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].page) continue;
    o << "const std::string_view page_hashes_" << i << "[] = {";
    for (const auto& h : entries[i].inline_hashes) o << cpp_string(h) << ",";
    if (entries[i].inline_hashes.empty()) o << "\"\"";
    o << "};\n";
    ++pages;
  }
  o << "const halvenor::shell::EmbeddedPageHashes pages[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].page) continue;
    o << "  {" << cpp_string(entries[i].path) << ", page_hashes_" << i << ", " << entries[i].inline_hashes.size()
      << "},\n";
  }
  if (pages == 0) o << "  {\"\", nullptr, 0},\n";
  o << "};\n}  // namespace\n\n"
    << "extern const halvenor::shell::EmbeddedAssets " << symbol << ";\n"
    << "const halvenor::shell::EmbeddedAssets " << symbol << " = {entries, " << entries.size() << ", slots, "
    << slot_count << ", " << seed << "ULL, script_hashes, " << script_hashes.size() << ", pages, " << pages
    << "};\n";

  // Written only when changed, so an unchanged page does not rebuild the console.
  std::string text = o.str();
  std::ifstream old(argv[2], std::ios::binary);
  if (old) {
    std::stringstream prev;
    prev << old.rdbuf();
    if (prev.str() == text) return 0;
  }
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, argv[2], ec);
  if (ec) {
    std::cerr << "embed_assets: cannot write " << argv[2] << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
