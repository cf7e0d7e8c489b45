#include "local_dashboard/handoff.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser.hpp"
#include "loopback.hpp"
#include "second_account.hpp"

using namespace halvenor::local_dashboard;
using namespace halvenor::test;
using namespace std::chrono_literals;
using halvenor::util::UniqueFd;

namespace {

const std::string kSession = "hvls_" + std::string(43, 'S');
const std::string kNonce = "n0nce-" + std::string(36, 'N') + "_";

struct Reply {
  long code = 0;
  CURLcode result = CURLE_OK;
  std::vector<std::string> headers;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Reply*>(user)->headers.emplace_back(data, size * count);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * count);
  return size * count;
}

// A real HTTP client request with optional extra header lines.
Reply fetch(const std::string& url, std::vector<std::string> extra = {}, bool http10 = false) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : extra) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  if (http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// Sends raw bytes on a connected socket, gives everything the listener answers and closes it.
std::string exchange_on(int fd, const std::string& bytes) {
  if (fd < 0) return "<no listener>";
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Sends raw bytes and gives everything the listener answers.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) { return exchange_on(connect_loopback(port), bytes); }

// A port that was free on both loopbacks a moment ago.
std::uint16_t free_port() {
  auto probe = listen_on_loopbacks();
  return probe ? probe->port : 0;
}

class Listening : public ::testing::Test {
 protected:
  // Most tests here are about the hand-off itself: the dashboard's port is let go as soon as
  // the answer has gone, instead of while a browser would follow it.
  static ServeOptions without_hold() {
    ServeOptions options;
    options.hold_at_least = options.hold_at_most = 0ms;
    return options;
  }
  // The redirect names `dashboard_port`; by default a port of the test's own, so that whoever
  // else listens on a well-known port of the machine decides nothing here.
  void start(std::chrono::milliseconds limit, ServeOptions options = without_hold(), std::uint16_t dashboard_port = 0) {
    dashboard_port_ = dashboard_port != 0 ? dashboard_port : free_port();
    ASSERT_NE(dashboard_port_, 0);
    auto handoff = Handoff::create(kSession, kNonce, dashboard_port_);
    ASSERT_TRUE(handoff.ok()) << handoff.error();
    url_ = handoff->url();
    port_ = handoff->listener_port();
    started_at_ = std::chrono::steady_clock::now();
    server_ = std::thread([this, h = std::move(handoff).value(), limit, options]() mutable {
      Handoff::serve(std::move(h), limit, options);
      ended_at_ = std::chrono::steady_clock::now();
    });
  }
  // Once the server has been joined: whether serving ended before `limit`, which only an
  // answered good request (or a failure to accept) does.
  bool ended_before(std::chrono::milliseconds limit) const { return ended_at_ - started_at_ < limit; }
  void TearDown() override {
    if (server_.joinable()) server_.join();
  }
  std::string url_;
  std::uint16_t port_ = 0;
  std::uint16_t dashboard_port_ = 0;
  std::thread server_;
  std::chrono::steady_clock::time_point started_at_, ended_at_;
};

// How a listener on the dashboard's port binds; one that is not `listening` only holds the
// address, and may start listening at any moment.
struct Bind {
  const char* what;
  Route route;
  bool wildcard = false;
  bool listening = true;
};

// A socket of the second local account bound as `bind` says, or an invalid one.
UniqueFd other_account_listener(const Bind& bind, std::uint16_t port) {
  BrokerRequest request;
  request.op = BrokerRequest::Op::bind;
  request.route = bind.route;
  request.wildcard = bind.wildcard;
  request.bound_only = !bind.listening;
  request.port = port;
  auto answer = ask_other_account(request);
  return answer.reached && answer.reply.ok ? std::move(answer.socket) : UniqueFd();
}

// The ways another account may try to listen on a port beside a socket of ours.
struct Attempt {
  const char* what;
  Route route;
  bool wildcard, reuse_address, reuse_port;
};
constexpr Attempt kWaysOntoAPort[] = {
    {"[::1]", Route::ipv6, false, false, false},
    {"[::1] with SO_REUSEADDR", Route::ipv6, false, true, false},
    {"[::1] with SO_REUSEPORT", Route::ipv6, false, false, true},
    {"[::] for IPv6 only", Route::ipv6, true, true, true},
    {"[::] for both families", Route::mapped, true, true, true},
    {"[::ffff:127.0.0.1]", Route::mapped, false, false, false},
    {"127.0.0.1", Route::ipv4, false, true, true},
    {"0.0.0.0", Route::ipv4, true, true, true},
};

// The second account's try at listening on `port` as `a` says.
BrokerAnswer other_account_tries(const Attempt& a, std::uint16_t port) {
  BrokerRequest request;
  request.op = BrokerRequest::Op::bind;
  request.route = a.route;
  request.wildcard = a.wildcard;
  request.reuse_address = a.reuse_address;
  request.reuse_port = a.reuse_port;
  request.port = port;
  return ask_other_account(request);
}

}  // namespace

