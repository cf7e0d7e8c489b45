// The gate between page and console: allow-list (command, window, local content), parsing,
// routing to the handler or to the plugin that owns a command.
#include <gtest/gtest.h>

#include "shell/dispatch.hpp"
#include "shell/testing/fake_app.hpp"

using halvenor::shell::testing::FakeApp;
using nlohmann::json;
namespace shell = halvenor::shell;

namespace {

// Each entry ties a command to window main and to local content. A command left out, such as
// menu_bar_health, is refused by name.
shell::AllowList allow_list() {
  std::vector<shell::CommandPermission> list;
  for (const char* c : {"fit_window", "sensor_request", "plugin:notification|notify"}) list.push_back({c, "main", true});
  return shell::AllowList(list);
}

// handled lists what got through to the handler or the plugin; reply stays empty if nobody
// answered, so a test can tell a refusal from silence.
struct Outcome {
  std::vector<std::string> handled;
  std::optional<shell::Reply> reply;
};

// Runs one page call through a fresh app. The handlers and the responder write into the local out
// by reference, so the answer has to arrive before this function returns, as it does when a
// handler resolves within its own body.
Outcome call(const std::string& uri, const std::string& window, const std::string& body, std::size_t frames = 0,
             bool subframe_loaded = false) {
  auto [fake, app] = FakeApp::create();
  Outcome out;
  shell::Handlers handlers;
  handlers.command = [&](const shell::App&, shell::Invoke inv) {
    // Returning false disowns the command and leaves the responder untouched; true is returned
    // only after it has been resolved.
    if (inv.command != "fit_window" && inv.command != "sensor_request") return false;
    // The arguments are kept as compact JSON text, so a test can compare command and arguments as
    // one string.
    out.handled.push_back(inv.command + " " + inv.args.dump());
    inv.responder.resolve(json{{"echo", inv.command}});
    return true;
  };
  handlers.plugins.push_back(shell::Plugin{"notification", nullptr,
                                           [&](const shell::App&, shell::Invoke inv) {
                                             // The name is recorded as it arrives, which lets a
                                             // test see that the plugin: prefix is still on it.
                                             out.handled.push_back(inv.command);
                                             inv.responder.resolve(true);
                                             return true;
                                           },
                                           nullptr});
  // The caller's address, frame count and loaded flag go in apart from the window name, and the
  // gate can refuse on each of them.
  shell::dispatch_page_call(app, handlers, allow_list(), shell::Caller{uri, frames, subframe_loaded}, window, body,
                            shell::Responder([&](shell::Reply r) { out.reply = std::move(r); }));
  return out;
}

}  // namespace

TEST(Gate, AllowedCallsReachTheirHandler) {
  auto a = call("halvenor://localhost/index.html", "main", R"({"cmd":"fit_window","args":{"height":300}})");
  ASSERT_TRUE(a.reply && a.reply->ok);
  EXPECT_EQ(a.handled, std::vector<std::string>{"fit_window {\"height\":300}"});

  // A call without args reaches the handler with an empty object, so handlers need no case for a
  // missing one.
  auto no_args = call("halvenor://localhost/index.html", "main", R"({"cmd":"sensor_request"})");
  EXPECT_EQ(no_args.handled, std::vector<std::string>{"sensor_request {}"});

  auto plugin = call("halvenor://localhost/", "main", R"({"cmd":"plugin:notification|notify","args":{}})");
  ASSERT_TRUE(plugin.reply && plugin.reply->ok);
  EXPECT_EQ(plugin.handled, std::vector<std::string>{"plugin:notification|notify"});
}

TEST(Gate, RefusedCallsNeverReachTheConsole) {
  // Arguments nested far deeper than any page sends: refused before anything copies them.
  const std::string deep = R"({"cmd":"sensor_request","args":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}";
  // Each row has one fault, and the expected text shows which check caught it. mainx and
  // localhost.evil begin like the permitted names, so a prefix comparison would let them through.
  // deep is declared before the table because the last row keeps only a pointer into it.
  struct Case { const char* uri; const char* window; const char* body; const char* error; } cases[] = {
      {"halvenor://localhost/index.html", "main", R"({"cmd":"plugin:window|close"})",
       "Command plugin:window|close is not allowed."},
      {"halvenor://localhost/index.html", "main", R"({"cmd":"menu_bar_health"})", "Command menu_bar_health is not allowed."},
      {"halvenor://localhost/index.html", "other", R"({"cmd":"fit_window","args":{}})",
       "Command fit_window is not allowed in window other."},
      {"halvenor://localhost/index.html", "mainx", R"({"cmd":"fit_window","args":{}})",
       "Command fit_window is not allowed in window mainx."},
      {"https://evil.example/", "main", R"({"cmd":"fit_window","args":{}})",
       "Command fit_window is not allowed from remote content."},
      {"halvenor://localhost.evil/", "main", R"({"cmd":"fit_window","args":{}})",
       "Command fit_window is not allowed from remote content."},
      {"halvenor://localhost/index.html", "main", R"({"args":{}})", "The command call is malformed."},
      {"halvenor://localhost/index.html", "main", R"(not json)", "The command call is malformed."},
      {"halvenor://localhost/index.html", "main", R"({"cmd":7})", "The command call is malformed."},
      {"halvenor://localhost/index.html", "main", deep.c_str(), "The command call is malformed."},
  };
  for (const auto& c : cases) {
    auto out = call(c.uri, c.window, c.body);
    // Both halves matter: no handler ran, and the page still got an answer instead of waiting for
    // one.
    EXPECT_TRUE(out.handled.empty()) << c.body;
    ASSERT_TRUE(out.reply) << c.body;
    EXPECT_FALSE(out.reply->ok);
    EXPECT_EQ(out.reply->error, c.error);
  }
}

