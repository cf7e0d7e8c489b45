// The AppImage runtime: the ELF program at the front of a type-2 AppImage. The squashfs image
// of the application folder starts where this ELF file ends (the end of its section header
// table). The runtime mounts that image with FUSE where it can, or else extracts it to a
// private temporary folder, then becomes the folder's "AppRun" (same process, so arguments,
// signals and the exit status pass straight through). A helper process outlives the
// application only to unmount or remove the folder once the application is gone, however it
// ended (its end closes a pipe the helper waits on).
#define _GNU_SOURCE
// The image library's headers first: they set the POSIX level that the system headers read.
#include "ll.h"
#include "squashfuse.h"
#include "traverse.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static const char extract_flag[] = "--appimage-extract-and-run";
static const char extract_variable[] = "APPIMAGE_EXTRACT_AND_RUN";
static const char mount_template[] = "/.mount_Halvenor.XXXXXX";
static const char extract_template[] = "/.extract_Halvenor.XXXXXX";
enum { copy_chunk = 64 * 1024, cannot_run_status = 127 };

static void fail(const char* what) {
  if (errno != 0) {
    fprintf(stderr, "AppImage: %s: %s\n", what, strerror(errno));
  } else {
    fprintf(stderr, "AppImage: %s.\n", what);
  }
}

// Where the ELF file ends and the squashfs image begins.
static long image_offset(const char* self) {
  int fd = open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Elf64_Ehdr header;
  ssize_t n = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (n != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    errno = 0;
    return -1;
  }
  return (long)(header.e_shoff + (Elf64_Off)header.e_shentsize * header.e_shnum);
}

static char* temporary_folder(const char* template_name) {
  const char* base = getenv("TMPDIR");
  if (base == NULL || base[0] != '/') base = "/tmp";
  size_t size = strlen(base) + strlen(template_name) + 1;
  char* path = malloc(size);
  if (path == NULL) return NULL;
  snprintf(path, size, "%s%s", base, template_name);
  if (mkdtemp(path) == NULL) {
    free(path);
    return NULL;
  }
  return path;
}

// Removes what it can and goes on: a leftover is better than a helper that gives up early.
static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (type == FTW_DP) {
    (void)rmdir(path);
  } else {
    (void)unlink(path);
  }
  return 0;
}

