/*
 * Reads the release key and the two release address records from the console executable packed
 * inside an AppImage. The path runs from read_image_record to console_executable, which finds the
 * end of the ELF runtime, opens the squashfs behind it and loads the file AppRun leads to into
 * memory. section_text then searches that buffer once per record. libsquashfs reaches the image
 * through ImageFile, whose descriptor belongs to Squashfs, so Squashfs must outlive the readers it
 * creates. A record has to be present exactly once, or the whole read fails with a sentence.
 */
#include "image_record.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sqfs/block.h>
#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "halvenor/build_identity.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::release_kit {
namespace {

// Looked up from the image's root, so it carries no leading slash.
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
  // Outlives the ELF handle declared after it, which may still read through this descriptor.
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
  // These numbers come from the file, so the product and the sum are both checked. A table offset
  // of 2^64 - 64 with 128 bytes of headers would otherwise wrap to 64 and pass for a plausible
  // start.
  if (__builtin_mul_overflow(std::uint64_t{header.e_shentsize}, std::uint64_t{sections}, &table) ||
      __builtin_add_overflow(std::uint64_t{header.e_shoff}, table, &end)) {
    return failure(appimage, "is not an AppImage (its runtime's section table lies beyond any file)");
  }
  return static_cast<std::size_t>(end);
}

// The image's file system as libsquashfs reads it: the file from `offset` on, read with pread,
// never past its end. Objects are made on the heap, because a reader may copy its file.
struct ImageFile {
  // Must stay the first member: the callbacks get a pointer to this base, or to the object at its
  // own start, and cast it straight back to ImageFile.
  sqfs_file_t base;
  // Borrowed: destroying an ImageFile leaves the descriptor open, and Squashfs closes it.
  int fd;
  std::uint64_t offset;
  std::uint64_t size;

  static ImageFile* make(int fd, std::uint64_t offset, std::uint64_t size) {
    auto* file = new ImageFile{};
    file->base.base.destroy = [](sqfs_object_t* self) { delete reinterpret_cast<ImageFile*>(self); };
    // A copy shares the descriptor number. That works because pread takes its position as an
    // argument, so copies do not move each other's place in the file.
    file->base.base.copy = [](const sqfs_object_t* self) -> sqfs_object_t* {
      const auto* from = reinterpret_cast<const ImageFile*>(self);
      return &make(from->fd, from->offset, from->size)->base.base;
    };
    file->base.read_at = [](sqfs_file_t* self, sqfs_u64 at, void* buffer, size_t count) -> int {
      const auto* file = reinterpret_cast<const ImageFile*>(self);
      // The first test keeps the subtraction from wrapping. With size 100, a read of 20 bytes at
      // 90 is refused, because only 10 remain.
      if (at > file->size || count > file->size - at) return SQFS_ERROR_OUT_OF_BOUNDS;
      auto* out = static_cast<char*>(buffer);
      while (count > 0) {
        // Positions count from the start of the file system, so the runtime's length is added:
        // position 96 behind a runtime of 1000 bytes is byte 1096 of the file. pread may return
        // less than asked, hence the loop.
        const ssize_t got = ::pread(file->fd, out, count, static_cast<off_t>(file->offset + at));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for example because it was shortened after its size was
        // taken; going on would loop forever.
        if (got <= 0) return SQFS_ERROR_IO;
        out += got;
        at += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
      }
      return 0;
    };
    // The image is only read, so this and truncate refuse.
    file->base.write_at = [](sqfs_file_t*, sqfs_u64, const void*, size_t) -> int { return SQFS_ERROR_UNSUPPORTED; };
    file->base.get_size = [](const sqfs_file_t* self) -> sqfs_u64 {
      return reinterpret_cast<const ImageFile*>(self)->size;
    };
    file->base.truncate = [](sqfs_file_t*, sqfs_u64) -> int { return SQFS_ERROR_UNSUPPORTED; };
    file->fd = fd;
    file->offset = offset;
    file->size = size;
    return file;
  }
};

// Calls the object's own destroy hook, which for the file is the lambda set in ImageFile::make.
struct SqfsDestroyer {
  void operator()(void* object) const { sqfs_destroy(object); }
};
// Inodes come from libsquashfs as plain memory without a destroy hook, so they need sqfs_free and
// not sqfs_destroy.
struct SqfsFreer {
  void operator()(void* memory) const { sqfs_free(memory); }
};
template <class T>
using Owned = std::unique_ptr<T, SqfsDestroyer>;
using Inode = std::unique_ptr<sqfs_inode_generic_t, SqfsFreer>;

