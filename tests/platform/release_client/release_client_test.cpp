// Requests to a release server stand-in on 127.0.0.1 with a certificate authority made for the
// test: bodies, statuses, limits, time limits, certificates and the proxy the sensor names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/update_state/update_state.hpp"
#include "platform/release_client/release_client.hpp"
#include "temp_tree.hpp"
#include "test_servers.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using halvenor::test::ConnectProxy;
using halvenor::test::HttpsServer;
using halvenor::test::Reply;
using halvenor::test::TestCa;
using halvenor::test::TempTree;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fetches from a local HTTPS server whose replies are scripted per path, and checks the body or
// the exact error sentence. The fixture trusts a throwaway authority and points the data home at a
// temporary tree, where install_sensor can place a shell script that answers the proxy lookup.
// Tests change options_ before a fetch, and what the server, the proxy and the script recorded
// then shows which way the request went.
class ReleaseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings of the machine, or those set by an earlier test in the same process, would
    // otherwise redirect the requests.
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    options_.ca_file = ca_.write(tree_ / "ca.pem");
    options_.proxy.data_home = [root = tree_.root()] { return halvenor::util::Result<fs::path>(root); };
  }

  halvenor::util::Result<std::string> fetch_path(const std::string& path, std::uint64_t limit = manifest_limit,
                                                 std::chrono::nanoseconds time = 10s) {
    return fetch(server_.origin() + path, limit, time, options_);
  }

  // A sensor stand-in in the data home that records its request line and prints `reply`.
  void install_sensor(const std::string& reply, const std::string& before = "") {
    // The script reads one line from its input and records it before running `before`, so a delay
    // there still leaves a record. The reply stands inside single quotes in the shell text and so
    // must not contain one. Mode 0700 makes the file executable.
    halvenor::test::put_file(tree_ / "halvenor/bin/halvenor",
                             "#!/bin/sh\nread line\nprintf '%s\\n' \"$line\" >> '" + sensor_record().string() +
                                 "'\n" + before + "printf '%s\\n' '" + reply + "'\n",
                             0700);
  }
  // Exists only once the script has run, so its absence shows that the sensor was not asked.
  fs::path sensor_record() const { return tree_ / "sensor-requests"; }

  TempTree tree_;
  // Must stay above server_, whose initializer asks it for a certificate. Members are built in the
  // order they are declared.
  TestCa ca_;
  HttpsServer server_{ca_.issue()};
  ClientOptions options_;
};

TEST_F(ReleaseClient, BodiesComeBackWhole) {
  std::string large(300'000, 'x');
  // Every seventh byte gets a letter (a, h, o and so on), a pattern that repeats after 182 bytes.
  // The server writes at most 16,384 bytes at a time, which is no multiple of 182, so a lost piece
  // or two swapped ones would change the text.
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  server_.route("/halvenor/rollout-v2.json", Reply{200, R"({"version":"1"})"});
  server_.route("/empty", Reply{200, ""});
  // The final false leaves out Content-Length, so here and for "/large" the closing connection
  // marks the end of the body.
  server_.route("/no-content", Reply{204, "", false});
  server_.route("/large", Reply{200, large, false});

  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& c : {Case{"/halvenor/rollout-v2.json", R"({"version":"1"})"}, Case{"/empty", ""},
                        Case{"/no-content", ""}, Case{"/large", large}}) {
    auto body = fetch_path(c.path);
    ASSERT_TRUE(body) << c.path << ": " << body.error();
    EXPECT_EQ(*body, c.body) << c.path;
  }
  // Nothing of the console's own goes with the request.
  for (const std::string& head : server_.requests()) {
    EXPECT_EQ(head.find("Cookie"), std::string::npos);
    EXPECT_EQ(head.find("Authorization"), std::string::npos);
    EXPECT_EQ(head.find("User-Agent"), std::string::npos);
  }
}

TEST_F(ReleaseClient, StatusesOutsideSuccessEachHaveTheirSentence) {
  struct Case {
    int status;
    std::string_view message;
  };
  // Redirects count as an invalid response, while client and server errors count as unreachable.
  for (const Case& c : {Case{301, invalid_response_message}, Case{302, invalid_response_message},
                        Case{404, unreachable_message}, Case{400, unreachable_message},
                        Case{503, unreachable_message}, Case{599, unreachable_message}}) {
    Reply reply{c.status, "moved or failed"};
    reply.headers = {"Location: " + server_.origin() + "/elsewhere"};
    server_.route("/doc", reply);
    auto body = fetch_path("/doc");
    ASSERT_FALSE(body) << c.status;
    EXPECT_EQ(body.error(), c.message) << c.status;
  }
  // The redirect target was never asked for.
  for (const std::string& path : server_.paths()) EXPECT_EQ(path, "/doc");
}