static void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// A name in the image is one path component; "." or ".." would lead out of the folder.
static int unsafe_path(const char* path) {
  for (const char* part = path; *part != '\0';) {
    const char* end = strchr(part, '/');
    size_t length = end == NULL ? strlen(part) : (size_t)(end - part);
    if ((length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.') || length == 0) {
      return 1;
    }
    if (end == NULL) break;
    part = end + 1;
  }
  return 0;
}

static int copy_file(sqfs* fs, sqfs_inode* inode, const char* target, mode_t mode) {
  int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  static char buffer[copy_chunk];
  sqfs_off_t done = 0;
  const sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  while (done < size) {
    sqfs_off_t length = size - done < copy_chunk ? size - done : copy_chunk;
    if (sqfs_read_range(fs, inode, done, &length, buffer) != SQFS_OK || length <= 0) {
      close(fd);
      errno = EIO;
      return -1;
    }
    for (sqfs_off_t written = 0; written < length;) {
      ssize_t n = write(fd, buffer + written, (size_t)(length - written));
      if (n < 0) {
        if (errno == EINTR) continue;
        close(fd);
        return -1;
      }
      written += n;
    }
    done += length;
  }
  if (fchmod(fd, mode & 0777) != 0 || close(fd) != 0) return -1;
  return 0;
}

// Writes every directory, regular file and symbolic link of the image under `target`.
static int extract(const char* self, long offset, const char* target) {
  sqfs fs;
  if (sqfs_open_image(&fs, self, (size_t)offset) != SQFS_OK) {
    errno = 0;
    fail("the application image cannot be read");
    return -1;
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    sqfs_destroy(&fs);
    errno = 0;
    fail("the application image cannot be listed");
    return -1;
  }
  int result = 0;
  sqfs_err err = SQFS_OK;
  while (result == 0 && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    if (unsafe_path(trv.path)) {
      errno = 0;
      fail("the application image holds an unsafe path");
      result = -1;
      break;
    }
    size_t size = strlen(target) + strlen(trv.path) + 2;
    char* path = malloc(size);
    if (path == NULL) {
      result = -1;
      break;
    }
    snprintf(path, size, "%s/%s", target, trv.path);
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
      errno = EIO;
      result = -1;
    } else {
      const mode_t mode = (mode_t)inode.base.mode;
      switch (sqfs_dentry_type(&trv.entry)) {
        case SQUASHFS_DIR_TYPE:
        case SQUASHFS_LDIR_TYPE:
          // Owner-writable until the end, so a removal later can empty it.
          if (mkdir(path, (mode & 0777) | 0700) != 0) result = -1;
          break;
        case SQUASHFS_REG_TYPE:
        case SQUASHFS_LREG_TYPE:
          if (copy_file(&fs, &inode, path, mode) != 0) result = -1;
          break;
        case SQUASHFS_SYMLINK_TYPE:
        case SQUASHFS_LSYMLINK_TYPE: {
          size_t length = inode.xtra.symlink_size + 1;
          char* link = malloc(length);
          if (link == NULL || sqfs_readlink(&fs, &inode, link, &length) != SQFS_OK || symlink(link, path) != 0) {
            result = -1;
          }
          free(link);
          break;
        }
        default:
          break;  // devices, pipes and sockets have no place in an application folder
      }
    }
    if (result != 0) fail(path);
    free(path);
  }
  if (err != SQFS_OK && result == 0) {
    errno = EIO;
    fail("the application image is damaged");
    result = -1;
  }
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  return result;
}

// Blocks until every holder of the pipe's write end is gone: the application and anything
// that inherited it.
static void wait_for_end(int alive) {
  char byte;
  for (;;) {
    ssize_t n = read(alive, &byte, 1);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

static void detach_from_caller(int keep, int also_keep) {
  // Away from the caller's terminal, process group and pipes: a caller that waits for every
  // holder of its output, or ends the whole group, must not be held up by the cleanup.
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep && fd != also_keep) close(fd);
  }
}

// ------------------------------------------------------------------ FUSE mount

struct mount_watch {
  int alive;
  struct fuse_session* session;
};

static void* watch_application(void* data) {
  struct mount_watch* watch = data;
  wait_for_end(watch->alive);
  fuse_session_exit(watch->session);
  // Unmounting ends the session loop's pending read.
  fuse_session_unmount(watch->session);
  return NULL;
}

// In the helper: mounts the image, reports success or failure on `ready`, then serves it until
// the application is gone. Returns only on failure before the mount.
static void serve_mount(const char* self, long offset, const char* folder, int ready, int alive) {
  sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
  if (ll == NULL) return;
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;

  char* argv[] = {(char*)"halvenor-appimage", (char*)"-o", (char*)"ro,nodev,nosuid", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  sqfs_ll_chan channel;
  if (sqfs_ll_mount(&channel, folder, &args, &ops, sizeof ops, ll) != SQFS_OK) return;
  const char ok = 1;
  if (write(ready, &ok, 1) != 1) _exit(1);
  close(ready);

  struct mount_watch watch = {alive, channel.session};
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, watch_application, &watch) == 0) {
    fuse_session_loop(channel.session);
    pthread_join(watcher, NULL);
  }
  fuse_session_destroy(channel.session);
  rmdir(folder);
  _exit(0);
}

