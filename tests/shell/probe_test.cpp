// The console's window judged from outside: the probe page runs in a real window process,
// once with a stand-in desktop portal and twice in a row as a relaunch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Its own data and cache directories, so that other windows running at the same time
// share no stored page data with it.
fs::path private_data_home(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("probe-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "cache");
  return dir;
}

// Runs the probe window to its end and gives what the page reported.
json run_probe(const fs::path& home, const char* mode = nullptr) {
  fs::path out = home / "report.json";
  fs::remove(out);
  const fs::path log = home / "probe.log";
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own with its output in a file: the web processes it starts go with it.
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    if (mode) execl(HALVENOR_PROBE_WINDOW, HALVENOR_PROBE_WINDOW, out.c_str(), mode, nullptr);
    else execl(HALVENOR_PROBE_WINDOW, HALVENOR_PROBE_WINDOW, out.c_str(), nullptr);
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid > 0) kill(-pid, SIGKILL);
  if (got == 0) waitpid(pid, &status, 0);
  std::ifstream log_in(log);
  std::stringstream log_text;
  log_text << log_in.rdbuf();
  EXPECT_TRUE(got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "probe window status " << status << "\n" << log_text.str();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

}  // namespace

TEST(ProbeWindow, PolicyAndShellRefuseWhatThePageMayNotDo) {
  auto home = private_data_home("policy");
  json result = run_probe(home);
  fs::remove_all(home);
  const json& r = result["probe"];
  ASSERT_TRUE(r.is_object()) << result.dump();
  // Connections go to the shell's IPC endpoints only: not even the page's own files.
  EXPECT_EQ(r["ownFetch"], "TypeError: Load failed");
  EXPECT_EQ(r["remoteFetch"], "refused");
  EXPECT_EQ(r["dataImage"], true);
  EXPECT_EQ(r["remoteScript"], false);
  EXPECT_EQ(r["inlineScript"], false);
  EXPECT_EQ(r["popup"], true);
  EXPECT_EQ(r["location"], "stayed");
  EXPECT_EQ(r["framedCall"], "Command sensor_request is not allowed while the page holds a frame.");
  // The page-side library: channel order, a failing handler reported without stopping
  // delivery, and a plugin listener through the gate.
  EXPECT_EQ(r["channel"]["seen"], json::parse(R"(["a","b","c"])"));
  EXPECT_NE(r["channel"]["errors"].dump().find("handler fault"), std::string::npos) << r["channel"].dump();
  EXPECT_EQ(r["listener"], json::parse(R"({"plugin":"notification","event":"actionPerformed","id":"number",
                                           "heard":[{"event":"actionPerformed","id":7}]})"));
  EXPECT_TRUE(r["unregistered"].is_number_integer());
  std::string violations = r["violations"].dump();
  for (const char* directive : {"connect-src https://example.invalid", "connect-src halvenor://localhost/icon.svg", "script-src-elem https://example.invalid",
                                "script-src-elem inline", "frame-src halvenor://localhost", "object-src halvenor://localhost"}) {
    EXPECT_NE(violations.find(directive), std::string::npos) << directive << " in " << violations;
  }
  // An image from a data URL is the one thing outside the page's own files it may show.
  EXPECT_EQ(violations.find("img-src"), std::string::npos) << violations;
}

TEST(ProbeWindow, FollowsTheDesktopColourScheme) {
  auto home = private_data_home("scheme");
  json result = run_probe(home, "--portal");
  fs::remove_all(home);
  ASSERT_TRUE(result["probe"].is_object()) << result.dump();
  // The portal prefers dark at start; its switch to light reaches the open page.
  EXPECT_EQ(result["probe"]["dark"], true);
  ASSERT_FALSE(result["scheme_changes"].empty());
  EXPECT_EQ(result["scheme_changes"].back(), false);
}

TEST(ProbeWindow, LocalStorageSurvivesARelaunch) {
  auto home = private_data_home("relaunch");
  json first = run_probe(home);
  json second = run_probe(home);
  fs::remove_all(home);
  ASSERT_TRUE(first["probe"]["visits"].is_number_integer()) << first.dump();
  ASSERT_TRUE(second["probe"]["visits"].is_number_integer()) << second.dump();
  EXPECT_EQ(first["probe"]["visits"], 1);
  EXPECT_EQ(second["probe"]["visits"], 2);
}

TEST(ProbeWindow, NoFrameReachesTheCommandsWhateverItsOrigin) {
  auto home = private_data_home("frames");
  json result = run_probe(home, "--frames");
  fs::remove_all(home);
  const json& r = result["probe"];
  ASSERT_TRUE(r.is_object()) << result.dump();
  const std::string framed = "Command sensor_request is not allowed while the page holds a frame.";
  // Each top-level document's first call passed, and nothing else reached the console: no
  // call of a frame, and no call of a document once a frame of it had held a document, even
  // after that frame was gone. A new document starts afresh. Of the calls sent past the
  // library, only those that are plain JSON passed, their escaped NUL and surrogate pair kept.
  EXPECT_EQ(result["calls"], json::parse(R"(["top:shadow:before","top:gone:before","top:kinds:before",
                                               "top:after:before","top:after:escaped\u0000",
                                               "top:after:paired\ud83d\ude00","top:report:before"])"))
      << r.dump();
  // Text after a call's whole value is refused, though the engine's conversion of the text
  // would stop short of it (at a NUL in a C string, at an unpaired surrogate) and leave a
  // whole call before the cut.
  const json& after = r["after"];
  const std::string malformed = "The command call is malformed.";
  const char* const texts_after[] = {"nulGarbage",           "nulOnly",
                                     "highSurrogateGarbage", "lowSurrogateGarbage",
                                     "trailingHighSurrogate", "highSurrogateLongTail",
                                     "surrogateThenSecondCall"};
  ASSERT_TRUE(after["refused"].is_object()) << after.dump();
  EXPECT_EQ(after["refused"].size(), std::size(texts_after)) << after.dump();
  for (const char* name : texts_after) EXPECT_EQ(after["refused"][name], malformed) << name;
  EXPECT_EQ(after["escapedNul"], "passed") << after.dump();
  EXPECT_EQ(after["pairedSurrogate"], "passed") << after.dump();

  // A frame inside a shadow root, which the document's own frame count leaves out.
  const json& shadow = r["frames"]["shadow"];
  ASSERT_TRUE(shadow.is_object()) << "the shadow-root frame never ran: " << r.dump();
  EXPECT_EQ(r["shadow"]["length"], 0);
  EXPECT_EQ(shadow["results"]["ownHandler"], "absent");
  EXPECT_EQ(shadow["results"]["ownLibrary"], "absent");
  EXPECT_EQ(shadow["results"]["parentLibrary"], framed);
  EXPECT_EQ(shadow["results"]["parentEvents"], framed);
  EXPECT_EQ(r["shadow"]["during"], framed);
  EXPECT_EQ(r["shadow"]["after"], framed);

  // A frame that left a timer in its parent and removed itself before it fired.
  EXPECT_EQ(r["gone"]["removed"], true) << r["gone"].dump();
  EXPECT_EQ(r["gone"]["length"], 0);
  EXPECT_EQ(r["gone"]["timer"], framed);
  EXPECT_EQ(r["gone"]["after"], framed);

  EXPECT_EQ(r["topHandler"], "undefined");
  EXPECT_EQ(r["kinds"]["during"], framed);
  EXPECT_EQ(r["kinds"]["after"], framed);
  // Frames of the page's own origin: their own objects hold nothing, and the top document's
  // library and its bridge refuse them.
  for (const char* kind : {"same", "meta", "form"}) {
    const json& f = r["frames"][kind];
    ASSERT_TRUE(f.is_object()) << kind << " never ran: " << r["frames"].dump();
    EXPECT_EQ(f["results"]["ownHandler"], "absent") << kind;
    EXPECT_EQ(f["results"]["ownLibrary"], "absent") << kind;
    EXPECT_EQ(f["results"]["parentHandler"], "absent") << kind;
    EXPECT_EQ(f["results"]["parentLibrary"], framed) << kind;
    EXPECT_EQ(f["results"]["parentEvents"], framed) << kind;
  }
  // A blank frame's own objects, used by the top document's script.
  EXPECT_EQ(r["frames"]["blank"]["results"], json::parse(R"({"ownHandler":"absent","ownLibrary":"absent"})"));
  // Documents the shell does not serve (srcdoc, data:, blob:) are stopped before they load;
  // one that did load could not reach the commands either.
  for (const char* kind : {"srcdoc", "data", "blob"}) {
    const json& f = r["frames"][kind];
    if (!f.is_object()) continue;
    EXPECT_EQ(f["results"]["ownHandler"], "absent") << kind;
    EXPECT_EQ(f["results"]["ownLibrary"], "absent") << kind;
    EXPECT_NE(f["results"]["parentLibrary"], "passed") << kind;
    EXPECT_NE(f["results"]["parentEvents"], "passed") << kind;
  }
}