TEST_F(ReleaseClient, SizeLimitHoldsAtTheHeadAndWhileStreaming) {
  constexpr std::uint64_t limit = 100'000;
  struct Case {
    const char* name;
    std::size_t size;
    bool declared;
    std::optional<std::uint64_t> declared_length;
    bool accepted;
  };
  // A body of exactly 100,000 bytes passes and one of 100,001 fails. The streamed cases send no
  // length, so the client can only find the excess by counting what arrives.
  const Case cases[] = {
      {"declared, at the limit", limit, true, std::nullopt, true},
      {"streamed, at the limit", limit, false, std::nullopt, true},
      {"declared, one over", limit + 1, true, std::nullopt, false},
      {"streamed, one over", limit + 1, false, std::nullopt, false},
      // Refused from the head alone: the body never has to come.
      {"declared over, nothing sent", 0, true, limit + 1, false},
  };
  for (const Case& c : cases) {
    Reply reply{200, std::string(c.size, 'm'), c.declared, c.declared_length};
    if (c.declared_length) {
      reply.silent = false;
      // A split at 0 sends the head and then holds the server at the gate before any body byte.
      // The client has to refuse on the declared 100,001 alone.
      reply.split = 0;
      reply.gate = std::make_shared<halvenor::test::Gate>();
    }
    server_.route("/doc", reply);
    const auto started = std::chrono::steady_clock::now();
    auto body = fetch_path("/doc", limit);
    // Well under the 10 s that fetch_path allows, so a client that waited for the missing body
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      EXPECT_EQ(body->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error(), too_large_message) << c.name;
    }
    // Lets the server thread go on. The server's stored copy of the reply shares this gate through
    // the shared_ptr.
    if (reply.gate) reply.gate->open();
  }
}

TEST_F(ReleaseClient, PlainHttpIsRefusedWithoutConnecting) {
  auto body = fetch("http://127.0.0.1:" + std::to_string(server_.port()) + "/halvenor/rollout-v2.json",
                    manifest_limit, 10s, options_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), unreachable_message);
  // The server counts a connection when it accepts it, before TLS, so zero means that not even a
  // socket was opened.
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(ReleaseClient, CertificatesAreChecked) {
  TestCa stranger;
  HttpsServer untrusted(stranger.issue());
  HttpsServer wrong_host(ca_.issue("127.0.0.2"));
  for (HttpsServer* other : {&untrusted, &wrong_host}) {
    other->route("/doc", Reply{200, "secret"});
    auto body = fetch(other->origin() + "/doc", manifest_limit, 10s, options_);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), unreachable_message);
    // A path is recorded only after the handshake, so an empty list shows that the request never
    // reached the wrong server.
    EXPECT_TRUE(other->paths().empty());
  }
  // Without the test authority the system's store is used, which does not know it either.
  options_.ca_file.reset();
  server_.route("/doc", Reply{200, "secret"});
  auto body = fetch_path("/doc");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), unreachable_message);
}

TEST_F(ReleaseClient, TimeLimitsEndStalledRequests) {
  auto gate = std::make_shared<halvenor::test::Gate>();
  Reply silent;
  silent.silent = true;
  Reply stalled_body{200, std::string(1000, 'b')};
  // Half of the declared 1,000 bytes arrive, then the server waits at the gate.
  stalled_body.split = 500;
  stalled_body.gate = gate;
  server_.route("/silent", silent);
  server_.route("/stalled", stalled_body);
  // Accepts the connection but never answers the TLS hello, so the connect limit has to cover the
  // handshake as well.
  HttpsServer no_handshake(ca_.issue(), false);

  struct Case {
    const char* name;
    std::string url;
    std::chrono::nanoseconds connect;
    std::chrono::nanoseconds whole;
  };
  // Each case makes one limit short and the other at least 10 s, so an end within 5 s can only
  // come from the short one.
  const Case cases[] = {
      {"no head", server_.origin() + "/silent", 10s, 400ms},
      {"body stops", server_.origin() + "/stalled", 10s, 400ms},
      {"no TLS handshake", no_handshake.origin() + "/doc", 300ms, 20s},
  };
  for (const Case& c : cases) {
    options_.connect_limit = c.connect;
    const auto started = std::chrono::steady_clock::now();
    auto body = fetch(c.url, manifest_limit, c.whole, options_);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error(), unreachable_message) << c.name;
    // The shortest limit is 300 ms. An end before 250 ms would mean the request failed for another
    // reason than running out of time.
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
  gate->open();
}