TEST_F(Listening, AnotherAccountIsRefusedUnreadAndServingGoesOn) {
  ServeOptions options = without_hold();
  options.user = ::geteuid() + 1;  // every connection of this test is then "another account"
  start(3s, options);
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, good), refusal_response());
  // Refused at once, before any of the request arrives.
  EXPECT_EQ(raw_exchange(port_, ""), refusal_response());
  EXPECT_EQ(raw_exchange(port_, good), refusal_response());
}

TEST_F(Listening, AnotherAccountConnectingFirstLeavesTheSessionToTheUser) {
  NEEDS_SECOND_ACCOUNT();
  start(10s);
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
  // The other account read the address (it is on the browser's command line) and is first,
  // by every road to the port.
  for (const Route route : {Route::ipv4, Route::ipv6, Route::mapped}) {
    const int theirs = other_account_connection(port_, route);
    ASSERT_GE(theirs, 0) << route_name(route);
    EXPECT_EQ(exchange_on(theirs, good), refusal_response()) << route_name(route);
  }
  // The code was not used up: the user's browser still signs in.
  const Reply reply = fetch(url_, {"Sec-Fetch-Site: none"});
  EXPECT_EQ(reply.code, 303);
  server_.join();
}

// "localhost" may be reached over either loopback, and a client's IPv6 socket may reach
// 127.0.0.1 through a mapped address: the user's own client gets the session every way.
TEST_F(Listening, TheUserIsServedOverEitherLoopbackAndThroughAMappedAddress) {
  for (const Route route : {Route::ipv4, Route::ipv6, Route::mapped}) {
    start(10s);
    const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
    EXPECT_EQ(exchange_on(connect_by(route, port_), good).rfind("HTTP/1.1 303 See Other\r\n", 0), 0u)
        << route_name(route);
    // The hand-off ends the listener on both loopbacks.
    server_.join();
    for (const Route after : {Route::ipv4, Route::ipv6})
      EXPECT_FALSE(UniqueFd(connect_by(after, port_)).valid()) << route_name(route) << " then " << route_name(after);
  }
}

