#include "sensor/executable.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "halvenor/build_identity.hpp"
#include "sensor/version_order.hpp"
#include "util/child_process.hpp"
#include "util/json_text.hpp"
#include "util/os_error.hpp"
#include "util/unicode_whitespace.hpp"

namespace halvenor::sensor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kProductName = "halvenor";
constexpr std::string_view kSecondName = "halvenor-sensor";
constexpr std::array<std::string_view, 2> kCopyNames = {kProductName, kSecondName};
constexpr std::string_view kBinDirectory = "bin";

struct Messages {
  static constexpr const char* no_proc = "no /proc/self/exe available. Is /proc mounted?";
  static constexpr const char* no_app_directory = "Cannot locate the application directory.";
  static constexpr const char* unknown_path = "unknown path";
  static constexpr const char* cannot_create = "Cannot create the sensor installation directory: ";
  static constexpr const char* shipped_missing =
      "Bundled sensor is missing. Build the Python sidecar before building the desktop app.";
  static constexpr const char* mismatch_before = "The bundled sensor does not match Halvenor ";
  static constexpr const char* mismatch_after = ". Reinstall this app.";
};

// The console runs programs from these directories, so a directory only we can change is
// the only kind it accepts.
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kCopyMode = 0700;

util::Failure refuse(std::string_view message) { return util::fail(std::string(message)); }

// The whole file, or the error number of the failure. Does not follow a final symbolic link.
util::Result<std::string> read_file(const fs::path& path, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return util::fail(util::os_error_text(error));
  }
  util::UniqueFd owned(fd);
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      error = errno;
      return util::fail(util::os_error_text(error));
    }
  }
}

using Digest = std::array<unsigned char, 32>;

std::optional<Digest> sha256(std::string_view bytes) {
  Digest d{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != d.size()) {
    return std::nullopt;
  }
  return d;
}

// Whether someone other than us could have written to the file or directory at `path`.
bool others_can_write(const struct stat& st) {
  return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A copy that we can trust to run: a regular file of ours that nobody else can write.
bool trusted_copy(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !others_can_write(st);
}

// Creates the directory and every missing parent, private to us; an existing one is fine.
// Anything else in the way fails with the system's text for the creation that failed: a
// file at the path itself gives "File exists", a file above it "Not a directory".
util::Status create_private_directories(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateDirectoryMode) == 0) return {};
  int error = errno;
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_directories(path.parent_path()); !parent) return parent;
    if (::mkdir(path.c_str(), kPrivateDirectoryMode) == 0) return {};
    error = errno;
  }
  struct stat st {};
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return util::fail(Messages::cannot_create + util::os_error_text(error));
}

util::Status require_private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::fail(Messages::cannot_create + util::last_os_error_text());
  if (S_ISLNK(st.st_mode)) return refuse(kSymlinkRefused);
  // Replaced since it was created: creating it again gives the system's reason, or makes it
  // anew, private.
  if (!S_ISDIR(st.st_mode)) return create_private_directories(path);
  if (others_can_write(st)) return refuse(kDirectoryNotPrivate);
  return {};
}

// Writes `bytes` to a fresh temporary file beside `copy` and renames it over the copy.
util::Status replace_copy(const fs::path& copy, std::string_view bytes) {
  const fs::path temp =
      copy.parent_path() / ("." + copy.filename().string() + "-" + std::to_string(::getpid()) + ".tmp");
  if (auto s = reject_symlink(temp); !s) return s;

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kCopyMode);
  int error = 0;
  if (fd < 0) {
    error = errno;
  } else {
    // Executable whatever the process's file-creation mask says.
    if (::fchmod(fd, kCopyMode) != 0) error = errno;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        error = errno;
      }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), copy.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    return util::fail(util::os_error_text(error));
  }
  return {};
}

// Runs the sensor with one sub-command and gives its exit status and output.
std::optional<ChildOutput> run_sensor(const fs::path& program, std::string_view subcommand,
                                      const WaitLimits& limits) {
  util::ChildCommand command{program.string(), {std::string(subcommand)}, util::ChildStream::null,
                             util::ChildStream::pipe, util::ChildStream::null};
  auto child = util::spawn_child(command);
  if (!child) return std::nullopt;
  auto output = child_output_progress(*child, limits);
  if (!output || !output->succeeded()) return std::nullopt;
  return std::move(*output);
}

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

}  // namespace

util::Result<fs::path> find_bundled_binary(const fs::path& executable_link) {
  std::error_code ec;
  fs::path self = fs::read_symlink(executable_link, ec);
  if (ec == std::errc::invalid_argument) {
    // Not a link: the executable itself was named.
    self = executable_link;
    ec.clear();
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return util::fail(Messages::no_proc);
    return util::fail(util::os_error_text(ec.value()));
  }
  fs::path dir = self.parent_path();
  if (dir.empty()) return util::fail(Messages::no_app_directory);
  fs::path first = dir / kProductName;
  struct stat st {};
  if (::lstat(first.c_str(), &st) == 0) return first;
  return dir / kSecondName;
}

