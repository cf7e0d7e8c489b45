// squashfuse's configuration header sets _POSIX_C_SOURCE, so it comes before the C library's.
extern "C" {
#include <squashfuse.h>
}

#include "image_record.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "halvenor/build_identity.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::release_kit {
namespace {

constexpr const char* entry_name = "AppRun";
// What AppRun may link to: a path inside the image.
constexpr std::size_t link_limit = 4096;

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

util::Failure failure(const std::string& appimage, std::string_view what) {
  return util::fail(appimage + ": " + std::string(what));
}

// The image's file system begins right after the runtime's section header table.
util::Result<std::size_t> image_offset(const std::string& appimage) {
  util::UniqueFd fd(::open(appimage.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(appimage, "cannot be opened");
  ElfHandle elf(elf_begin(fd.get(), ELF_C_READ, nullptr));
  GElf_Ehdr header;
  std::size_t sections = 0;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr ||
      elf_getshdrnum(elf.get(), &sections) != 0) {
    return failure(appimage, "is not an AppImage (its runtime is not an ELF file)");
  }
  std::uint64_t table = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(std::uint64_t{header.e_shentsize}, std::uint64_t{sections}, &table) ||
      __builtin_add_overflow(std::uint64_t{header.e_shoff}, table, &end)) {
    return failure(appimage, "is not an AppImage (its runtime's section table lies beyond any file)");
  }
  return static_cast<std::size_t>(end);
}

class Squashfs {
 public:
  Squashfs() = default;
  Squashfs(const Squashfs&) = delete;
  Squashfs& operator=(const Squashfs&) = delete;
  ~Squashfs() {
    if (open_) sqfs_destroy(&fs_);
  }

  bool open(const std::string& appimage, std::size_t offset) {
    open_ = sqfs_open_image(&fs_, appimage.c_str(), offset) == SQFS_OK;
    return open_;
  }

  // A path from the image's root (the lookup walks from the inode it is given).
  bool lookup(const std::string& path, sqfs_inode& inode) {
    if (sqfs_inode_get(&fs_, &inode, sqfs_inode_root(&fs_)) != SQFS_OK) return false;
    bool found = false;
    return sqfs_lookup_path(&fs_, &inode, path.c_str(), &found) == SQFS_OK && found;
  }

  std::optional<std::string> link_target(sqfs_inode& inode) {
    if (inode.xtra.symlink_size >= link_limit) return std::nullopt;
    std::size_t size = inode.xtra.symlink_size + 1;
    std::string target(size, '\0');
    if (sqfs_readlink(&fs_, &inode, target.data(), &size) != SQFS_OK) return std::nullopt;
    target.resize(std::strlen(target.c_str()));
    return target;
  }

  std::optional<std::vector<char>> contents(sqfs_inode& inode, std::uint64_t limit) {
    const std::uint64_t size = inode.xtra.reg.file_size;
    if (size > limit) return std::nullopt;
    std::vector<char> bytes(size);
    sqfs_off_t length = static_cast<sqfs_off_t>(size);
    if (sqfs_read_range(&fs_, &inode, 0, &length, bytes.data()) != SQFS_OK ||
        static_cast<std::uint64_t>(length) != size) {
      return std::nullopt;
    }
    return bytes;
  }

 private:
  sqfs fs_{};
  bool open_ = false;
};

bool regular(const sqfs_inode& inode) {
  return inode.base.inode_type == SQUASHFS_REG_TYPE || inode.base.inode_type == SQUASHFS_LREG_TYPE;
}

bool link(const sqfs_inode& inode) {
  return inode.base.inode_type == SQUASHFS_SYMLINK_TYPE || inode.base.inode_type == SQUASHFS_LSYMLINK_TYPE;
}

// The bytes of the executable "AppRun" names, following one link inside the image.
util::Result<std::vector<char>> console_executable(const std::string& appimage, std::uint64_t limit) {
  util::Result<std::size_t> offset = image_offset(appimage);
  if (!offset) return offset.failure();
  Squashfs image;
  if (!image.open(appimage, *offset)) return failure(appimage, "holds no readable file system after its runtime");
  sqfs_inode inode{};
  if (!image.lookup(entry_name, inode)) return failure(appimage, "has no AppRun");
  if (link(inode)) {
    std::optional<std::string> target = image.link_target(inode);
    if (!target || target->empty() || target->front() == '/' || !image.lookup(*target, inode)) {
      return failure(appimage, "has an AppRun link that leads nowhere inside the image");
    }
  }
  if (!regular(inode)) return failure(appimage, "has an AppRun that is not a file");
  std::optional<std::vector<char>> bytes = image.contents(inode, limit);
  if (!bytes) return failure(appimage, "has an AppRun that cannot be read");
  return std::move(*bytes);
}

// The text a section holds, up to its first NUL; nothing when the executable has no such section.
std::optional<std::string> section_text(Elf* elf, std::size_t names, std::string_view wanted) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (name == nullptr || wanted != name) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return std::nullopt;
    const std::string_view bytes(static_cast<const char*>(data->d_buf), data->d_size);
    return std::string(bytes.substr(0, bytes.find('\0')));
  }
  return std::nullopt;
}

}  // namespace

util::Result<ImageRecord> read_image_record(const std::string& appimage, std::uint64_t limit) {
  if (elf_version(EV_CURRENT) == EV_NONE) return util::fail("libelf cannot be initialised");
  util::Result<std::vector<char>> executable = console_executable(appimage, limit);
  if (!executable) return executable.failure();
  ElfHandle elf(elf_memory(executable->data(), executable->size()));
  std::size_t names = 0;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || elf_getshdrstrndx(elf.get(), &names) != 0) {
    return failure(appimage, "runs an AppRun that is not an ELF executable");
  }
  std::optional<std::string> key = section_text(elf.get(), names, HALVENOR_RELEASE_KEY_SECTION);
  if (!key) return failure(appimage, "runs a console that carries no release key record");
  std::optional<std::string> base_url = section_text(elf.get(), names, HALVENOR_RELEASE_BASE_URL_SECTION);
  std::optional<std::string> base_url_file = section_text(elf.get(), names, HALVENOR_RELEASE_BASE_URL_FILE_SECTION);
  if (!base_url || !base_url_file) {
    return failure(appimage, "runs a console that carries no record of its release server's address");
  }
  return ImageRecord{std::move(*key), std::move(*base_url), std::move(*base_url_file)};
}

}  // namespace halvenor::release_kit
