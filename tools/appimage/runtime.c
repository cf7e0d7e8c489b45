// The AppImage runtime: the ELF program at the front of a type-2 AppImage. The squashfs image
// of the application folder starts where this ELF file ends (the end of its section header
// table). The runtime mounts that image with FUSE where it can, or else extracts it to a
// private temporary folder, then becomes the folder's "AppRun" (same process, so arguments,
// signals and the exit status pass straight through). A helper process outlives the
// application only to unmount or remove the folder once the application is gone, however it
// ended (its end closes a pipe the helper waits on).
//
// The image is read only through a descriptor of the very file this process was started
// from, opened first thing: an update may rename a new image over the path at any moment,
// even between the start and the runtime's first line, and this run still reads the bytes
// it was started from.
//
// The helper can die with the application: a service manager stops a service by killing every
// process it started, the helper included. So each folder is locked for its life (a flock on
// the folder, held by the application, which inherits it, and by the helper), and every run's
// helper also removes the folders of this application whose lock nobody holds any more.
#define _GNU_SOURCE
// The image library's headers first: they set the POSIX level that the system headers read.
#include "ll.h"
#include "squashfuse.h"
#include "traverse.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char extract_flag[] = "--appimage-extract-and-run";
static const char extract_variable[] = "APPIMAGE_EXTRACT_AND_RUN";
// Folder names: a prefix and six letters or digits. Earlier runtimes named their folders with
// a dot after "Halvenor" and held no lock, so a live one cannot be told from a dead one: those
// are never touched.
static const char mount_prefix[] = ".mount_Halvenor_";
static const char extract_prefix[] = ".extract_Halvenor_";
enum { name_suffix_length = 6 };
static const char fusermount_program[] = "/usr/bin/fusermount3";
static const char own_executable[] = "/proc/self/exe";
// What the kernel appends to the name of a running program's file once that name was removed
// or renamed over.
static const char deleted_suffix[] = " (deleted)";
enum {
  copy_chunk = 64 * 1024,
  cannot_run_status = 127,
  // A sweep that meets a mount whose server hangs must not keep the helper for ever.
  sweep_limit_seconds = 20,
  // Each lost race against a sweep costs one fresh name.
  claim_attempts = 16,
};

static void fail(const char* what) {
  if (errno != 0) {
    fprintf(stderr, "AppImage: %s: %s\n", what, strerror(errno));
  } else {
    fprintf(stderr, "AppImage: %s.\n", what);
  }
}