fs::path bundled_binary() {
  auto found = find_bundled_binary();
  return found ? *found : fs::path();
}

util::Status reject_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(kSymlinkRefused);
  return {};
}

util::Result<fs::path> data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  std::optional<fs::path> home = home_directory();
  if (!home) return util::fail(Messages::unknown_path);
  return *home / ".local" / "share";
}

util::Result<fs::path> sensor_directory() {
  auto data = data_directory();
  if (!data) return data.failure();
  return *data / kProductName;
}

// Checks the directories, creates them private when missing, and stages the copies.
util::Result<std::string> place_copies(const fs::path& shipped, const fs::path& sensor_dir) {
  const fs::path stable = sensor_dir / kBinDirectory;
  if (auto s = reject_symlink(sensor_dir); !s) return s.failure();
  if (auto s = reject_symlink(stable); !s) return s.failure();
  if (auto s = create_private_directories(stable); !s) return s.failure();
  if (auto s = require_private_directory(sensor_dir); !s) return s.failure();
  if (auto s = require_private_directory(stable); !s) return s.failure();
  return stage_binary(shipped, stable);
}

util::Result<std::string> stable_binary() {
  auto shipped = find_bundled_binary();
  if (!shipped) return shipped.failure();
  if (auto s = require_sensor_version(*shipped, std::string(build::version)); !s) return s.failure();
  if (!home_directory()) return util::fail(Messages::unknown_path);
  auto dir = sensor_directory();
  if (!dir) return dir.failure();
  return place_copies(*shipped, *dir);
}

util::Result<std::string> stable_binary(const StablePlan& plan) {
  if (auto s = require_sensor_version(plan.shipped, plan.version, plan.limits.build_info); !s) {
    return s.failure();
  }
  return place_copies(plan.shipped, plan.sensor_directory);
}

util::Result<std::string> stage_binary(const fs::path& shipped, const fs::path& stable_directory) {
  if (auto s = reject_symlink(shipped); !s) return s.failure();
  for (std::string_view name : kCopyNames) {
    if (auto s = reject_symlink(stable_directory / name); !s) return s.failure();
  }
  int error = 0;
  auto bytes = read_file(shipped, error);
  if (!bytes) return util::fail(Messages::shipped_missing);
  const std::optional<Digest> shipped_digest = sha256(*bytes);

  // The directory is not flushed after the renames: every request compares the copies with
  // the shipped sensor again, so a rename lost in a crash only means staging once more.
  for (std::string_view name : kCopyNames) {
    const fs::path copy = stable_directory / name;
    auto current = read_file(copy, error);
    if (current && shipped_digest && sha256(*current) == shipped_digest && trusted_copy(copy)) continue;
    if (auto s = replace_copy(copy, *bytes); !s) return s.failure();
  }
  return (stable_directory / kCopyNames[0]).string();
}

json sensor_build(const fs::path& program) { return sensor_build(program, SensorCheckLimits{}.build_info); }

json sensor_build(const fs::path& program, const WaitLimits& limits) {
  auto output = run_sensor(program, "build-info", limits);
  if (!output) return nullptr;
  std::optional<json> value = util::parse_json_text(output->bytes);
  return value ? std::move(*value) : json(nullptr);
}

std::optional<std::string> sensor_version(const fs::path& program) {
  return sensor_version(program, SensorCheckLimits{}.version);
}

std::optional<std::string> sensor_version(const fs::path& program, const WaitLimits& limits) {
  auto output = run_sensor(program, "version", limits);
  if (!output) return std::nullopt;
  return version_from_output(output->bytes);
}

std::optional<std::string> version_from_output(std::string_view output) {
  // Only ASCII words can be versions, so bytes that are not UTF-8 never change the outcome
  // and the text needs no decoding first.
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.size() < output.size() && line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words = util::split_unicode_whitespace(line);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.back();
  if (!version_key(word)) return std::nullopt;
  return std::string(word);
}

util::Status require_sensor_version(const fs::path& program, const std::string& version) {
  return require_sensor_version(program, version, SensorCheckLimits{}.build_info);
}

util::Status require_sensor_version(const fs::path& program, const std::string& version,
                                    const WaitLimits& limits) {
  if (auto s = reject_symlink(program); !s) return s;
  json identity = sensor_build(program, limits);
  if (identity.is_object()) {
    auto v = identity.find("version");
    if (v != identity.end() && v->is_string() && v->get_ref<const std::string&>() == version &&
        build_order(version, identity)) {
      return {};
    }
  }
  return util::fail(Messages::mismatch_before + version + Messages::mismatch_after);
}

}  // namespace halvenor::sensor