TEST(Gate, ABodyWithARawNulIsMalformed) {
  using namespace std::string_literals;
  // The s suffix makes std::string values, which can hold the NUL. The text before it is a
  // complete, valid call in both cases, so a parser that stopped at the NUL would run fit_window.
  for (const std::string& body : {R"({"cmd":"fit_window","args":{"height":300}})"s + '\0' + "garbage",
                                  R"({"cmd":"fit_window"})"s + '\0'}) {
    auto out = call("halvenor://localhost/index.html", "main", body);
    EXPECT_TRUE(out.handled.empty());
    ASSERT_TRUE(out.reply);
    EXPECT_FALSE(out.reply->ok);
    EXPECT_EQ(out.reply->error, "The command call is malformed.");
  }
}

TEST(Gate, NothingPassesWhileThePageHoldsAFrame) {
  // Frames counted by the page at the call, or a frame document the engine loaded earlier
  // (the page may have hidden or removed that frame since).
  const std::pair<std::size_t, bool> framed[] = {{1, false}, {3, false}, {0, true}, {2, true}};
  for (const auto& [frames, loaded] : framed) {
    // Command, window and address are all permitted here, so the frame is the sole ground for
    // refusal. The pair {0, true} shows that the loaded flag refuses even when the count is zero.
    auto out = call("halvenor://localhost/index.html", "main", R"({"cmd":"sensor_request","args":{}})", frames, loaded);
    EXPECT_TRUE(out.handled.empty()) << frames << " " << loaded;
    ASSERT_TRUE(out.reply);
    EXPECT_FALSE(out.reply->ok);
    EXPECT_EQ(out.reply->error, "Command sensor_request is not allowed while the page holds a frame.");
  }
  // Commands owned by a plugin meet the same frame check before they are routed.
  auto plugin = call("halvenor://localhost/index.html", "main", R"({"cmd":"plugin:notification|notify"})", 0, true);
  EXPECT_TRUE(plugin.handled.empty());
}

// A pattern has to cover the whole text, and case counts. The star may match nothing, while ?
// takes exactly one character: in man it uses up the n and leaves nothing for the last letter of
// ma?n.
TEST(Gate, GlobPatterns) {
  EXPECT_TRUE(shell::glob_match("main", "main"));
  EXPECT_FALSE(shell::glob_match("main", "Main"));
  EXPECT_FALSE(shell::glob_match("main", "main "));
  EXPECT_TRUE(shell::glob_match("m*", "main"));
  EXPECT_TRUE(shell::glob_match("*", ""));
  EXPECT_TRUE(shell::glob_match("ma?n", "main"));
  EXPECT_FALSE(shell::glob_match("ma?n", "man"));
}

TEST(Gate, ReplyEncodingForThePageLibrary) {
  // Comparing exact text works because nlohmann's default object keeps its keys sorted: b, a goes
  // in and a, b comes out. A success carries no error key, and a failure no value key.
  EXPECT_EQ(shell::encode_reply({true, json{{"b", 1}, {"a", 2}}, ""}), R"({"ok":true,"value":{"a":2,"b":1}})");
  EXPECT_EQ(shell::encode_reply({false, nullptr, "Unknown application window."}),
            R"({"error":"Unknown application window.","ok":false})");
  // Invalid UTF-8 from a sensor is replaced, not thrown.
  EXPECT_EQ(shell::encode_reply({true, json(std::string("a\xff")), ""}), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

TEST(Gate, ADroppedResponderRejectsOnce) {
  std::vector<shell::Reply> replies;
  {
    // The copy shares the one answer: both go out of scope unanswered, and the callback gets a
    // single rejection, not two. It comes from destruction, so the count is read after the block.
    shell::Responder r([&](shell::Reply reply) { replies.push_back(reply); });
    auto copy = r;
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, shell::kNoAnswer);
  replies.clear();
  {
    shell::Responder r([&](shell::Reply reply) { replies.push_back(reply); });
    // The first answer wins: the late reject is ignored, and destruction adds nothing after it.
    r.resolve(1);
    r.reject("late");
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok);
}
