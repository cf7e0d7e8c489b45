// The dashboard opener against a real opener program on PATH, a stand-in sensor script, the
// real operation lock file and a real HTTP client on the loopback interface.
#include "links/dashboard.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "links/foreground_opener.hpp"
#include "local_dashboard/browser.hpp"
#include "local_dashboard/loopback.hpp"
#include "local_dashboard/second_account.hpp"
#include "platform/support/temp_tree.hpp"
#include "sensor/sensor_lock.hpp"
#include "shell/testing/fake_app.hpp"

namespace halvenor::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBusy = "A desktop update or sensor operation is in progress. Try again shortly.";
const std::string kSession = "hvls_" + std::string(43, 'S');
const std::string kNonce = std::string(42, 'n') + "_";
const std::string kManaged = "HTTP://LOCALHOST:8080";

struct Fetched {
  long code = 0;
  CURLcode result = CURLE_OK;
  std::string head;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<Fetched*>(user)->head.append(data, size * count);
  return size * count;
}

Fetched fetch(const std::string& url) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  out.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.code);
  curl_easy_cleanup(curl);
  return out;
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.root();
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // The opener records its arguments and whether the operation lock was free when it ran.
    put_file(root_ / "bin" / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (root_ / "opened").string() + "'\n"
             "if flock -n '" + lock_file().string() + "' true; then echo free; else echo held; fi >> '" +
                 (root_ / "lock-at-open").string() + "'\nexit $(cat '" + (root_ / "opener-status").string() +
                 "' 2>/dev/null || echo 0)\n",
             0700);
    put_file(root_ / "sensor",
             "#!/bin/sh\n[ \"$1\" = desktop-bridge ] || exit 2\nIFS= read -r line\nprintf '%s\\n' \"$line\" >> '" +
                 (root_ / "bridge").string() + "'\ncat '" + (root_ / "reply").string() + "'\n",
             0700);
    fs::create_directories(update_dir());
    ::chmod(update_dir().c_str(), 0700);
    put_file(lock_file(), "", 0600);

    // The activity log goes to the test's own data folder.
    auto [fake, app] = shell::testing::FakeApp::create(
        "com.kestrivane.halvenor.sensor", [data = (root_ / "data").string()](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "XDG_DATA_HOME") return data;
          const char* value = std::getenv(name);
          return value ? std::optional<std::string>(value) : std::nullopt;
        });
    fake_ = fake;
    app_.emplace(app);
    gate_ = std::make_shared<sensor::SensorLock>();
    app.manage(gate_);

    options_.update_directory = [dir = update_dir()] { return util::Result<std::filesystem::path>(dir); };
    options_.bundled_binary = [program = (root_ / "sensor").string()] { return util::Result<std::string>(program); };
    options_.sign_in_limit = 5s;
    // The stand-in opener is no browser: nothing comes to the listener until the test fetches,
    // so the call returns as soon as the opener has ended.
    options_.outcome_wait = 0ms;
    // The redirect names a port of the test's own, free on both loopbacks a moment ago: who
    // else listens on the machine's port 8080 decides nothing here.
    auto probe = local_dashboard::listen_on_loopbacks();
    ASSERT_TRUE(probe.ok()) << probe.error();
    options_.dashboard_port = probe->port;
  }

  fs::path update_dir() const { return root_ / "update"; }
  fs::path lock_file() const { return update_dir() / "operation.lock"; }
  void reply_data(const json& data) { put_file(root_ / "reply", json{{"ok", true}, {"data", data}}.dump() + "\n"); }
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    std::ifstream in(root_ / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  util::Status open(const std::string& address) { return links::open_dashboard(address, *app_, options_); }
  std::vector<json> log_lines() const {
    std::vector<json> out;
    for (const auto& l : read_all(root_ / "data" / "com.kestrivane.halvenor.sensor" / "logs" / "desktop.log"))
      out.push_back(json::parse(l, nullptr, false));
    return out;
  }
  static std::vector<std::string> read_all(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempTree tree_;
  fs::path root_;
  std::shared_ptr<shell::testing::FakeApp> fake_;
  std::optional<shell::App> app_;
  std::shared_ptr<sensor::SensorLock> gate_;
  links::DashboardOptions options_;
};

TEST_F(Dashboard, PlainOriginsGoStraightToTheBrowser) {
  const std::pair<std::string, std::string> opened[] = {
      {"https://Dash.Example.test", "https://dash.example.test/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},  // the numeric loopback is not managed
      {"http://localhost:8081/", "http://localhost:8081/"},
      {"https://localhost:8080/", "https://localhost:8080/"},
  };
  {
    auto update = std::make_unique<LockHolder>(lock_file());  // takes no lock: an update changes nothing
    auto held = gate_->lock();
    for (const auto& [address, target] : opened) EXPECT_TRUE(open(address).ok()) << address;
  }
  std::vector<std::string> expected;
  for (const auto& [address, target] : opened) expected.push_back(target);
  EXPECT_EQ(lines("opened"), expected);

  for (const std::string bad : {"https://dash.test/app", "ftp://dash.test/", "https://u@dash.test/",
                                "https://u:p@dash.test/", "https://dash.test/?q=1", "https://dash.test/#top",
                                "dash.test", ""}) {
    const auto r = open(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "The dashboard address must be an HTTP(S) server origin.") << bad;
  }
  EXPECT_EQ(lines("opened").size(), std::size(opened));
  EXPECT_TRUE(lines("bridge").empty());

  put_file(root_ / "opener-status", "4");
  const auto failed = open("https://dash.test");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open your browser.");
}

TEST_F(Dashboard, ManagedDashboardAsksTheSensorUnderBothLocks) {
  {
    auto update = std::make_unique<LockHolder>(lock_file());
    const auto r = open(kManaged);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kBusy);
    EXPECT_TRUE(lines("bridge").empty());
  }

  // Not managed after all: the origin opens once both locks are free again.
  reply_data({{"managed", false}, {"session", kSession}, {"nonce", kNonce}});
  EXPECT_TRUE(open(kManaged).ok());
  EXPECT_EQ(lines("bridge"), std::vector<std::string>{R"({"action":"local-runtime.dashboard"})"});
  EXPECT_EQ(lines("opened"), std::vector<std::string>{"http://localhost:8080/"});
  EXPECT_EQ(lines("lock-at-open"), std::vector<std::string>{"free"});

  const std::pair<json, std::string> refused[] = {
      {{{"nonce", kNonce}}, "Invalid local dashboard session."},
      {{{"session", 7}, {"nonce", kNonce}}, "Invalid local dashboard session."},
      {json::array(), "Invalid local dashboard session."},
      {{{"session", kSession}}, "Invalid local dashboard handoff."},
      {{{"managed", "false"}, {"session", kSession}, {"nonce", nullptr}}, "Invalid local dashboard handoff."},
      {{{"session", kSession.substr(1)}, {"nonce", kNonce}}, "Could not prepare local dashboard sign-in."},
      {{{"session", kSession + "S"}, {"nonce", kNonce}}, "Could not prepare local dashboard sign-in."},
      {{{"session", "abcde" + kSession.substr(5)}, {"nonce", kNonce}}, "Could not prepare local dashboard sign-in."},
      {{{"session", kSession}, {"nonce", kNonce + "n"}}, "Could not prepare local dashboard sign-in."},
  };
  for (const auto& [data, sentence] : refused) {
    reply_data(data);
    const auto r = open(kManaged);
    ASSERT_FALSE(r.ok()) << data.dump();
    EXPECT_EQ(r.error(), sentence) << data.dump();
  }
  put_file(root_ / "reply", R"({"ok":false,"error":"The local runtime is not installed."})" "\n");
  const auto r = open(kManaged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The local runtime is not installed.");

  EXPECT_EQ(lines("opened").size(), 1u);
  EXPECT_FALSE(gate_->poisoned());
  EXPECT_TRUE(gate_->try_lock().has_value());
}

TEST_F(Dashboard, BrowserIsSignedInThroughAOneShotListener) {
  reply_data({{"session", kSession}, {"nonce", kNonce}});
  // The name of the thread that takes the browser's connection, read as it takes it.
  struct Taker {
    std::mutex mutex;
    std::string name;
  };
  auto taker = std::make_shared<Taker>();
  options_.serve.accept_connection = [taker](int listener, sockaddr* address, socklen_t* length) {
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(taker->mutex);
      taker->name = name;
    }
    return ::accept4(listener, address, length, SOCK_CLOEXEC);
  };
  ASSERT_TRUE(open(kManaged).ok());
  ASSERT_EQ(lines("opened").size(), 1u);
  const std::string url = lines("opened")[0];
  EXPECT_TRUE(url.starts_with("http://localhost:")) << url;
  EXPECT_TRUE(url.ends_with("/" + kNonce)) << url;
  EXPECT_EQ(url.find(kSession), std::string::npos);
  EXPECT_EQ(lines("lock-at-open"), std::vector<std::string>{"free"});

  const Fetched signed_in = fetch(url);
  {
    // The listener runs on its own thread, named within the 15 bytes Linux keeps.
    std::lock_guard lock(taker->mutex);
    EXPECT_EQ(taker->name, "dashboard-sign-");
  }
  EXPECT_EQ(signed_in.code, 303);
  EXPECT_NE(signed_in.head.find("\r\nLocation: http://localhost:" + std::to_string(options_.dashboard_port) + "/\r\n"),
            std::string::npos)
      << signed_in.head;
  // The console's own redirect names the managed dashboard's port.
  EXPECT_EQ(links::DashboardOptions().dashboard_port, 8080);
  EXPECT_NE(signed_in.head.find("\r\nSet-Cookie: halvenor_session=" + kSession +
                                "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\n"),
            std::string::npos);

  // One hand-off per listener: the address answers no more, and soon takes no connection.
  // The listener closes as its thread ends right after that answer, which nothing outside it
  // can wait for; the minute is far beyond what that takes on a loaded machine.
  Fetched again;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  do {
    again = fetch(url);
    if (again.result == CURLE_COULDNT_CONNECT) break;
    ASSERT_EQ(again.code, 0) << "answered again after its hand-off";
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(again.result, CURLE_COULDNT_CONNECT);

  // A browser that cannot be opened fails the request; the listener ends on its own.
  put_file(root_ / "opener-status", "4");
  options_.sign_in_limit = 200ms;
  const auto failed = open(kManaged);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open your browser.");
}

// The runtime published on 127.0.0.1 alone, and another account listening on [::1] at its
// port, where the browser would go first with the session: the page is told why, and no
// browser opens. Once that account has gone, the same runtime signs in.
TEST_F(Dashboard, AnotherAccountOnTheDashboardsPortStopsTheSignInBeforeTheBrowserOpens) {
  NEEDS_SECOND_ACCOUNT();
  util::UniqueFd runtime(listen_by(Route::ipv4, options_.dashboard_port));
  ASSERT_TRUE(runtime.valid()) << std::strerror(errno);
  BrokerRequest request;
  request.op = BrokerRequest::Op::bind;
  request.route = Route::ipv6;
  request.port = options_.dashboard_port;
  auto theirs = ask_other_account(request);
  ASSERT_TRUE(theirs.reached && theirs.reply.ok) << "errno " << theirs.reply.error;
  reply_data({{"session", kSession}, {"nonce", kNonce}});

  const auto stopped = open(kManaged);
  ASSERT_FALSE(stopped.ok());
  const std::string refusal =
      "Another account on this computer is listening on the local dashboard's port, so sign-in was stopped.";
  EXPECT_EQ(stopped.error(), refusal);
  EXPECT_TRUE(lines("opened").empty());
  // Logged as a sign-in stopped at the browser's request is.
  const auto logged = log_lines();
  ASSERT_EQ(logged.size(), 1u) << "the activity log holds: " << json(logged).dump();
  EXPECT_EQ(logged[0].value("action", ""), "desktop.dashboard") << logged[0].dump();
  EXPECT_EQ(logged[0].value("ok", true), false) << logged[0].dump();
  EXPECT_EQ(logged[0].value("error", ""), refusal) << logged[0].dump();

  theirs.socket.reset();
  ASSERT_TRUE(open(kManaged).ok());
  EXPECT_EQ(log_lines().size(), 1u) << "a sign-in that went through is not logged";
  ASSERT_EQ(lines("opened").size(), 1u);
  const Fetched signed_in = fetch(lines("opened")[0]);
  EXPECT_EQ(signed_in.code, 303);
  EXPECT_NE(signed_in.head.find("\r\nLocation: http://localhost:" + std::to_string(options_.dashboard_port) +
                                "/\r\nSet-Cookie: halvenor_session=" + kSession + ";"),
            std::string::npos)
      << signed_in.head;
  EXPECT_FALSE(gate_->poisoned());
}

TEST_F(Dashboard, ABrowserRunInTheForegroundFreesTheCallAndStillSignsIn) {
  // The opener runs the browser itself and returns only when the browser is closed.
  ForegroundOpener browser(root_ / "bin", root_);
  options_.opener_wait = 300ms;
  reply_data({{"session", kSession}, {"nonce", kNonce}});
  const auto start = std::chrono::steady_clock::now();
  const auto opened = open(kManaged);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The browser, still open, signs in through the listener the call left serving.
  const std::string url = browser.target();
  EXPECT_TRUE(url.ends_with("/" + kNonce)) << url;
  EXPECT_EQ(fetch(url).code, 303);
  EXPECT_FALSE(gate_->poisoned());
  EXPECT_TRUE(gate_->try_lock().has_value());

  // Closing the browser later fails its opener, which no one is told about; it is reaped.
  const auto pid = browser.pid();
  ASSERT_TRUE(pid.has_value());
  browser.release();
  EXPECT_TRUE(ForegroundOpener::gone(*pid, 10s));
}

// Leaves a connection of the user's in TIME_WAIT at [::1]:`port`, as a runtime that served a
// browser there and then stopped leaves one for up to a minute: true once that is what keeps
// a plain bind off the address.
bool leave_time_wait_on_ipv6(std::uint16_t port) {
  util::UniqueFd listener(listen_by(Route::ipv6, port));
  util::UniqueFd client(connect_by(Route::ipv6, port));
  if (!listener || !client) return false;
  util::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  listener.reset();
  served.reset();  // the runtime's end closes first, so the TIME_WAIT is on its address
  char byte = 0;
  if (::recv(client.get(), &byte, 1, 0) != 0) return false;
  client.reset();
  const int probe = listen_by(Route::ipv6, port, false, false, false, false);
  if (probe >= 0) ::close(probe);
  return probe < 0 && errno == EADDRINUSE;
}

// When the listener itself refuses the browser's good request (a loopback address of the
// dashboard's port held by a socket that lists as nobody's listener), the person who pressed
// "Open dashboard" is told why three ways: the browser shows the sentence as the page, the
// activity log keeps it, and the page's request is answered with it. The opener runs Debian's
// Chromium, headless, as a desktop's opener runs the browser; it prints the page it ends on.
// A sign-in nobody is in the way of answers as soon as the browser is signed in.
TEST_F(Dashboard, ASignInRefusedAtTheBrowsersRequestSaysWhyInTheBrowserTheLogAndTheAnswer) {
  HALVENOR_NEEDS(Browser::installed(), std::string("no ") + Browser::kProgram);
  const std::string unseen = "Could not check who is listening on the local dashboard's port, so sign-in was stopped.";
  struct Row {
    const char* what;
    bool second_account;
    std::string refusal;  // empty: signed in
  };
  const Row rows[] = {
      {"another account holds [::1] bound without listening", true, unseen},
      {"a connection of the runtime that left [::1] is in TIME_WAIT there", false, unseen},
      {"the runtime on both loopbacks", false, ""},
  };
  // Far beyond what the browser needs to start, follow the sign-in and end on a loaded machine.
  options_.sign_in_limit = 120s;
  options_.outcome_wait = 120s;
  options_.opener_wait = 1s;
  for (const Row& row : rows) {
    if (row.second_account && !PART_NEEDS_SECOND_ACCOUNT()) continue;
    SCOPED_TRACE(row.what);
    auto runtime = local_dashboard::listen_on_loopbacks();
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    options_.dashboard_port = runtime->port;
    if (!row.refusal.empty()) runtime->ipv6.reset();  // the runtime is on 127.0.0.1 alone
    Site site(std::move(runtime).value());
    BrokerAnswer held;
    if (row.second_account) {
      BrokerRequest request;
      request.op = BrokerRequest::Op::bind;
      request.route = Route::ipv6;
      request.bound_only = 1;
      request.port = options_.dashboard_port;
      held = ask_other_account(request);
      ASSERT_TRUE(held.reached && held.reply.ok) << "errno " << held.reply.error;
    } else if (!row.refusal.empty()) {
      ASSERT_TRUE(leave_time_wait_on_ipv6(options_.dashboard_port)) << std::strerror(errno);
    }
    reply_data({{"session", kSession}, {"nonce", kNonce}});
    const fs::path profile = root_ / "profile", page = root_ / "page", ended = root_ / "browser-ended";
    fs::remove_all(profile);
    fs::remove(ended);
    put_file(root_ / "bin" / "xdg-open",
             "#!/bin/sh\n" + std::string(Browser::kProgram) +
                 " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                 " --no-first-run --user-data-dir='" + profile.string() + "' --dump-dom \"$1\" > '" + page.string() +
                 "' 2>/dev/null\necho $? > '" + ended.string() + "'\n",
             0700);
    const std::size_t logged_before = log_lines().size();

    const auto began = std::chrono::steady_clock::now();
    const auto answered = open(kManaged);
    const auto took = std::chrono::steady_clock::now() - began;
    // The browser prints its page as it ends.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(ended) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(ended)) << "the browser did not end";
    const std::string shown = file_text(page);
    EXPECT_EQ(shown.find(kSession), std::string::npos) << shown;
    auto logged = log_lines();
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(std::min(logged_before, logged.size())));

    if (row.refusal.empty()) {
      EXPECT_TRUE(answered.ok()) << answered.error();
      EXPECT_LT(took, options_.outcome_wait) << "the answer waited out its whole wait after the sign-in";
      EXPECT_NE(shown.find("signed in"), std::string::npos) << shown;
      EXPECT_TRUE(logged.empty()) << json(logged).dump();
      continue;
    }
    EXPECT_EQ(answered.ok() ? "nothing: the page was answered as if the sign-in went through" : answered.error(),
              row.refusal);
    EXPECT_NE(shown.find("<p>" + row.refusal + "</p>"), std::string::npos) << "the browser showed:\n" << shown;
    EXPECT_EQ(logged.size(), 1u) << "the activity log gained: " << json(logged).dump();
    if (logged.size() != 1) continue;
    const json& line = logged[0];
    EXPECT_EQ(line.value("action", ""), "desktop.dashboard") << line.dump();
    EXPECT_EQ(line.value("ok", true), false) << line.dump();
    EXPECT_EQ(line.value("error", ""), row.refusal) << line.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "at", "error", "ms", "ok", "version"})) << line.dump();
  }
  EXPECT_FALSE(gate_->poisoned());
}

}  // namespace
}  // namespace halvenor::test