TEST_F(ReleaseClient, TheSensorsProxyCarriesTheRequest) {
  ConnectProxy proxy;
  // The upper-case scheme checks that the proxy address is accepted whatever its case.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(proxy.port());
  install_sensor(R"({"ok":true,"data":{"proxy":")" + upper + R"("}})");
  server_.route("/halvenor/rollout-v2.json", Reply{200, "through the proxy"});
  // The sensor's choice holds even for hosts the environment exempts.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  const std::string url = server_.origin() + "/halvenor/rollout-v2.json";
  auto body = fetch(url, manifest_limit, 10s, options_);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "through the proxy");
  // The body alone would not prove the route, since a direct request gets the same one.
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0],
            "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1");
  // Parsing the whole record as one JSON value also shows that the sensor was asked just once, as
  // a second line would make it fail.
  const nlohmann::json asked = nlohmann::json::parse(halvenor::test::file_text(sensor_record()));
  EXPECT_EQ(asked, (nlohmann::json{{"action", "proxy.route"}, {"params", {{"url", url}}}}));
}

TEST_F(ReleaseClient, WithoutAUsableSensorProxyTheEnvironmentDecides) {
  ConnectProxy proxy;
  server_.route("/doc", Reply{200, "via environment"});
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  struct Case {
    const char* name;
    std::optional<std::string> sensor_reply;
  };
  // None of these answers gives a usable HTTP proxy, and each must fall back to HTTPS_PROXY
  // without failing the request.
  const Case cases[] = {
      {"socks proxy", R"({"ok":true,"data":{"proxy":"socks5://127.0.0.1:1"}})"},
      {"empty text", R"({"ok":true,"data":{"proxy":""}})"},
      {"not a URL", R"({"ok":true,"data":{"proxy":"127.0.0.1 1080"}})"},
      {"a number", R"({"ok":true,"data":{"proxy":8080}})"},
      {"no member", R"({"ok":true,"data":{}})"},
      {"data not an object", R"({"ok":true,"data":["http://127.0.0.1:1"]})"},
      {"sensor failure", R"({"ok":false,"error":"No route."})"},
      {"not JSON", "proxy please"},
      {"no sensor", std::nullopt},
  };
  std::size_t expected_lines = 0;
  for (const Case& c : cases) {
    // Clears the script of the case before, so that "no sensor" really has none.
    fs::remove(tree_ / "halvenor/bin/halvenor");
    if (c.sensor_reply) install_sensor(*c.sensor_reply);
    auto body = fetch_path("/doc");
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    EXPECT_EQ(*body, "via environment") << c.name;
    // The body is the same with or without a proxy, so the count is what proves the route: one
    // more CONNECT line per case.
    EXPECT_EQ(proxy.request_lines().size(), ++expected_lines) << c.name;
  }

  // Without a data home the sensor is not even asked.
  fs::remove(sensor_record());
  // The script is in place and would leave a record if run, so only the failing data home keeps it
  // from being asked.
  install_sensor(R"({"ok":true,"data":{}})");
  options_.proxy.data_home = [] { return halvenor::util::Result<fs::path>(halvenor::util::fail("No home.")); };
  auto body = fetch_path("/doc");
  ASSERT_TRUE(body) << body.error();
  EXPECT_FALSE(fs::exists(sensor_record()));
}

TEST_F(ReleaseClient, AnAbandonedRequestEndsAtOnce) {
  Reply silent;
  silent.silent = true;
  server_.route("/silent", silent);

  struct Case {
    const char* name;
    const char* sensor_delay;
  };
  // With no delay the sensor answers at once without a proxy, and the wait is for the silent
  // server. With "sleep 20" the request is still in the lookup when it is given up.
  for (const Case& c : {Case{"waiting for the head", ""}, Case{"waiting for the proxy lookup", "sleep 20\n"}}) {
    install_sensor(R"({"ok":true,"data":{}})", c.sensor_delay);
    const auto started = std::chrono::steady_clock::now();
    // Turns true 300 ms after the start. `started` is copied because the function stays in
    // options_ after the pass ends.
    options_.abandon = [started] { return std::chrono::steady_clock::now() - started > 300ms; };
    auto body = fetch(server_.origin() + "/silent", manifest_limit, 30s, options_);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error(), abandoned_message) << c.name;
    // Far below both the 20 s sleep and the 30 s limit, so only the abandon check can have ended
    // the wait.
    EXPECT_LT(took, 3s) << c.name;
  }
}

}  // namespace