// Browsers open spare connections that may never send, and a client may be slow: each of
// the user's connections is read within its own limit, beside the others.
TEST_F(Listening, ASlowConnectionOfTheUserHoldsUpNoOther) {
  ServeOptions options = without_hold();
  options.connection_limit = 20s;
  start(30s, options);
  UniqueFd silent(connect_loopback(port_));
  UniqueFd trickling(connect_loopback(port_));
  ASSERT_TRUE(silent && trickling);
  ASSERT_EQ(::send(trickling.get(), "GET /", 5, MSG_NOSIGNAL), 5);

  const auto began = std::chrono::steady_clock::now();
  const Reply reply = fetch(url_, {"Sec-Fetch-Site: none"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(reply.code, 303);
  // Held up behind the silent connection, the request would wait its 20 s limit (and the
  // client's 5 s time-out would end it first); served beside it, it takes milliseconds, far
  // below 4 s however loaded the machine.
  EXPECT_LT(took, 4s) << "the user's request waited behind a silent connection";
  server_.join();
  // Once the session is handed over, those still waiting get the refusal.
  EXPECT_EQ(exchange_on(silent.release(), ""), refusal_response());
  EXPECT_EQ(exchange_on(trickling.release(), ""), refusal_response());
}

// The user's real browser against a listener whose redirect leads to the test's own site,
// with a second local account at hand.
class BrowserSignIn : public Listening {
 protected:
  void SetUp() override {
    NEEDS_SECOND_ACCOUNT();
    HALVENOR_NEEDS(Browser::installed(), std::string("no ") + Browser::kProgram);
    ASSERT_NE(site_.port(), 0);
    start(40s, without_hold(), site_.port());
  }

  // Opens the browser on the site's start page, which sends it on to the hand-off address,
  // and gives how long after that it arrived at the dashboard signed in; nothing (and a
  // failure) when it did not.
  std::optional<std::chrono::milliseconds> sign_in() {
    site_.send_start_to(url_);
    Browser browser(site_.address("/start"));
    if (!browser.started()) return failed("the browser did not start");
    const auto started = site_.wait_started(60s);
    if (!started) return failed("the browser did not load the start page");
    const auto visit = site_.wait_visit(20s);
    if (!visit) return failed("the browser never came back from the sign-in address");
    if (visit->head.find("halvenor_session=" + kSession) == std::string::npos)
      return failed("the browser came back without the session:\n" + visit->head);
    return std::chrono::duration_cast<std::chrono::milliseconds>(visit->at - *started);
  }

  static std::optional<std::chrono::milliseconds> failed(const std::string& what) {
    ADD_FAILURE() << what;
    return std::nullopt;
  }

  Site site_;
};

// The browser tries [::1] first for "localhost". Another account that read the address tries
// every way to take the port beside us, and then the browser signs in.
TEST_F(BrowserSignIn, AnotherAccountCannotTakeThePortFromTheUsersBrowser) {
  // A socket that was had anyway is kept, so that the browser meets it as it would.
  std::vector<UniqueFd> taken;
  for (const auto& a : kWaysOntoAPort) {
    auto answer = other_account_tries(a, port_);
    ASSERT_TRUE(answer.reached) << a.what;
    EXPECT_FALSE(answer.reply.ok) << "another account listens on " << a.what << " at the sign-in port";
    if (answer.reply.ok) taken.push_back(std::move(answer.socket));
  }
  EXPECT_TRUE(sign_in());
  server_.join();
}

// Another account opens a thousand idle connections and keeps three hundred dripping a byte
// at a time (opening them again as they are closed), over both loopbacks; the user's
// browser must still sign in at once.
TEST_F(BrowserSignIn, AFloodFromAnotherAccountDoesNotHoldUpTheUsersBrowser) {
  BrokerRequest request;
  request.op = BrokerRequest::Op::flood;
  request.port = port_;
  request.idle = 1000;
  request.dripping = 300;
  request.interval_ms = 50;
  auto flood = ask_other_account(request);
  ASSERT_TRUE(flood.reached && flood.reply.ok) << "errno " << flood.reply.error;
  EXPECT_EQ(flood.reply.idle + flood.reply.dripping, 1300) << "the other account could not open its flood";

  const auto took = sign_in();
  ASSERT_TRUE(took);
  std::printf("signed in %lld ms after the browser set out, beside %u idle and %u dripping connections "
              "of another account\n",
              static_cast<long long>(took->count()), unsigned{flood.reply.idle}, unsigned{flood.reply.dripping});
  // "At once" is the behaviour checked, not a clock: a browser connection that met a full
  // queue would lose its SYN and try again after 1 s, then 2 s more, while its two requests
  // take milliseconds. So the bound sits between one lost SYN and two.
  EXPECT_LT(*took, 2s);
  flood.channel.reset();
  server_.join();
}

// The redirect sends the browser, with the session, to "localhost" at the dashboard's port,
// [::1] first. Whoever listens there when the good request comes decides whether it gets the
// session: the user's own runtime however it is published, or nobody; never a session that
// another account listening beside a runtime held on one loopback only would receive. A
// refusal there is a page that says why, and the one who started the sign-in is told the same.
TEST_F(Listening, TheSessionGoesOnlyWhereNoOtherAccountListensOnTheDashboardsPort) {
  const Bind ipv4{"127.0.0.1", Route::ipv4}, ipv6{"[::1]", Route::ipv6},
      dual{"[::] for both families", Route::mapped, true}, ipv6_any{"[::] for IPv6 only", Route::ipv6, true},
      ipv4_any{"0.0.0.0", Route::ipv4, true}, mapped{"[::ffff:127.0.0.1]", Route::mapped},
      ipv4_bound{"127.0.0.1, bound without listening", Route::ipv4, false, false},
      ipv6_bound{"[::1], bound without listening", Route::ipv6, false, false};
  const std::string foreign =
      "Another account on this computer is listening on the local dashboard's port, so sign-in was stopped.";
  const std::string unseen =
      "Could not check who is listening on the local dashboard's port, so sign-in was stopped.";
  struct Row {
    std::vector<Bind> user;
    std::optional<Bind> other;
    bool signed_in;
    std::string refusal = {};  // the sentence of a refused sign-in
  };
  const Row rows[] = {
      {{ipv4}, std::nullopt, true},
      {{dual}, std::nullopt, true},
      {{ipv4, ipv6}, std::nullopt, true},
      {{ipv4}, ipv6, false, foreign},
      {{ipv4}, ipv6_any, false, foreign},
      {{ipv6}, ipv4_any, false, foreign},
      {{ipv6}, mapped, false, foreign},
      {{}, dual, false, foreign},
      // What no list of listeners shows: an address held by a socket that may start listening
      // once the answer has gone. A runtime on [::] for IPv6 alone leaves 127.0.0.1 to anyone.
      {{ipv4}, ipv6_bound, false, unseen},
      {{ipv6_any}, std::nullopt, true},
      {{ipv6_any}, ipv4_bound, false, unseen},
  };
  for (const Row& row : rows) {
    std::string what = row.user.empty() ? "nobody else" : "the user";
    for (const Bind& b : row.user) what += std::string(" on ") + b.what;
    if (row.other) what += std::string(", another account on ") + row.other->what;
    if (row.other && !PART_NEEDS_SECOND_ACCOUNT()) continue;

    const std::uint16_t dashboard = free_port();
    ASSERT_NE(dashboard, 0);
    std::vector<UniqueFd> listening;
    for (const Bind& b : row.user)
      listening.emplace_back(listen_by(b.route, dashboard, b.wildcard, false, false, b.listening));
    if (row.other) listening.push_back(other_account_listener(*row.other, dashboard));
    for (const auto& fd : listening) ASSERT_TRUE(fd.valid()) << what << ": " << std::strerror(errno);

    ServeOptions options = without_hold();
    auto told = std::make_shared<std::vector<std::string>>();
    options.on_answer = [told](const halvenor::util::Status& answered) {
      told->push_back(answered ? "signed in" : answered.error());
    };
    start(10s, options, dashboard);
    const Reply reply = fetch(url_, {"Sec-Fetch-Site: none"});
    server_.join();
    std::string head;
    for (const auto& h : reply.headers) head += h;
    if (row.signed_in) {
      EXPECT_EQ(reply.code, 303) << what;
      const std::string redirect = "\r\nLocation: http://localhost:" + std::to_string(dashboard) +
                                   "/\r\nSet-Cookie: halvenor_session=" + kSession + ";";
      EXPECT_NE(head.find(redirect), std::string::npos) << what << "\n" << head;
      EXPECT_EQ(*told, std::vector<std::string>{"signed in"}) << what;
    } else {
      EXPECT_EQ(reply.code, 403) << what;
      EXPECT_EQ((head + reply.body).find(kSession), std::string::npos) << what << ": the session went out\n" << head;
      // The browser shows a body as the page: the sentence, as a page that asks for no more.
      EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << what << "\n" << head;
      EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << what << "\n" << head;
      EXPECT_NE(head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << what << "\n" << head;
      EXPECT_NE(reply.body.find("<p>" + row.refusal + "</p>"), std::string::npos) << what << "\n" << reply.body;
      EXPECT_EQ(*told, std::vector<std::string>{row.refusal}) << what;
    }
    // Either way that request ended the hand-off.
    EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n\r\n"), "<no listener>") << what;
  }
}

// The runtime published on 127.0.0.1 alone, another account listening on [::1] at its port,
// and the user's real browser, which tries [::1] first: what reaches each listener is
// recorded, and the other account must never see the session.
TEST_F(Listening, AnotherAccountOnTheDashboardsOtherLoopbackNeverGetsTheSession) {
  NEEDS_SECOND_ACCOUNT();
  HALVENOR_NEEDS(Browser::installed(), std::string("no ") + Browser::kProgram);
  const std::uint16_t dashboard = free_port();
  ASSERT_NE(dashboard, 0);
  LoopbackListeners listeners;
  listeners.port = dashboard;
  listeners.ipv4.reset(listen_by(Route::ipv4, dashboard));
  listeners.ipv6 = other_account_listener({"[::1]", Route::ipv6}, dashboard);
  ASSERT_TRUE(listeners.ipv4 && listeners.ipv6);
  Site site(std::move(listeners));

  // Far beyond what the browser needs to start and follow the sign-in on a loaded machine.
  constexpr auto kLimit = 90s;
  start(kLimit, without_hold(), dashboard);
  Browser browser(url_, true);
  ASSERT_TRUE(browser.started());
  const auto exited = browser.wait_for(kLimit);
  EXPECT_TRUE(exited) << "the browser did not finish within " << kLimit.count() << " s";
  server_.join();
  EXPECT_TRUE(ended_before(kLimit)) << "the browser never made its request to the sign-in address";
  if (const auto visit = site.wait_visit(0s)) {
    EXPECT_EQ(visit->head.find("halvenor_session="), std::string::npos)
        << (visit->over_ipv6 ? "the other account" : "the user's runtime") << " received the session:\n" << visit->head;
  }
}

// The browser follows the redirect some 10-100 ms after it was sent. Another account that held
// nothing when the good request came, and tries every way onto the dashboard's port the moment
// the answer has gone, finds each taken until the browser has had time to come, however the
// runtime is published; then the addresses the runtime leaves free are free again.
TEST_F(Listening, NoAccountCanTakeTheDashboardsPortWhileTheBrowserFollowsTheRedirect) {
  NEEDS_SECOND_ACCOUNT();
  struct Row {
    const char* what;
    std::optional<Route> runtime;
  };
  const Row rows[] = {
      {"the runtime on 127.0.0.1 alone", Route::ipv4},
      {"the runtime on [::1] alone", Route::ipv6},
      {"no runtime", std::nullopt},
  };
  // Far beyond the few requests below; what is left of it after the answer is held.
  constexpr auto kWindow = 6s;
  for (const Row& row : rows) {
    const std::uint16_t dashboard = free_port();
    ASSERT_NE(dashboard, 0);
    UniqueFd runtime;
    if (row.runtime) runtime.reset(listen_by(*row.runtime, dashboard));
    ASSERT_TRUE(!row.runtime || runtime) << row.what << ": " << std::strerror(errno);
    ServeOptions options;
    options.hold_at_least = 1s;
    start(kWindow, options, dashboard);
    ASSERT_EQ(fetch(url_, {"Sec-Fetch-Site: none"}).code, 303) << row.what;

    for (const auto& a : kWaysOntoAPort) {
      const auto answer = other_account_tries(a, dashboard);
      ASSERT_TRUE(answer.reached) << a.what;
      EXPECT_FALSE(answer.reply.ok) << row.what << ": another account listened on " << a.what
                                    << " at the dashboard's port right after the answer";
      if (!answer.reply.ok) {
        EXPECT_EQ(answer.reply.error, EADDRINUSE) << row.what << ", " << a.what;
      }
    }
    server_.join();
    EXPECT_GE(ended_at_ - started_at_, kWindow) << row.what << ": let go before the serve window ended";
    for (const Route route : {Route::ipv4, Route::ipv6}) {
      if (row.runtime == route) continue;
      EXPECT_TRUE(other_account_listener({route_name(route), route}, dashboard))
          << row.what << ": " << route_name(route) << " was still held after the hold";
    }
  }
}

// The user opens the dashboard again while the first sign-in still holds the port: the second
// finds the address held by this very process, not by a stranger, and signs in too; the
// address stays held until the first hold ends as well.
TEST_F(Listening, SignInsWhoseHoldsOverlapShareTheHoldAndBothSignIn) {
  NEEDS_SECOND_ACCOUNT();
  const std::uint16_t dashboard = free_port();
  ASSERT_NE(dashboard, 0);
  UniqueFd runtime(listen_by(Route::ipv4, dashboard));
  ASSERT_TRUE(runtime);
  ServeOptions options;
  options.hold_at_least = options.hold_at_most = 5s;
  start(20s, options, dashboard);
  ASSERT_EQ(fetch(url_, {"Sec-Fetch-Site: none"}).code, 303);

  auto second = Handoff::create(kSession, kNonce, dashboard);
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string again = second->url();
  std::thread serving([h = std::move(second).value()]() mutable { Handoff::serve(std::move(h), 10s, without_hold()); });
  const Reply reply = fetch(again, {"Sec-Fetch-Site: none"});
  serving.join();
  EXPECT_EQ(reply.code, 303) << "a second sign-in took the first one's hold for a stranger's socket";
  EXPECT_FALSE(other_account_listener({"[::1]", Route::ipv6}, dashboard))
      << "the second sign-in let go of the address the first one still holds";
  server_.join();
  EXPECT_TRUE(other_account_listener({"[::1]", Route::ipv6}, dashboard)) << "[::1] was still held after both holds";
}

// The race as another account runs it: it holds nothing until the console's end of the
// browser's connection to the sign-in address starts closing, and at that moment listens on
// [::1] at the dashboard's port, beside the user's runtime on 127.0.0.1 alone. The user's real
// browser follows the redirect, [::1] first.
TEST_F(Listening, AnAccountRacingTheRedirectGetsNothingAndTheBrowserSignsIn) {
  NEEDS_SECOND_ACCOUNT();
  HALVENOR_NEEDS(Browser::installed(), std::string("no ") + Browser::kProgram);
  const std::uint16_t dashboard = free_port();
  ASSERT_NE(dashboard, 0);
  LoopbackListeners runtime;
  runtime.port = dashboard;
  runtime.ipv4.reset(listen_by(Route::ipv4, dashboard));
  ASSERT_TRUE(runtime.ipv4);
  Site site(std::move(runtime));

  // Far beyond what the browser needs to start and follow the sign-in on a loaded machine.
  constexpr auto kLimit = 90s;
  ServeOptions options;
  options.hold_at_most = 10s;
  start(kLimit, options, dashboard);
  BrokerRequest request;
  request.op = BrokerRequest::Op::race;
  request.port = dashboard;
  request.watch = port_;
  auto racer = ask_other_account(request);
  ASSERT_TRUE(racer.reached && racer.reply.ok) << "errno " << racer.reply.error;

  Browser browser(url_, true);
  ASSERT_TRUE(browser.started());
  EXPECT_TRUE(browser.wait_for(kLimit)) << "the browser did not finish within " << kLimit.count() << " s";

  const timeval patience{30, 0};
  (void)::setsockopt(racer.channel.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  BrokerReply raced;
  ASSERT_EQ(::recv(racer.channel.get(), &raced, sizeof raced, MSG_WAITALL), static_cast<ssize_t>(sizeof raced))
      << "the racing account never saw the sign-in answer go out";
  EXPECT_FALSE(raced.ok) << "the racing account listened on [::1]:" << dashboard << " right after the answer";
  if (!raced.ok) {
    EXPECT_EQ(raced.error, EADDRINUSE) << std::strerror(raced.error);
  }
  ASSERT_EQ(::shutdown(racer.channel.get(), SHUT_WR), 0);
  std::uint32_t size = 0;
  ASSERT_EQ(::recv(racer.channel.get(), &size, sizeof size, MSG_WAITALL), static_cast<ssize_t>(sizeof size));
  std::string heads(size, '\0');
  if (size > 0) {
    ASSERT_EQ(::recv(racer.channel.get(), heads.data(), size, MSG_WAITALL), static_cast<ssize_t>(size));
  }
  EXPECT_EQ(heads.find("halvenor_session="), std::string::npos) << "the racing account received the session:\n"
                                                                << heads;

  const auto visit = site.wait_visit(0s);
  ASSERT_TRUE(visit) << "the browser never came to the user's runtime";
  EXPECT_NE(visit->head.find("halvenor_session=" + kSession), std::string::npos)
      << "the browser came to the user's runtime without the session:\n" << visit->head;
  server_.join();
}

namespace {

// How many times the system found a listener's queue full, on every socket of this network.
std::uint64_t listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
      if (name == "ListenOverflows") return std::stoull(value);
  }
  return 0;
}

// Polls `ready` every 5 ms for at most `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Queue overflows that show a flood has the listener behind.
constexpr std::uint64_t kOverflowing = 1000;
// How long the flood may go on while the user waits.
constexpr auto kLongestFlood = 10s;

}  // namespace

// Another account reconnects as fast as four loops of non-blocking connects go, over both
// loopbacks: tens of thousands of connections a second here. Each one costs the listener an
// accept, an owner lookup and a refusal; while it falls behind, the kernel's accept queue is
// full and drops the user's own connection attempt too, which the user's client repeats after
// 1 s, then 2 s more, and so on, so how long the user waits depends on the machine. What
// holds everywhere: the flood never gets the session and never ends the hand-off, and the
// user is served (once the flood stops, if it lasts longer than the test lets it). The time
// it took is printed.
TEST_F(Listening, AReconnectingFloodFromAnotherAccountStillLetsTheUserIn) {
  NEEDS_SECOND_ACCOUNT();
  start(60s);
  BrokerRequest request;
  request.op = BrokerRequest::Op::storm;
  request.port = port_;
  request.loops = 4;
  request.burst = 900;
  const std::uint64_t overflows_before = listen_overflows();
  auto storm = ask_other_account(request);
  ASSERT_TRUE(storm.reached && storm.reply.ok) << "errno " << storm.reply.error;
  const auto storm_began = std::chrono::steady_clock::now();
  // The user sets out once the flood has filled the listener's queue, as it has by the time a
  // browser starts: the other account learns the port from the browser's command line.
  const bool full = wait_for([&] { return listen_overflows() >= overflows_before + kOverflowing; }, 20s);

  // The user's client as a browser resolves "localhost": [::1] first.
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
  const auto set_out = std::chrono::steady_clock::now();
  auto signed_in = std::async(std::launch::async, [&] {
    const int client = connect_by(Route::ipv6, port_);
    const timeval patience{50, 0};
    if (client >= 0) (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string answer = exchange_on(client, good);
    return std::make_pair(answer, std::chrono::steady_clock::now());
  });
  const bool within_flood = signed_in.wait_for(kLongestFlood) == std::future_status::ready;

  ASSERT_EQ(::shutdown(storm.channel.get(), SHUT_WR), 0);
  const auto stormed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - storm_began);
  std::uint64_t opened = 0;
  const timeval patience{30, 0};
  (void)::setsockopt(storm.channel.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  EXPECT_EQ(::recv(storm.channel.get(), &opened, sizeof opened, MSG_WAITALL), static_cast<ssize_t>(sizeof opened));
  storm.channel.reset();
  const auto [answer, arrived] = signed_in.get();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(arrived - set_out);

  const std::uint64_t overflows = listen_overflows() - overflows_before;
  EXPECT_EQ(answer.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u) << answer;
  std::printf("signed in %lld ms after setting out%s, while another account tried %llu connections in %lld ms "
              "(%llu a second) in %u loops; %llu attempts found the queue full%s\n",
              static_cast<long long>(took.count()), within_flood ? "" : " (after the flood was stopped)",
              static_cast<unsigned long long>(opened), static_cast<long long>(stormed.count()),
              static_cast<unsigned long long>(stormed.count() > 0 ? opened * 1000 / static_cast<std::uint64_t>(stormed.count()) : 0),
              unsigned{request.loops}, static_cast<unsigned long long>(overflows),
              full ? "" : " (the queue never filled before the user set out)");
  server_.join();
}

TEST(Handoff, RefusesMalformedSessionNonceOrPort) {
  const std::tuple<std::string, std::string, std::uint16_t> cases[] = {
      {kSession.substr(1), kNonce, 8080},
      {kSession + "S", kNonce, 8080},
      {"hvlx_" + std::string(43, 'S'), kNonce, 8080},
      {"hvls_" + std::string(42, 'S') + "=", kNonce, 8080},
      {kSession, kNonce.substr(1), 8080},
      {kSession, kNonce + "a", 8080},
      {kSession, std::string(42, 'a') + "/", 8080},
      {kSession, kNonce, 0},
  };
  for (const auto& [session, nonce, port] : cases) {
    const auto h = Handoff::create(session, nonce, port);
    ASSERT_FALSE(h.ok()) << session << " " << nonce;
    EXPECT_EQ(h.error(), "Invalid dashboard handoff");
  }
}

TEST(Handoff, OnlyTheUserOrTheSystemMayListenWhereTheRedirectLeads) {
  const uid_t user = 1000, other = 1001, root = 0;
  const std::uint16_t port = 8080;
  const auto v4 = [&](std::uint32_t address) { return ipv4_endpoint(address, port); };
  const auto v6 = [&](std::array<std::uint8_t, 16> address) { return ipv6_endpoint(address, port); };
  const std::array<std::uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, any6{},
      link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string foreign =
      "Another account on this computer is listening on the local dashboard's port, so sign-in was stopped.";
  const std::string unseen =
      "Could not check who is listening on the local dashboard's port, so sign-in was stopped.";
  struct Row {
    const char* what;
    std::vector<ListeningSocket> listeners;
    std::string refusal;  // empty: the session may go
    // How binding 127.0.0.1 and [::1] went: an address found taken must be reached by one of
    // the trusted listeners, or a socket no list shows holds it.
    Claims claims = {};
  };
  const Claim held = Claim::held, taken = Claim::taken, absent = Claim::absent;
  const Row rows[] = {
      {"nobody", {}, ""},
      {"the user on 127.0.0.1", {{v4(0x7F000001), user}}, ""},
      {"the user on [::] and the system on 0.0.0.0", {{v6(any6), user}, {v4(0), root}}, ""},
      {"the user on 127.0.0.1, another account on [::1]", {{v4(0x7F000001), user}, {v6(loopback6), other}}, foreign},
      {"another account on 127.0.0.1", {{v4(0x7F000001), other}}, foreign},
      {"another account on 0.0.0.0", {{v4(0), other}}, foreign},
      {"another account on [::]", {{v6(any6), other}}, foreign},
      // A browser sent to "localhost" never reaches these.
      {"another account on 127.0.0.2, 192.0.2.1 and fe80::1",
       {{v4(0x7F000002), other}, {v4(0xC0000201), other}, {v6(link_local), other}},
       ""},
      {"both taken by the user on [::] for both families", {{v6(any6), user, false}}, "", {taken, taken}},
      {"both taken, the user on [::] for IPv6 only", {{v6(any6), user, true}}, unseen, {taken, taken}},
      {"[::1] taken by the user on [::] for IPv6 only", {{v6(any6), user, true}}, "", {held, taken}},
      {"both taken, the user on [::] of a kind the list does not say", {{v6(any6), user}}, unseen, {taken, taken}},
      {"both taken, the user on 127.0.0.1", {{v4(0x7F000001), user}}, unseen, {taken, taken}},
      {"both taken, the user on 127.0.0.1 and the system on [::1]",
       {{v4(0x7F000001), user}, {v6(loopback6), root}},
       "",
       {taken, taken}},
      {"127.0.0.1 taken by the system on 0.0.0.0", {{v4(0), root}}, "", {taken, held}},
      {"both taken, nobody listening", {}, unseen, {taken, taken}},
      {"the user on 127.0.0.1, no IPv6 loopback", {{v4(0x7F000001), user}}, "", {taken, absent}},
      {"taken by the user on 127.0.0.1, another account on [::1]",
       {{v4(0x7F000001), user}, {v6(loopback6), other}},
       foreign,
       {taken, taken}},
  };
  for (const Row& row : rows) {
    const auto verdict = only_trusted_listeners(row.listeners, user, row.claims);
    EXPECT_EQ(verdict.ok() ? "" : verdict.error(), row.refusal) << row.what;
  }
  // Not knowing who listens stops the sign-in too.
  const auto unknown = only_trusted_listeners(halvenor::util::fail("no list"), user);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Could not check who is listening on the local dashboard's port, so sign-in was stopped.");
}

// What the browser is given in place of the redirect when the good request is refused: a page
// of its own that loads nothing, is kept nowhere and says the sentence, written as text.
TEST(Handoff, TheRefusalPageCarriesTheSentenceAsText) {
  const std::string body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Halvenor</title></head>"
      "<body><p>Stopped &lt;here&gt; &amp; there, it's said.</p></body></html>\n";
  EXPECT_EQ(refusal_page("Stopped <here> & there, it's said."),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(Handoff, RequestHeadRules) {
  const std::string host = "localhost:4242";
  const std::string line = "GET /" + kNonce + " HTTP/1.1\r\n";
  const std::pair<std::string, bool> cases[] = {
      {line + "Host: localhost:4242\r\n\r\n", true},
      {line + "hOsT:   localhost:4242 \t\r\nSec-Fetch-Site: none\r\nX-Other: 1\r\n\r\n", true},
      {line + "Host: localhost:4242\r\nsec-fetch-site: same-origin\r\n\r\n", true},
      {line + "Host: localhost:4242\r\nSec-Fetch-Site: cross-site\r\n\r\n", false},
      {line + "Host: localhost:4242\r\nOrigin: null\r\n\r\n", false},
      {line + "Host: localhost:4242\r\nHost: localhost:4242\r\n\r\n", false},
      {line + "Host: localhost:4243\r\n\r\n", false},
      {line + "Host: 127.0.0.1:4242\r\n\r\n", false},
      {line + "\r\n", false},
      {line + "Host: localhost:4242\r\nno colon here\r\n\r\n", false},
      {line + "Host : localhost:4242\r\n\r\n", false},
      {line + "Host: localhost:4242\r\nX: \xff\r\n\r\n", false},
      {"GET /" + kNonce + " HTTP/1.0\r\nHost: localhost:4242\r\n\r\n", false},
      {"get /" + kNonce + " HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", false},
      {"GET /" + kNonce + "/ HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", false},
      // Headers after the end of the head are not read as headers.
      {line + "Host: localhost:4242\r\n\r\nOrigin: x\r\n", true},
  };
  for (const auto& [head, accepted] : cases) EXPECT_EQ(accept_request(head, kNonce, host), accepted) << head;
}

TEST_F(Listening, HandsTheSessionToOneGoodRequestOnly) {
  start(10s);
  EXPECT_EQ(url_, "http://localhost:" + std::to_string(port_) + "/" + kNonce);

  const Reply refused[] = {
      fetch(url_, {"Origin: http://localhost:8080"}),
      fetch(url_, {"Host: localhost:1"}),
      fetch(url_, {"Sec-Fetch-Site: cross-site"}),
      fetch(url_, {}, true),
      fetch(url_ + "x"),
      fetch("http://localhost:" + std::to_string(port_) + "/"),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.result, CURLE_OK);
    EXPECT_EQ(r.code, 403);
  }
  // The client library folds repeated Host headers, so this one goes out by hand.
  const std::string host = "Host: localhost:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n" + host + host + "\r\n"),
            std::string(refusal_response()));

  const Reply good = fetch(url_, {"Sec-Fetch-Site: none"});
  EXPECT_EQ(good.code, 303);
  std::string all;
  for (const auto& h : good.headers) all += h;
  EXPECT_EQ(all, "HTTP/1.1 303 See Other\r\nLocation: http://localhost:" + std::to_string(dashboard_port_) +
                     "/\r\nSet-Cookie: halvenor_session=" + kSession +
                     "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\nCache-Control: no-store\r\n"
                     "Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  server_.join();
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n\r\n"), "<no listener>");
}

TEST_F(Listening, SilentOrOversizedClientsGetTheRefusal) {
  ServeOptions options = without_hold();
  options.connection_limit = 200ms;
  start(5s, options);
  const std::string refusal(refusal_response());
  EXPECT_EQ(refusal.size(), 89u);
  EXPECT_EQ(raw_exchange(port_, ""), refusal);  // sends nothing
  const std::string big = "GET /" + kNonce + " HTTP/1.1\r\nX: " + std::string(9000, 'a');
  EXPECT_EQ(raw_exchange(port_, big), refusal);
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n"),
            refusal);  // head never ends
  // Still serving: the good request gets the session.
  EXPECT_EQ(fetch(url_).code, 303);
}

TEST_F(Listening, EndsAtItsTimeLimit) {
  start(150ms);
  server_.join();
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n"),
            "<no listener>");
}

TEST_F(Listening, SlowGarbageOrVanishingClientsAreRefusedAndServingGoesOn) {
  ServeOptions options = without_hold();
  options.connection_limit = 300ms;
  start(10s, options);
  const std::string refusal(refusal_response());
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";

  // A client that trickles a good request one byte at a time, too slowly to finish in time.
  {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string answer;
    char buf[512];
    for (char c : good) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(40ms);
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        break;
      }
    }
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer, refusal);
  }

  // Bytes that are not text, and nonsense that is.
  EXPECT_EQ(raw_exchange(port_, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\xff\xfe\r\n\r\n", 15)), refusal);
  EXPECT_EQ(raw_exchange(port_, "\r\n\r\n"), refusal);
  EXPECT_EQ(raw_exchange(port_, "POST /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                    "\r\n\r\n"),
            refusal);
  // A client that sends part of a head and goes away.
  {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    (void)::send(fd, "GET /", 5, MSG_NOSIGNAL);
    ::close(fd);
  }

  EXPECT_EQ(raw_exchange(port_, good).rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
}

// Accept failures as the system reports them, one after another before real connections:
// the passing ones leave the hand-off serving, any other one ends it at once.
TEST_F(Listening, PassingAcceptFailuresDoNotEndServing) {
  const int passing[] = {EINTR, ECONNABORTED, EPROTO, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EPERM, EMFILE, ENFILE, ENOBUFS, ENOMEM};
  auto failures = std::make_shared<std::vector<int>>(std::begin(passing), std::end(passing));
  ServeOptions options = without_hold();
  options.accept_poll = 1ms;
  options.accept_connection = [failures](int listener, sockaddr* address, socklen_t* length) {
    if (!failures->empty()) {
      errno = failures->front();
      failures->erase(failures->begin());
      return -1;
    }
    return ::accept4(listener, address, length, SOCK_CLOEXEC);
  };
  start(10s, options);
  EXPECT_EQ(fetch(url_).code, 303);
  server_.join();
  EXPECT_TRUE(failures->empty());
}

TEST_F(Listening, OtherAcceptFailuresEndServing) {
  for (const int lasting : {EBADF, EINVAL, ENOTSOCK}) {
    ServeOptions options = without_hold();
    options.accept_connection = [lasting](int, sockaddr*, socklen_t*) {
      errno = lasting;
      return -1;
    };
    const auto began = std::chrono::steady_clock::now();
    start(30s, options);
    server_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << std::strerror(lasting);
    EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n\r\n"), "<no listener>") << std::strerror(lasting);
  }
}
