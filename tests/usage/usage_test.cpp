#include "usage/usage.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/child_wait.hpp"

using namespace halvenor;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The console ignores SIGPIPE from its start; so do these tests.
const bool kIgnorePipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

const json kPayload = {{"action", "usage.summary"}, {"params", {{"days", 7}}}};

class UsageHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/usage-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    helper_ = dir_ / "halvenor";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the helper program: `body` runs after the mode check, with $PIDS and $LINES
  // naming the record files.
  void write_helper(const std::string& body) {
    {
      std::ofstream s(helper_, std::ios::trunc);
      s << "#!/bin/sh\n[ \"$1\" = desktop-usage ] || exit 2\nPIDS='" << (dir_ / "pids").string() << "'\nLINES='"
        << (dir_ / "lines").string() << "'\necho $$ >> \"$PIDS\"\n"
        << body << "\n";
    }
    std::filesystem::permissions(helper_, std::filesystem::perms::owner_all);
  }
  static std::string answering_loop(const std::string& reply) {
    return "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$LINES\"; printf '%s\\n' '" + reply +
           "'; done";
  }
  usage::BinaryLocator locator() {
    return [p = helper_.string()] { return util::Result<std::string>(p); };
  }
  std::vector<std::string> lines(const char* name) {
    std::vector<std::string> out;
    std::ifstream in(dir_ / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static bool gone(const std::string& pid) { return ::kill(std::stoi(pid), 0) != 0; }
  // Waits until a child of this process has ended; it stays unreaped, as the usage code reaps it.
  static bool ended_within(pid_t child, std::chrono::milliseconds limit) {
    const util::UniqueFd fd = util::exit_descriptor(child);
    if (!fd) return false;
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Bytes waiting unread in a process's standard input pipe.
  static int queued_input(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
    ::close(fd);
    return queued;
  }

  std::filesystem::path dir_, helper_;
};

}  // namespace

TEST_F(UsageHelper, ReusesOneHelperWhileItsCopyIsUnchanged) {
  write_helper(answering_loop(R"({"data":{"days":7},"ok":true})"));
  usage::Usage usage;
  for (int i = 0; i < 2; ++i) {
    const auto r = usage::request(usage, locator(), kPayload);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (json{{"days", 7}}));
  }
  EXPECT_EQ(lines("pids").size(), 1u);
  EXPECT_EQ(lines("lines"), (std::vector<std::string>(2, R"({"action":"usage.summary","params":{"days":7}})")));

  // A new copy (other size and time) ends the old helper and starts a new one.
  std::this_thread::sleep_for(10ms);
  write_helper(answering_loop(R"({"data":{"n":2},"ok":true})") + "\n# rebuilt");
  const auto r = usage::request(usage, locator(), kPayload);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (json{{"n", 2}}));
  const auto pids = lines("pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(gone(pids[0]));
}

TEST_F(UsageHelper, HelperThatExitedIsRestarted) {
  // Answers one request, prints a stray line nobody asked for, and exits.
  write_helper("IFS= read -r line; printf '%s\\n' '{\"data\":{},\"ok\":true}'; sleep 0.1; "
               "printf '%s\\n' '{\"data\":{\"stale\":1},\"ok\":true}'; exit 0");
  usage::Usage usage;
  ASSERT_TRUE(usage::request(usage, locator(), kPayload).ok());
  const auto pids = lines("pids");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(ended_within(std::stoi(pids[0]), 10s));
  const auto r = usage::request(usage, locator(), kPayload);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::object());  // the old helper's last line went with its channel
  EXPECT_EQ(lines("pids").size(), 2u);
}