class Squashfs {
 public:
  bool open(const std::string& appimage, std::uint64_t offset) {
    // The size and type are taken from the opened descriptor and not from the path, so they
    // describe the very file that is read later. The offset test also keeps the subtractions below
    // from wrapping.
    fd_ = util::UniqueFd(::open(appimage.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat about {};
    if (!fd_ || ::fstat(fd_.get(), &about) != 0 || !S_ISREG(about.st_mode) ||
        offset > static_cast<std::uint64_t>(about.st_size)) {
      return false;
    }
    file_.reset(&ImageFile::make(fd_.get(), offset, static_cast<std::uint64_t>(about.st_size) - offset)->base);
    sqfs_compressor_config_t config{};
    sqfs_compressor_t* compressor = nullptr;
    const std::uint64_t size = static_cast<std::uint64_t>(about.st_size) - offset;
    // The order matters: fits() needs the super block that sqfs_super_read fills in, and must pass
    // before a compressor or reader is set up from its values.
    if (sqfs_super_read(&super_, file_.get()) != 0 || !fits(size) ||
        sqfs_compressor_config_init(&config, static_cast<SQFS_COMPRESSOR>(super_.compression_id), super_.block_size,
                                    SQFS_COMP_FLAG_UNCOMPRESS) != 0 ||
        sqfs_compressor_create(&config, &compressor) != 0) {
      return false;
    }
    // Owned before the directory reader is made, so it is released even if that step fails.
    compressor_.reset(compressor);
    directories_.reset(sqfs_dir_reader_create(&super_, compressor_.get(), file_.get(), 0));
    return directories_ != nullptr;
  }

  // A path from the image's root.
  Inode lookup(const std::string& path) {
    sqfs_inode_generic_t* found = nullptr;
    // A missing entry and a damaged directory both come back as null; the caller does not learn
    // which it was.
    if (sqfs_dir_reader_find_by_path(directories_.get(), nullptr, path.c_str(), &found) != 0) return nullptr;
    return Inode(found);
  }

  std::optional<std::vector<char>> contents(const sqfs_inode_generic_t& inode, std::uint64_t limit) {
    sqfs_u64 size = 0;
    // The limit is applied before the buffer is allocated, so a huge claimed size costs no memory.
    if (sqfs_inode_get_file_size(&inode, &size) != 0 || size > limit) return std::nullopt;
    Owned<sqfs_data_reader_t> data(sqfs_data_reader_create(file_.get(), super_.block_size, compressor_.get(), 0));
    // The tail of a file may sit in a fragment block shared with other files, which can only be
    // found once this table is loaded.
    if (!data || sqfs_data_reader_load_fragment_table(data.get(), &super_) != 0) return std::nullopt;
    std::vector<char> bytes(size);
    std::uint64_t done = 0;
    while (done < size) {
      // At most 1 MiB at a time, which fits both the 32-bit count and the signed result. A file of
      // 2.5 MiB takes at least three rounds; an empty one takes none and gives an empty vector.
      const auto chunk = static_cast<sqfs_u32>(std::min<std::uint64_t>(size - done, 1 << 20));
      const sqfs_s32 got = sqfs_data_reader_read(data.get(), &inode, done, bytes.data() + done, chunk);
      // Zero before the full size is reached is a failure too, since the loop would otherwise
      // never end.
      if (got <= 0) return std::nullopt;
      done += static_cast<std::uint64_t>(got);
    }
    return bytes;
  }

 private:
  // The readers size their tables by the counts the super block gives: none of them, nor the
  // file system itself, may claim more than the file holds.
  bool fits(std::uint64_t size) const {
    // An entry takes 16 bytes, so an image of 10000 bytes that claims 1000 fragments is refused:
    // they would need 16000.
    return super_.bytes_used <= size && std::uint64_t{super_.fragment_entry_count} * sizeof(sqfs_fragment_t) <= size;
  }

  // Destroyed in reverse: the readers before the compressor and the file they use.
  util::UniqueFd fd_;
  // Uses the descriptor above without owning it, so it has to come after it in this list.
  Owned<sqfs_file_t> file_;
  sqfs_super_t super_{};
  Owned<sqfs_compressor_t> compressor_;
  Owned<sqfs_dir_reader_t> directories_;
};

bool regular(const sqfs_inode_generic_t& inode) {
  return inode.base.type == SQFS_INODE_FILE || inode.base.type == SQFS_INODE_EXT_FILE;
}

// A link's target, as long as it is a path inside the image.
std::optional<std::string> link_target(const sqfs_inode_generic_t& inode) {
  sqfs_u32 size = 0;
  if (inode.base.type == SQFS_INODE_SLINK) {
    size = inode.data.slink.target_size;
  } else if (inode.base.type == SQFS_INODE_EXT_SLINK) {
    size = inode.data.slink_ext.target_size;
  } else {
    return std::nullopt;
  }
  // The target is not NUL-terminated and is copied straight from the inode's payload, so its
  // stated size may not exceed what was loaded there. Zero is refused here as well, which front()
  // below relies on.
  if (size == 0 || size >= link_limit || size > inode.payload_bytes_used) return std::nullopt;
  std::string target(reinterpret_cast<const char*>(inode.extra), size);
  // lookup passes the path on as a C string, so a NUL inside it would silently shorten the target
  // to another path.
  if (target.front() == '/' || target.find('\0') != std::string::npos) return std::nullopt;
  return target;
}

bool link(const sqfs_inode_generic_t& inode) {
  return inode.base.type == SQFS_INODE_SLINK || inode.base.type == SQFS_INODE_EXT_SLINK;
}

// The bytes of the executable "AppRun" names, following one link inside the image.
util::Result<std::vector<char>> console_executable(const std::string& appimage, std::uint64_t limit) {
  util::Result<std::size_t> offset = image_offset(appimage);
  if (!offset) return offset.failure();
  Squashfs image;
  if (!image.open(appimage, *offset)) return failure(appimage, "holds no readable file system after its runtime");
  Inode inode = image.lookup(entry_name);
  if (!inode) return failure(appimage, "has no AppRun");
  if (link(*inode)) {
    std::optional<std::string> target = link_target(*inode);
    // The target is resolved from the root, which is right because AppRun itself lies there. An
    // unusable target and one that is not found both leave a null inode. A second link is found
    // but then fails the regular() test, so just one is followed.
    inode = target ? image.lookup(*target) : nullptr;
    if (!inode) return failure(appimage, "has an AppRun link that leads nowhere inside the image");
  }
  if (!regular(*inode)) return failure(appimage, "has an AppRun that is not a file");
  std::optional<std::vector<char>> bytes = image.contents(*inode, limit);
  if (!bytes) return failure(appimage, "has an AppRun that cannot be read");
  return std::move(*bytes);
}

// What an executable holds under one section name: the text of its only such section, up to
// its first NUL, or none, or more than one. Two sections of one name would leave the choice to
// the reader: another reader may take the other one.
struct SectionText {
  // Kept apart from the text because an empty record is still a record: found is one with an empty
  // text, and only none means that the section is absent.
  enum class Found { none, one, several } found = Found::none;
  std::string text;
};

// Goes on past the first match to the end of the table, since only a full pass shows that the name
// is unique. A section whose header or name cannot be read is passed over.
SectionText section_text(Elf* elf, std::size_t names, std::string_view wanted) {
  SectionText result;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (name == nullptr || wanted != name) continue;
    // Tested before the second section's data is touched, so a duplicate is reported even if its
    // contents are unreadable or equal to the first. No text is returned, so no caller can use
    // either one by mistake.
    if (result.found != SectionText::Found::none) return SectionText{SectionText::Found::several, {}};
    Elf_Data* data = elf_getdata(section, nullptr);
    // A matching section without data is reported as none.
    if (data == nullptr || data->d_buf == nullptr) return SectionText{};
    const std::string_view bytes(static_cast<const char*>(data->d_buf), data->d_size);
    // With no NUL in the section, find gives npos and substr keeps all of it.
    result = SectionText{SectionText::Found::one, std::string(bytes.substr(0, bytes.find('\0')))};
  }
  return result;
}

}  // namespace

