/*
 * Lets a JSON file named in the environment script how the process answers: what it writes, when,
 * and how it ends. from_environment loads the file, and the lookups then hand out one behaviour
 * object for a command or an action, or null where nothing is scripted. perform carries out such
 * an object, with the device's own reply as the answer when the object names no other. Since a
 * process may serve a single request, the position in a list of scripted answers is kept in a file
 * next to the scenario rather than in memory.
 */
#include "scenario.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace standin {
namespace {

using nlohmann::json;

// Returns a pointer into `object`, valid only while that value lives unchanged. Anything that is
// not an object counts as lacking the key, which is why callers can pass a null behaviour without
// checking.
const json* find(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Strings and floating-point numbers, even 5.0, give the fallback.
long long integer_or(const json& object, const char* key, long long fallback) {
  const json* v = find(object, key);
  return v != nullptr && v->is_number_integer() ? v->get<long long>() : fallback;
}

// Only a JSON `true` counts; 1 or "true" does not.
bool flag(const json& object, const char* key) {
  const json* v = find(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Invalid UTF-8 is replaced instead of making `dump` throw, and the output is a single line.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A reply {"ok":true,"data":"xx…"} of exactly `size` bytes (just the filler when smaller).
std::string reply_of_size(std::size_t size) {
  const std::string head = R"({"ok":true,"data":")";
  const std::string tail = R"("})";
  // The frame takes 21 bytes, so a size of 100 holds 79 filler characters, while anything under 21
  // is not valid JSON.
  if (size < head.size() + tail.size()) return std::string(size, 'x');
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Facts about this process as its parent left them: what a test checks about how the
// console starts its children.
json probe() {
  json fds = json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // The listing opens a descriptor of its own, which must not be reported as inherited.
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  // With a null new action, sigaction only reads the current one; the signal mask below is read in
  // the same way.
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  std::string sigpipe = pipe_action.sa_handler == SIG_DFL   ? "default"
                        : pipe_action.sa_handler == SIG_IGN ? "ignored"
                                                            : "handled";
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  json blocked = json::array();
  for (int s = 1; s < 32; ++s) {
    if (sigismember(&mask, s)) blocked.push_back(s);
  }
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  return {{"fds", fds}, {"sigpipe", sigpipe}, {"blocked", blocked}, {"cwd", cwd},
          {"pid", ::getpid()}, {"ppid", ::getppid()}};
}

// The first match wins, in the order size, raw, reply, data, error, probe, and then the device's
// reply. "size" and "raw" return early and get no newline, so they can produce broken or
// unterminated answers.
std::string content_of(const json& b, const json& device_reply, bool line_mode) {
  if (const json* size = find(b, "size"); size != nullptr && size->is_number_unsigned()) {
    return reply_of_size(size->get<std::size_t>());
  }
  if (const json* raw = find(b, "raw"); raw != nullptr && raw->is_string()) {
    long long repeat = integer_or(b, "repeat", 1);
    std::string text;
    const std::string& piece = raw->get_ref<const std::string&>();
    // A negative repeat is raised to 0 before the cast, which would otherwise turn it into a huge
    // size. The result is then empty.
    text.reserve(piece.size() * static_cast<std::size_t>(std::max(repeat, 0LL)));
    for (long long i = 0; i < repeat; ++i) text += piece;
    return text;
  }
  json reply;
  if (const json* r = find(b, "reply")) {
    reply = *r;
  } else if (const json* d = find(b, "data")) {
    reply = {{"ok", true}, {"data", *d}};
  } else if (const json* e = find(b, "error")) {
    reply = {{"ok", false}, {"error", *e}};
  } else if (flag(b, "probe")) {
    reply = {{"ok", true}, {"data", probe()}};
  } else {
    reply = device_reply;
  }
  std::string text = dump(reply);
  // In line mode the newline ends the reply, so "no_newline" has no effect there.
  if (line_mode || !flag(b, "no_newline")) text.push_back('\n');
  return text;
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// An unset or empty variable is no error and gives a scenario without scripted behaviour. A file
// that cannot be read or is not a JSON object sets `error` and returns nothing.
std::optional<Scenario> Scenario::from_environment(std::string& error) {
  Scenario s;
  const char* path = std::getenv(kScenarioVariable);
  if (path != nullptr && *path != '\0') {
    std::ifstream in(path);
    if (!in) {
      error = std::string("Cannot read the stand-in scenario ") + path + ".";
      return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      error = std::string("The stand-in scenario ") + path + " is not a JSON object.";
      return std::nullopt;
    }
    s.spec_ = std::move(doc);
    s.path_ = path;
  }
  // The scenario's own "record" comes before the environment variable. An empty string there turns
  // recording off even when the variable is set.
  if (const json* record = find(s.spec_, "record"); record != nullptr && record->is_string()) {
    s.record_path_ = record->get<std::string>();
  } else if (const char* r = std::getenv(kRecordVariable); r != nullptr && *r != '\0') {
    s.record_path_ = r;
  }
  return s;
}

json Scenario::command(std::string_view name) const {
  const json* commands = find(spec_, "commands");
  if (commands == nullptr) return nullptr;
  const json* b = find(*commands, std::string(name).c_str());
  return b == nullptr ? json(nullptr) : *b;
}

json Scenario::without_reading() const {
  const json* b = find(spec_, "without_reading");
  return b == nullptr ? json(nullptr) : *b;
}

// An action without an entry gets "default". An entry that is not a list is the same on every
// call; a list is worked through one item per call, and its last item then repeats.
json Scenario::next_for_action(const std::string& action) const {
  const json* actions = find(spec_, "actions");
  const json* entry = actions != nullptr ? find(*actions, action.c_str()) : nullptr;
  if (entry == nullptr) {
    const json* fallback = find(spec_, "default");
    return fallback == nullptr ? json(nullptr) : *fallback;
  }
  if (!entry->is_array()) return *entry;
  // Also keeps `size() - 1` below from wrapping around.
  if (entry->empty()) return nullptr;

  // Calls are counted in a file beside the scenario, under a lock, because every request
  // is a new process.
  std::size_t index = 0;
  std::string counts_path = path_ + ".counts";
  int fd = ::open(counts_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock spans reading, counting and writing back, so two processes cannot take the same
  // count. If the file cannot be opened or locked, the first item is used.
  if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    // A newly created file is empty and does not parse, so counting starts from an empty object.
    json counts = json::parse(text, nullptr, false);
    if (!counts.is_object()) counts = json::object();
    std::size_t seen = 0;
    if (const json* c = find(counts, action.c_str()); c != nullptr && c->is_number_unsigned()) {
      seen = c->get<std::size_t>();
    }
    index = seen;
    counts[action] = seen + 1;
    std::string out = dump(counts);
    // Reading left the offset at the end of the file; without the seek, the text would land behind
    // a gap of zero bytes.
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      if (::write(fd, out.data(), out.size()) < 0) {
        // The count is lost; the next call sees the same entry again.
      }
    }
  }
  if (fd >= 0) ::close(fd);
  // With three items, successive calls see counts 0, 1, 2, 3 and get items 0, 1, 2, 2.
  return (*entry)[std::min(index, entry->size() - 1)];
}

json Scenario::device_seed() const {
  const json* seed = find(spec_, "device");
  return seed != nullptr && seed->is_object() ? *seed : json::object();
}

// Appends under a lock so that lines from processes running at once do not mix. The caller
// supplies the line ending, and a file that cannot be opened is skipped silently.
void Scenario::record(std::string_view line) const {
  if (record_path_.empty()) return;
  int fd = ::open(record_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Continues after partial writes and interruptions; true means that every byte was written.
bool write_out(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The steps run in a fixed order: closing streams, standard error, grandchild, hold, delay, hang,
// answer, signal, exit. An exit code is handed back to the caller, not acted on here.
Outcome perform(const json& b, const json& device_reply, bool line_mode) {
  if (flag(b, "close_input")) ::close(STDIN_FILENO);
  if (flag(b, "close_output")) ::close(STDOUT_FILENO);
  if (const json* e = find(b, "stderr"); e != nullptr && e->is_string()) {
    const std::string& text = e->get_ref<const std::string&>();
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Standard error is the null device for the console's children.
    }
  }
  if (long long hold = integer_or(b, "grandchild_ms", 0); hold > 0) {
    // A process of ours that outlives us and keeps our standard output open. Its pid goes
    // to "grandchild_pids", when named, so that a test can end it whatever the bridge did.
    if (const pid_t pid = ::fork(); pid == 0) {
      // The child ends with `_exit`, so it neither runs exit handlers nor flushes buffers copied
      // from its parent.
      sleep_ms(hold);
      ::_exit(0);
    } else if (const json* file = find(b, "grandchild_pids"); pid > 0 && file != nullptr && file->is_string()) {
      const std::string line = std::to_string(pid) + "\n";
      const int fd = ::open(file->get_ref<const std::string&>().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (::write(fd, line.data(), line.size()) < 0) {
          // The test then cannot end it early; the hold still ends it.
        }
        ::close(fd);
      }
    }
  }
  if (const json* held = find(b, "hold_while"); held != nullptr && held->is_string()) {
    // The test lets the answer go by removing the file, at the moment it chooses.
    while (::access(held->get_ref<const std::string&>().c_str(), F_OK) == 0) sleep_ms(10);
  }
  sleep_ms(integer_or(b, "delay_ms", 0));
  if (flag(b, "hang")) {
    // `pause` returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  if (!flag(b, "silent")) write_out(content_of(b, device_reply, line_mode));
  // Comes after the answer, so the reader can get a full reply from a process that then dies.
  // Restoring the default action matters when the signal was inherited as ignored.
  if (long long sig = integer_or(b, "signal", 0); sig > 0) {
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::raise(static_cast<int>(sig));
  }
  if (const json* code = find(b, "exit"); code != nullptr && code->is_number_integer()) {
    return {true, code->get<int>()};
  }
  return {};
}

}  // namespace standin