TEST_F(UsageHelper, BadRepliesFailAndStopTheHelper) {
  const std::pair<std::string, std::string> cases[] = {
      {answering_loop(R"({"data":null,"ok":true})"), "The usage helper returned an invalid response."},
      {answering_loop(R"({"data":[1],"ok":true})"), "The usage helper returned an invalid response."},
      {answering_loop(R"({"ok":"true","data":{}})"), "The usage helper returned an invalid response."},
      {answering_loop(R"([1,2])"), "The usage helper returned an invalid response."},
      {answering_loop(R"({"ok":false,"error":"Usage is not collected yet."})"), "Usage is not collected yet."},
      // A blank "error" is no sentence to show.
      {answering_loop(R"({"ok":false,"error":""})"), "The usage helper returned an invalid response."},
      {answering_loop(R"({"ok":false,"error":" \n"})"), "The usage helper returned an invalid response."},
      {answering_loop("not json"), "The usage helper returned an invalid response."},
      {answering_loop(R"({"ok":true,"data":{}} {})"), "The usage helper returned an invalid response."},
      {"IFS= read -r line; printf '{\"ok\":true'; exit 0", "The usage helper returned an incomplete response."},
      {"IFS= read -r line; exit 0", "The usage helper stopped responding."},
  };
  for (const auto& [body, sentence] : cases) {
    write_helper(body);
    std::filesystem::remove(dir_ / "pids");
    usage::Usage usage;
    const auto r = usage::request(usage, locator(), kPayload);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), sentence) << body;
    const auto pids = lines("pids");
    ASSERT_EQ(pids.size(), 1u) << body;
    EXPECT_TRUE(gone(pids[0])) << body;
    EXPECT_FALSE(usage.worker.child.has_value());
  }
}