static int same_file(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// The path this process was started as, from the open file `image`: the application is
// told it, and an update compares it with where the managed copy lives. Once that path was
// renamed over, the kernel names the file with a suffix; the path without it is still the
// one the user started (now holding the new image, which the next start runs).
static int started_path(int image, char path[PATH_MAX]) {
  const ssize_t n = readlink(own_executable, path, PATH_MAX);
  if (n < 0) return -1;
  if (n >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path[n] = '\0';
  struct stat held, named;
  if (fstat(image, &held) != 0) return -1;
  const size_t suffix = sizeof deleted_suffix - 1;
  const int still_named = stat(path, &named) == 0 && same_file(&held, &named);
  if (!still_named && (size_t)n > suffix && strcmp(path + n - suffix, deleted_suffix) == 0) {
    path[n - suffix] = '\0';
  }
  return 0;
}

// Where the ELF file ends and the squashfs image begins.
static long image_offset(int image) {
  Elf64_Ehdr header;
  ssize_t n = pread(image, &header, sizeof header, 0);
  if (n != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    errno = 0;
    return -1;
  }
  return (long)(header.e_shoff + (Elf64_Off)header.e_shentsize * header.e_shnum);
}

static const char* temporary_base(void) {
  const char* base = getenv("TMPDIR");
  return base == NULL || base[0] != '/' ? "/tmp" : base;
}

static char* joined(const char* folder, const char* name) {
  size_t size = strlen(folder) + strlen(name) + 2;
  char* path = malloc(size);
  if (path != NULL) snprintf(path, size, "%s/%s", folder, name);
  return path;
}

// A fresh folder of this run, locked by `*lock` (open without close-on-exec, so that the
// application holds it too). A sweep may take a new folder's lock before its maker does; the
// sweep then removes it, and the maker, failing to lock it or finding the name gone or
// reused, starts again with another name.
static char* claimed_folder(const char* prefix, int* lock) {
  const char* base = temporary_base();
  const size_t size = strlen(base) + 1 + strlen(prefix) + name_suffix_length + 1;
  for (int attempt = 0; attempt < claim_attempts; ++attempt) {
    char* path = malloc(size);
    if (path == NULL) return NULL;
    snprintf(path, size, "%s/%s%.*s", base, prefix, (int)name_suffix_length, "XXXXXXXXXXXX");
    if (mkdtemp(path) == NULL) {
      free(path);
      return NULL;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat held, named;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && lstat(path, &named) == 0 &&
        same_file(&held, &named)) {
      *lock = fd;
      return path;
    }
    if (fd >= 0) close(fd);
    free(path);
  }
  errno = EAGAIN;
  return NULL;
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

static void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }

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
static int extract(int image, long offset, const char* target) {
  sqfs fs;
  if (sqfs_init(&fs, image, (size_t)offset) != SQFS_OK) {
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

enum { kept_count = 4 };

static void detach_from_caller(const int keep[kept_count]) {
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
    int wanted = 0;
    for (int i = 0; i < kept_count; ++i) wanted |= fd == keep[i];
    if (!wanted) close(fd);
  }
}

// ------------------------------------------------------------------ folders of dead runs

// The prefix of this application's folder name `name`, or NULL for any other name.
static const char* folder_prefix(const char* name) {
  const char* const prefixes[] = {mount_prefix, extract_prefix};
  for (size_t i = 0; i < sizeof prefixes / sizeof *prefixes; ++i) {
    const size_t length = strlen(prefixes[i]);
    if (strncmp(name, prefixes[i], length) != 0) continue;
    const char* suffix = name + length;
    if (strlen(suffix) != name_suffix_length) return NULL;
    for (const char* c = suffix; *c != '\0'; ++c) {
      const int letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
      if (!letter) return NULL;
    }
    return prefixes[i];
  }
  return NULL;
}

// Undoes the octal escapes of a path in the mount table (space, tab, newline, backslash).
static void unescape_mount_path(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
        in[3] <= '7') {
      *out++ = (char)(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Whether `path` is a FUSE mount point that this user mounted.
static int own_fuse_mount(const char* path) {
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (table == NULL) return 0;
  char owner[32];
  snprintf(owner, sizeof owner, "user_id=%u", (unsigned)geteuid());
  int found = 0;
  char* line = NULL;
  size_t capacity = 0;
  while (!found && getline(&line, &capacity, table) > 0) {
    // id parent major:minor root mount-point options [tags...] - type source super-options
    char* save = NULL;
    char* field = strtok_r(line, " \n", &save);
    for (int i = 0; field != NULL && i < 4; ++i) field = strtok_r(NULL, " \n", &save);
    if (field == NULL) continue;
    unescape_mount_path(field);
    if (strcmp(field, path) != 0) continue;
    while ((field = strtok_r(NULL, " \n", &save)) != NULL && strcmp(field, "-") != 0) {
    }
    char* type = strtok_r(NULL, " \n", &save);
    char* source = strtok_r(NULL, " \n", &save);
    char* options = strtok_r(NULL, " \n", &save);
    if (type == NULL || source == NULL || options == NULL) continue;
    if (strcmp(type, "fuse") != 0 && strncmp(type, "fuse.", 5) != 0) continue;
    for (char* option = strtok_r(options, ",", &save); option != NULL; option = strtok_r(NULL, ",", &save)) {
      if (strcmp(option, owner) == 0) found = 1;
    }
  }
  free(line);
  fclose(table);
  return found;
}

// A mount whose server is gone answers nothing ("not connected"): nothing can be read through
// it any more, whoever still has it open, so detaching it takes nothing from anyone. The
// folder under it is then judged by its lock like any other. (A status of the folder may
// still come from the kernel's cache; a file system status always asks the server.)
static void detach_dead_mount(const char* path) {
  struct statfs status;
  if (!own_fuse_mount(path) || statfs(path, &status) == 0 || errno != ENOTCONN) return;
  if (umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) == 0 || errno != EPERM) return;
  // Without privileges only FUSE's own setuid helper unmounts, and only the user's own mounts.
  char* argv[] = {(char*)"fusermount3", (char*)"-u", (char*)"-q", (char*)"-z", (char*)"--", (char*)path, NULL};
  pid_t pid;
  if (posix_spawn(&pid, fusermount_program, NULL, NULL, argv, environ) == 0) {
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
  }
}

// Removes the folder `name` of `base` (open as `parent`, on `device`) when it is this user's
// own folder, not a mount, and nobody holds its lock: its run and that run's helper are gone.
static void remove_if_dead(int parent, dev_t device, const char* base, const char* name) {
  struct stat named;
  if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(named.st_mode) || named.st_uid != geteuid() || named.st_dev != device) return;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && same_file(&held, &named)) {
    // Locked until it is gone: a run that made it a moment ago and lost the race for its lock
    // starts again elsewhere.
    char* path = joined(base, name);
    if (path != NULL) remove_tree(path);
    free(path);
  }
  close(fd);
}

static void sweep(const char* base) {
  int parent = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  struct stat folder;
  DIR* listing = fstat(parent, &folder) == 0 ? fdopendir(parent) : NULL;
  if (listing == NULL) {
    close(parent);
    return;
  }
  // The mount table names mount points by their resolved path.
  char* resolved = realpath(base, NULL);
  for (struct dirent* entry = readdir(listing); entry != NULL; entry = readdir(listing)) {
    const char* prefix = folder_prefix(entry->d_name);
    if (prefix == NULL) continue;
    if (prefix == mount_prefix && resolved != NULL) {
      char* path = joined(resolved, entry->d_name);
      if (path != NULL) detach_dead_mount(path);
      free(path);
    }
    remove_if_dead(parent, folder.st_dev, base, entry->d_name);
  }
  free(resolved);
  closedir(listing);
}

static void* sweep_thread(void* base) {
  sweep(base);
  return NULL;
}

// The sweep runs beside the helper's own work, which must not wait for it.
struct sweeper {
  pthread_t thread;
  int started;
};

static void start_sweep(struct sweeper* sweeper) {
  sweeper->started = pthread_create(&sweeper->thread, NULL, sweep_thread, (void*)temporary_base()) == 0;
}

static void finish_sweep(struct sweeper* sweeper) {
  if (!sweeper->started) return;
  struct timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += sweep_limit_seconds;
  pthread_timedjoin_np(sweeper->thread, NULL, &limit);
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
static void serve_mount(int image, long offset, const char* folder, int ready, int alive) {
  sqfs_ll* ll = calloc(1, sizeof *ll);
  if (ll == NULL) return;
  if (sqfs_init(&ll->fs, image, (size_t)offset) != SQFS_OK) {
    free(ll);
    return;
  }
  if (sqfs_ll_init(ll) != SQFS_OK) {
    sqfs_destroy(&ll->fs);
    free(ll);
    return;
  }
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

  struct sweeper sweeper;
  start_sweep(&sweeper);
  struct mount_watch watch = {alive, channel.session};
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, watch_application, &watch) == 0) {
    fuse_session_loop(channel.session);
    pthread_join(watcher, NULL);
  }
  fuse_session_destroy(channel.session);
  rmdir(folder);
  finish_sweep(&sweeper);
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
// cannot be used here. `*lock` is the folder's lock, to keep open.
static char* mount_image(int image, long offset, int alive, int* lock) {
  char* folder = claimed_folder(mount_prefix, lock);
  if (folder == NULL) return NULL;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    rmdir(folder);
    free(folder);
    close(*lock);
    return NULL;
  }
  pid_t helper = fork();
  if (helper == 0) {
    close(ready[0]);
    detach_from_caller((int[kept_count]){ready[1], alive, *lock, image});
    serve_mount(image, offset, folder, ready[1], alive);
    _exit(1);
  }
  if (!helper_ready(helper, ready)) {
    rmdir(folder);
    free(folder);
    close(*lock);
    return NULL;
  }
  return folder;
}

// ------------------------------------------------------------------ extraction

// The cleanup helper is detached before anything is extracted, so a run that is ended at
// any moment, even halfway through extracting, leaves no folder behind; and if the helper is
// ended too, the folder's lock goes with them and a later run removes it.
static char* extract_image(int image, long offset, int alive, int* lock) {
  char* folder = claimed_folder(extract_prefix, lock);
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
    detach_from_caller((int[kept_count]){alive, ready[1], *lock, -1});
    const char ok = 1;
    ssize_t written;
    do {
      written = write(ready[1], &ok, 1);
    } while (written < 0 && errno == EINTR);
    close(ready[1]);
    struct sweeper sweeper;
    start_sweep(&sweeper);
    wait_for_end(alive);
    remove_tree(folder);
    finish_sweep(&sweeper);
    _exit(0);
  }
  if (!helper_ready(helper, ready)) {
    rmdir(folder);
    free(folder);
    fail("cannot start the cleanup helper");
    return NULL;
  }
  // On failure the helper removes what was extracted once this process ends.
  if (extract(image, offset, folder) != 0) {
    remove_tree(folder);
    free(folder);
    return NULL;
  }
  return folder;
}

int main(int argc, char** argv) {
  // The exec'd file itself, whatever its path holds by now. The mount's helper keeps it (it
  // is forked, not exec'd); the application does not need it.
  const int image = open(own_executable, O_RDONLY | O_CLOEXEC);
  char self[PATH_MAX];
  if (image < 0 || started_path(image, self) != 0) {
    fail("cannot find this AppImage");
    return cannot_run_status;
  }
  const long offset = image_offset(image);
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

  // The folder's lock stays open here and so in the application.
  int lock = -1;
  char* folder = extract_only ? NULL : mount_image(image, offset, alive[0], &lock);
  if (folder == NULL) folder = extract_image(image, offset, alive[0], &lock);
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
