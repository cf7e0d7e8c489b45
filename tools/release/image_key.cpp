// squashfuse's configuration header sets _POSIX_C_SOURCE, so it comes before the C library's.
extern "C" {
#include <squashfuse.h>
}

#include "image_key.hpp"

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
// A string_view, so the test against each section's name further down compares characters and not
// pointers.
constexpr std::string_view key_section = HALVENOR_RELEASE_KEY_SECTION;
// The console is a few MiB; anything far larger is not what AppRun should name.
constexpr std::uint64_t executable_limit = 256ull << 20;

// unique_ptr skips its deleter for a null pointer, so a handle that libelf failed to make can be
// tested and dropped like any other.
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

util::Failure failure(const std::string& appimage, std::string_view what) {
  return util::fail(appimage + ": " + std::string(what));
}

// The image's file system begins right after the runtime's section header table.
util::Result<std::size_t> image_offset(const std::string& appimage) {
  // Declared before the ELF handle so that it is closed after it: libelf may still read through
  // the descriptor while the handle lives.
  util::UniqueFd fd(::open(appimage.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(appimage, "cannot be opened");
  ElfHandle elf(elf_begin(fd.get(), ELF_C_READ, nullptr));
  GElf_Ehdr header;
  std::size_t sections = 0;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr ||
      elf_getshdrnum(elf.get(), &sections) != 0) {
    return failure(appimage, "is not an AppImage (its runtime is not an ELF file)");
  }
  // With e_shoff 190000 and 30 headers of 64 bytes each, the file system starts at 190000 + 1920 =
  // 191920. The count comes from elf_getshdrnum because e_shnum alone cannot express very large
  // section counts.
  return static_cast<std::size_t>(header.e_shoff + header.e_shentsize * sections);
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
    // The inode is both the start of the walk and its result, so it is set to the root first.
    // Whatever the caller had in it is overwritten, which lets console_executable reuse one inode
    // for the link and then for its target.
    if (sqfs_inode_get(&fs_, &inode, sqfs_inode_root(&fs_)) != SQFS_OK) return false;
    bool found = false;
    // A missing entry is not an error to squashfuse: the status can be OK while found stays false,
    // so both are tested.
    return sqfs_lookup_path(&fs_, &inode, path.c_str(), &found) == SQFS_OK && found;
  }

  std::optional<std::string> link_target(sqfs_inode& inode) {
    // One byte more than the target, for the terminating NUL: a 15-byte target gets a 16-byte
    // buffer and is cut back to 15 below.
    std::size_t size = inode.xtra.symlink_size + 1;
    std::string target(size, '\0');
    if (sqfs_readlink(&fs_, &inode, target.data(), &size) != SQFS_OK) return std::nullopt;
    target.resize(std::strlen(target.c_str()));
    return target;
  }

  std::optional<std::vector<char>> contents(sqfs_inode& inode) {
    // The xtra fields are a union, and reg has a meaning for regular files only, so the caller
    // checks regular() first. The size is held against the limit before memory is allocated for
    // it.
    const std::uint64_t size = inode.xtra.reg.file_size;
    if (size > executable_limit) return std::nullopt;
    std::vector<char> bytes(size);
    // Goes in as the number of bytes wanted and comes back as the number read; a short read counts
    // as a failure, never as a shorter executable.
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

// Squashfs stores a file as a basic or an extended inode, and either form may turn up; link()
// below covers the same pair for symbolic links.
bool regular(const sqfs_inode& inode) {
  return inode.base.inode_type == SQUASHFS_REG_TYPE || inode.base.inode_type == SQUASHFS_LREG_TYPE;
}

bool link(const sqfs_inode& inode) {
  return inode.base.inode_type == SQUASHFS_SYMLINK_TYPE || inode.base.inode_type == SQUASHFS_LSYMLINK_TYPE;
}

// The bytes of the executable "AppRun" names, following one link inside the image.
util::Result<std::vector<char>> console_executable(const std::string& appimage) {
  util::Result<std::size_t> offset = image_offset(appimage);
  if (!offset) return offset.failure();
  Squashfs image;
  if (!image.open(appimage, *offset)) return failure(appimage, "holds no readable file system after its runtime");
  sqfs_inode inode{};
  if (!image.lookup(entry_name, inode)) return failure(appimage, "has no AppRun");
  if (link(inode)) {
    std::optional<std::string> target = image.link_target(inode);
    // AppRun lies in the root, so a relative target resolves correctly from there; an absolute one
    // would point outside the image. On success the inode now describes the target. If that is a
    // link again, the regular() test rejects it, so no chain or loop is followed.
    if (!target || target->empty() || target->front() == '/' || !image.lookup(*target, inode)) {
      return failure(appimage, "has an AppRun link that leads nowhere inside the image");
    }
  }
  if (!regular(inode)) return failure(appimage, "has an AppRun that is not a file");
  std::optional<std::vector<char>> bytes = image.contents(inode);
  if (!bytes) return failure(appimage, "has an AppRun that cannot be read");
  return std::move(*bytes);
}

}  // namespace

util::Result<std::string> image_release_key(const std::string& appimage) {
  // libelf refuses to work until its version has been agreed, so this precedes every other call to
  // it.
  if (elf_version(EV_CURRENT) == EV_NONE) return util::fail("libelf cannot be initialised");
  util::Result<std::vector<char>> executable = console_executable(appimage);
  if (!executable) return executable.failure();
  // elf_memory works on the caller's buffer without copying it, so the executable's bytes must
  // outlive this handle.
  ElfHandle elf(elf_memory(executable->data(), executable->size()));
  std::size_t names = 0;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || elf_getshdrstrndx(elf.get(), &names) != 0) {
    return failure(appimage, "runs an AppRun that is not an ELF executable");
  }
  for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
       section = elf_nextscn(elf.get(), section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char* name = elf_strptr(elf.get(), names, header.sh_name);
    if (name == nullptr || key_section != name) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) break;
    const std::string_view bytes(static_cast<const char*>(data->d_buf), data->d_size);
    // Copied out, since the view points into memory that ends with this function. The text stops
    // at the first NUL, so "abc" followed by padding gives "abc"; without a NUL the whole section
    // is taken, and one that starts with a NUL gives an empty key, which is still a success.
    return std::string(bytes.substr(0, bytes.find('\0')));
  }
  return failure(appimage, "runs a console that carries no release key record");
}

}  // namespace halvenor::release_kit