TEST_F(UsageHelper, HelperThatStoppedReadingGivesTheSendFailure) {
  // Closes its input before it answers once, and keeps running: by the time that answer is
  // back, the next write can only meet a broken pipe, which must be an ordinary failure.
  write_helper("IFS= read -r line; exec 0<&-; printf '%s\\n' '{\"data\":{},\"ok\":true}'; exec sleep 5");
  usage::Usage usage;
  ASSERT_TRUE(usage::request(usage, locator(), kPayload).ok());
  const auto r = usage::request(usage, locator(), kPayload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot send the usage request.");
  EXPECT_TRUE(gone(lines("pids").at(0)));
  EXPECT_EQ(lines("pids").size(), 1u);
}

TEST_F(UsageHelper, SilentHelperTimesOutAndIsKilled) {
  write_helper("IFS= read -r line; exec sleep 30");
  usage::Usage usage(usage::Options{200ms, usage::kReplyLineLimit});
  const auto r = usage::request(usage, locator(), kPayload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The usage helper did not respond in time.");
  // Killed and reaped before the answer, however far a slow start had got by the limit.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (const std::string& pid : lines("pids")) EXPECT_TRUE(gone(pid));
}

TEST_F(UsageHelper, ReplyLineLimitCountsTheLineFeed) {
  // {"data":{"x":"<n>"},"ok":true} plus the line feed is 28 bytes besides the padding.
  auto reply_of = [](std::size_t total) {
    return "{\"data\":{\"x\":\"" + std::string(total - 28, 'a') + "\"},\"ok\":true}";
  };
  usage::Usage usage(usage::Options{5000ms, 64});
  write_helper(answering_loop(reply_of(64)));
  EXPECT_TRUE(usage::request(usage, locator(), kPayload).ok());
  std::this_thread::sleep_for(10ms);
  write_helper(answering_loop(reply_of(65)) + "\n#");
  const auto r = usage::request(usage, locator(), kPayload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Usage response exceeded the size limit.");
}

TEST_F(UsageHelper, ShippedLimitIsEightMebibytes) {
  // head/tr make the padding so that the line is exactly 8,388,608 bytes, then one more.
  auto body = [](std::size_t pad) {
    return "while IFS= read -r line; do printf '{\"data\":{\"x\":\"'; head -c " + std::to_string(pad) +
           " /dev/zero | tr '\\0' a; printf '\"},\"ok\":true}\\n'; done";
  };
  usage::Usage usage;
  write_helper(body(8388608 - 28));
  const auto ok = usage::request(usage, locator(), kPayload);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["x"].get_ref<const std::string&>().size(), 8388608u - 28);
  std::this_thread::sleep_for(10ms);
  write_helper(body(8388608 - 27) + "\n#");
  const auto big = usage::request(usage, locator(), kPayload);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Usage response exceeded the size limit.");
}

TEST_F(UsageHelper, StartFailures) {
  write_helper(answering_loop(R"({"data":{},"ok":true})"));
  usage::Usage usage;
  ASSERT_TRUE(usage::request(usage, locator(), kPayload).ok());
  const std::string first = lines("pids").at(0);

  // The stable copy cannot be had: its sentence, and the running helper is left alone...
  std::this_thread::sleep_for(10ms);
  write_helper(answering_loop(R"({"data":{},"ok":true})") + "\n#");
  const auto r = usage::request(usage, [] { return util::Result<std::string>(util::fail("The bundled sensor is missing.")); }, kPayload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The bundled sensor is missing.");
  EXPECT_FALSE(gone(first));

  // ...while a copy that cannot be run leaves nothing behind.
  const auto missing = usage::request(usage, [&] { return util::Result<std::string>((dir_ / "nothing").string()); }, kPayload);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot start the usage helper.");
  EXPECT_TRUE(gone(first));
  EXPECT_FALSE(usage.worker.child.has_value());

  usage.mutex.poison();
  const auto poisoned = usage::request(usage, locator(), kPayload);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "Cannot lock the usage helper.");
}

TEST_F(UsageHelper, ShutdownStopsTheHelperAndIsHarmlessTwice) {
  usage::Usage usage;
  usage::shutdown(usage);  // nothing runs
  write_helper(answering_loop(R"({"data":{},"ok":true})"));
  ASSERT_TRUE(usage::request(usage, locator(), kPayload).ok());
  usage::shutdown(usage);
  usage::shutdown(usage);
  EXPECT_TRUE(gone(lines("pids").at(0)));
  EXPECT_FALSE(usage.worker.child.has_value());
  EXPECT_FALSE(usage.worker.receiver.has_value());
}

// A shutdown or request that waited for the helper would last until the helper's 30 s sleep
// ends; one that does not takes a kill and a reap. The 10 s bound below is far above the latter
// however loaded the machine, and far below the former.
constexpr auto kFarBelowTheHelpersSleep = 10s;

// Polls `ready` until it holds or a minute has passed: it waits for something another process
// does, and the minute only keeps a test that never sees it from hanging.
template <class Ready>
bool eventually(Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(UsageHelper, ExitDoesNotWaitForARequestInFlight) {
  // Keeps the request it read and never answers.
  write_helper("IFS= read -r line; printf '%s\\n' \"$line\" >> \"$LINES\"; exec sleep 30");
  usage::Usage usage;  // the shipped 60-second reply time-out
  auto in_flight = std::async(std::launch::async, [&] { return usage::request(usage, locator(), kPayload); });
  // The request is with the helper, and the call waits for its answer.
  ASSERT_TRUE(eventually([&] { return !lines("lines").empty(); }));

  const auto before = std::chrono::steady_clock::now();
  usage::shutdown(usage);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kFarBelowTheHelpersSleep);
  EXPECT_TRUE(gone(lines("pids").at(0)));  // killed and reaped

  ASSERT_EQ(in_flight.wait_for(kFarBelowTheHelpersSleep), std::future_status::ready);
  const auto r = in_flight.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The usage helper stopped responding.");
}

TEST_F(UsageHelper, ExitDoesNotWaitForARequestStuckWritingToAHelperThatNeverReads) {
  write_helper("exec sleep 30");  // never reads its input
  usage::Usage usage;             // the shipped 60-second time-out bounds the write too
  // Far more than a pipe holds, so the write has to wait for room that never comes.
  const json big = {{"action", "usage.summary"}, {"params", {{"pad", std::string(1 << 20, 'p')}}}};
  auto in_flight = std::async(std::launch::async, [&] { return usage::request(usage, locator(), big); });
  ASSERT_TRUE(eventually([&] { return !lines("pids").empty(); }));
  // Wait until the request has filled the helper's input pipe.
  const std::string pid = lines("pids").at(0);
  ASSERT_TRUE(eventually([&] { return queued_input(pid) > 0; }));

  const auto before = std::chrono::steady_clock::now();
  usage::shutdown(usage);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kFarBelowTheHelpersSleep);
  EXPECT_TRUE(gone(pid));

  ASSERT_EQ(in_flight.wait_for(kFarBelowTheHelpersSleep), std::future_status::ready);
  const auto r = in_flight.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot send the usage request.");
}