// In the caller: waits for the helper's one-byte report on `ready`; true when it is ready
// (a helper that failed has been reaped).
static int helper_ready(pid_t helper, int ready[2]) {
  close(ready[1]);
  char ok = 0;
  ssize_t n = 0;
  if (helper > 0) {
    do {
      n = read(ready[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
  }
  close(ready[0]);
  const int good = helper > 0 && n == 1 && ok == 1;
  if (helper > 0 && !good) waitpid(helper, NULL, 0);
  return good;
}

// Mounts the image at a fresh folder served by a helper; NULL (and nothing left) when FUSE
// cannot be used here.
static char* mount_image(const char* self, long offset, int alive) {
  char* folder = temporary_folder(mount_template);
  if (folder == NULL) return NULL;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    rmdir(folder);
    free(folder);
    return NULL;
  }
  pid_t helper = fork();
  if (helper == 0) {
    close(ready[0]);
    detach_from_caller(ready[1], alive);
    serve_mount(self, offset, folder, ready[1], alive);
    _exit(1);
  }
  if (!helper_ready(helper, ready)) {
    rmdir(folder);
    free(folder);
    return NULL;
  }
  return folder;
}

// ------------------------------------------------------------------ extraction

// The cleanup helper is detached before anything is extracted, so a run that is ended at
// any moment, even halfway through extracting, leaves no folder behind.
static char* extract_image(const char* self, long offset, int alive) {
  char* folder = temporary_folder(extract_template);
  if (folder == NULL) {
    fail("cannot create a temporary folder");
    return NULL;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    rmdir(folder);
    free(folder);
    fail("cannot create a pipe");
    return NULL;
  }
  pid_t helper = fork();
  if (helper == 0) {
    close(ready[0]);
    detach_from_caller(alive, ready[1]);
    const char ok = 1;
    ssize_t written;
    do {
      written = write(ready[1], &ok, 1);
    } while (written < 0 && errno == EINTR);
    close(ready[1]);
    wait_for_end(alive);
    remove_tree(folder);
    _exit(0);
  }
  if (!helper_ready(helper, ready)) {
    rmdir(folder);
    free(folder);
    fail("cannot start the cleanup helper");
    return NULL;
  }
  // On failure the helper removes what was extracted once this process ends.
  if (extract(self, offset, folder) != 0) {
    remove_tree(folder);
    free(folder);
    return NULL;
  }
  return folder;
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == NULL) {
    fail("cannot find this AppImage");
    return cannot_run_status;
  }
  const long offset = image_offset(self);
  if (offset <= 0) {
    fail("this file is not an AppImage");
    return cannot_run_status;
  }

  int first = 1;
  int extract_only = 0;
  if (argc > 1 && strcmp(argv[1], extract_flag) == 0) {
    extract_only = 1;
    first = 2;
  }
  const char* requested = getenv(extract_variable);
  if (requested != NULL && strcmp(requested, "1") == 0) extract_only = 1;

  // The write end stays open in the application (and only there); its end closes the pipe.
  int alive[2];
  if (pipe(alive) != 0) {
    fail("cannot create a pipe");
    return cannot_run_status;
  }
  fcntl(alive[0], F_SETFD, FD_CLOEXEC);

  char* folder = extract_only ? NULL : mount_image(self, offset, alive[0]);
  if (folder == NULL) folder = extract_image(self, offset, alive[0]);
  if (folder == NULL) return cannot_run_status;
  close(alive[0]);

  size_t size = strlen(folder) + sizeof "/AppRun";
  char* entry = malloc(size);
  if (entry == NULL) return cannot_run_status;
  snprintf(entry, size, "%s/AppRun", folder);

  setenv("APPIMAGE", self, 1);
  setenv("APPDIR", folder, 1);
  setenv("ARGV0", argv[0], 1);

  char** args = calloc((size_t)(argc - first + 2), sizeof *args);
  if (args == NULL) return cannot_run_status;
  args[0] = entry;
  for (int i = first; i < argc; ++i) args[i - first + 1] = argv[i];
  execv(entry, args);
  fail("cannot start AppRun");
  return cannot_run_status;
}