util::Result<ImageRecord> read_image_record(const std::string& appimage, std::uint64_t limit) {
  if (elf_version(EV_CURRENT) == EV_NONE) return util::fail("libelf cannot be initialised");
  util::Result<std::vector<char>> executable = console_executable(appimage, limit);
  if (!executable) return executable.failure();
  // Works directly on the executable's bytes without copying them, so that vector must stay alive
  // and unchanged until the last section_text call.
  ElfHandle elf(elf_memory(executable->data(), executable->size()));
  std::size_t names = 0;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || elf_getshdrstrndx(elf.get(), &names) != 0) {
    return failure(appimage, "runs an AppRun that is not an ELF executable");
  }
  SectionText key = section_text(elf.get(), names, HALVENOR_RELEASE_KEY_SECTION);
  if (key.found == SectionText::Found::several) {
    return failure(appimage, "runs a console that carries two release key records");
  }
  if (key.found == SectionText::Found::none) {
    return failure(appimage, "runs a console that carries no release key record");
  }
  SectionText base_url = section_text(elf.get(), names, HALVENOR_RELEASE_BASE_URL_SECTION);
  SectionText base_url_file = section_text(elf.get(), names, HALVENOR_RELEASE_BASE_URL_FILE_SECTION);
  // Duplicates are checked for both sections before absence, so if one is doubled and the other
  // missing, the doubled one is reported.
  if (base_url.found == SectionText::Found::several || base_url_file.found == SectionText::Found::several) {
    return failure(appimage, "runs a console that carries two records of its release server's address");
  }
  // Both sections must exist, though either may hold an empty text; judging that is left to the
  // caller.
  if (base_url.found == SectionText::Found::none || base_url_file.found == SectionText::Found::none) {
    return failure(appimage, "runs a console that carries no record of its release server's address");
  }
  // section_text copied the texts out of the executable, so the result stays valid after the
  // buffer and the handle are gone.
  return ImageRecord{std::move(key.text), std::move(base_url.text), std::move(base_url_file.text)};
}


}  // namespace halvenor::release_kit
