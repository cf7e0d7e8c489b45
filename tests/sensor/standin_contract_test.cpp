// What other tests and `make run` rely on in the stand-in sensor: its long-lived usage
// mode, its request record, and a simulated device whose answers follow what was done.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "halvenor/build_identity.hpp"
#include "sensor/bridge.hpp"
#include "standin_rig.hpp"
#include "util/child_process.hpp"
#include "util/child_wait.hpp"

namespace {

using namespace halvenor;
using namespace std::chrono_literals;
using nlohmann::json;
using standin_rig::kStandIn;

class StandIn : public standin_rig::StandInTest {
 protected:
  // For requests that must succeed. A failure is recorded without ending the test, and a null
  // value is returned. Tests that expect a refusal call bridge_pending themselves.
  json ask(const json& request) {
    auto r = sensor::bridge_pending(kStandIn.string(), request);
    EXPECT_TRUE(r.ok()) << request.dump() << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : json();
  }
};

// Reads one line from a non-blocking pipe within a second.
std::optional<std::string> read_line(int fd, std::string& pending) {
  // The caller keeps pending between calls, because one read can deliver more than one line: from
  // "a\nb" this returns "a" and leaves "b" for the next call.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    // Checked after the search of pending, so a complete line already received is returned even
    // when the second is over.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Waits at most 50 ms at a time, so the deadline is looked at again soon even if nothing
    // arrives.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file: no newline can follow, so an unfinished line in pending counts as no reply. A
    // negative result, such as a non-blocking read with nothing to fetch, goes round again until
    // the deadline.
    if (n == 0) return std::nullopt;
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(StandIn, UsageModeAnswersLineByLineUntilToldToStop) {
  scenario({{"actions", {{"alerts.list", {{"error", "Stop here."}, {"exit", 4}}}}}});
  util::ChildCommand command{kStandIn.string(), {"desktop-usage"}, util::ChildStream::pipe,
                             util::ChildStream::pipe, util::ChildStream::null};
  auto child = util::spawn_child(command);
  ASSERT_TRUE(child.ok());
  const std::string lines[] = {R"({"action":"usage.summary","params":{"days":30}})" "\n",
                               R"({"action":"usage.summary","params":{"days":1}})" "\n"};
  std::string pending;
  for (const std::string& line : lines) {
    ASSERT_EQ(::write(child->input().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto reply = read_line(child->output().get(), pending);
    ASSERT_TRUE(reply.has_value()) << "one reply line per request, flushed";
    json r = json::parse(*reply);
    ASSERT_EQ(r["ok"], true);
    const int days = json::parse(line)["params"]["days"];
    EXPECT_EQ(r["data"]["days"], days);
    // The series is not simply one entry per day: 30 days give 30 entries, but 1 day gives 25.
    EXPECT_EQ(r["data"]["series"].size(), days == 1 ? 25u : 30u);
    EXPECT_TRUE(r["data"]["summary"].is_object());
  }
  // The record holds the exact bytes of both requests in order, newlines included.
  EXPECT_EQ(recorded(), lines[0] + lines[1]);

  const std::string stop = R"({"action":"alerts.list"})" "\n";
  ASSERT_EQ(::write(child->input().get(), stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  EXPECT_EQ(read_line(child->output().get(), pending), R"({"error":"Stop here.","ok":false})");
  // It ends on its own after that reply; the minute is only there so that a stand-in that
  // goes on fails the test rather than hanging it.
  const util::UniqueFd ended = util::exit_descriptor(child->pid());
  // The descriptor becomes readable when the child exits but does not reap it. The wait status is
  // therefore still there for try_wait, which has to come afterwards.
  ASSERT_TRUE(ended.valid());
  pollfd exit_event{ended.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&exit_event, 1, 60'000), 1) << "the stand-in did not end after its scenario's exit";
  ASSERT_TRUE(child->try_wait()->has_value());
  ASSERT_TRUE(child->reaped());
  // The raw wait status packs the exit code with other bits; WEXITSTATUS takes out the 4 set in
  // the scenario.
  EXPECT_EQ(WEXITSTATUS(child->wait_status()), 4);
}

// The order matters: connecting enrols the device but leaves its hooks out of date, the setup
// brings them up to date, and only then is one agent opted out.
TEST_F(StandIn, DeviceFollowsWhatWasDone) {
  json status = ask({{"action", "status"}});
  EXPECT_EQ(status["enrolled"], false);

  json connected = ask({{"action", "free.connect"}});
  EXPECT_EQ(connected["enrolled"], true);
  EXPECT_EQ(connected["connection_mode"], "free");
  EXPECT_EQ(connected["hooks"]["codex"]["current"], false) << "hooks wait for setup";

  json setup = ask({{"action", "desktop.update.setup"}});
  EXPECT_FALSE(setup["steps"].empty());
  EXPECT_EQ(setup["hooks"]["codex"]["current"], true);
  EXPECT_EQ(setup["telemetry"]["claude_current"], true);

  ask({{"action", "guardrails.configure"}, {"params", {{"agent", "codex"}, {"enabled", false}}}});
  status = ask({{"action", "status"}});
  EXPECT_EQ(status["hooks"]["codex"]["opted_out"], true);
  // Setup and opting out must not enrol the device again, so it keeps the identifier it got when
  // it connected.
  EXPECT_EQ(status["sensor_id"], connected["sensor_id"]);

  json saved = ask({{"action", "proxy.save"},
                    {"params", {{"mode", "manual"}, {"url", "http://proxy.test:8080"}, {"bypass", {"a.test"}},
                                {"username", "me"}, {"password", "pw"}}}});
  EXPECT_EQ(saved["password_saved"], true);
  // Asked again in a new request, to show that the proxy was stored and not merely echoed in the
  // reply.
  EXPECT_EQ(ask({{"action", "status"}})["network_proxy"]["url"], "http://proxy.test:8080");

  auto unknown = sensor::bridge_pending(kStandIn.string(), {{"action", "no.such"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "The sensor does not know the action \"no.such\".");
}

TEST_F(StandIn, OrganizationAlertsAreReceivedAndAcknowledged) {
  const json link = {{"link", "https://acme.example.test/enroll?token=t"}};
  json preview = ask({{"action", "enrollment.preview"}, {"params", link}});
  ASSERT_EQ(preview["tenant"]["id"].get<std::string>().size(), 36u);
  // Connecting takes the previewed link together with the tenant id from that preview, so the
  // preview has to come first.
  json params = link;
  params["tenant_id"] = preview["tenant"]["id"];
  EXPECT_EQ(ask({{"action", "enrollment.connect"}, {"params", params}})["tenant_name"], "Acme");

  json inbox = ask({{"action", "alerts.list"}});
  ASSERT_EQ(inbox["supported"], true);
  ASSERT_EQ(inbox["items"].size(), 1u);
  const json id = inbox["items"][0]["id"];
  // The acknowledgement names both the alert and the scope of the list it came from.
  ask({{"action", "alerts.acknowledge"}, {"params", {{"id", id}, {"scope", inbox["scope"]}}}});
  json after = ask({{"action", "alerts.list"}});
  EXPECT_TRUE(after["items"][0]["acknowledged_at"].is_string());
  EXPECT_TRUE(after["items"][0]["received_at"].is_string());
}

// The pretend local runtime walks the page's set-up: Docker started, runtime made, device
// connected to the local dashboard, then the sign-in of the runtime it made.
TEST_F(StandIn, LocalRuntimeIsSetUpStepByStep) {
  json check = ask({{"action", "local-runtime.check"}});
  // Compares the whole object, so an added or missing key fails too. The default device has Docker
  // installed but stopped, hence "start" and not "install".
  EXPECT_EQ(check, json({{"docker_ready", false}, {"docker_action", "start"}, {"existing", false},
                         {"managed", false}, {"connected", false},
                         {"message", "Docker with Compose is not available on this computer."}}));
  // Out of order on purpose: nothing can be prepared before Docker runs, and the refusal must
  // leave the device ready for the proper sequence below.
  auto early = sensor::bridge_pending(kStandIn.string(), {{"action", "local-runtime.prepare"}});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "Docker is not running. Start Docker and try again.");

  EXPECT_EQ(ask({{"action", "local-runtime.docker-setup"}})["docker_ready"], true);
  ask({{"action", "local-runtime.prepare"}});
  ask({{"action", "local-runtime.start"}});
  json connected = ask({{"action", "local-runtime.connect"}, {"params", {{"password", ""}}}});
  EXPECT_EQ(connected["server_url"], std::string(build::local_dashboard));
  const json setup = ask({{"action", "desktop.update.setup"}});
  // Without this an empty list would pass the loop below unchecked.
  ASSERT_FALSE(setup["steps"].empty());
  for (const json& step : setup["steps"]) EXPECT_EQ(step["ok"], true) << step;
  check = ask({{"action", "local-runtime.check"}});
  EXPECT_EQ(check["connected"], true);
  EXPECT_EQ(check["managed"], true);
  EXPECT_EQ(ask({{"action", "local-runtime.credentials"}}),
            json({{"email", std::string(build::local_admin)}, {"password", "hv-local-4821"}}));
}

TEST_F(StandIn, ExistingLocalRuntimeTakesItsAdministratorPassword) {
  // The blanks around the password are deliberate: "pw" is refused and " pw " accepted, which
  // shows that it is compared without trimming.
  scenario({{"device", {{"local_runtime", {{"docker", "ready"}, {"runtime", "existing"}, {"password", " pw "}}}}}});
  json check = ask({{"action", "local-runtime.check"}});
  EXPECT_EQ(check["existing"], true);
  EXPECT_EQ(check["managed"], false);
  for (const char* wrong : {"", "pw"}) {
    auto refused = sensor::bridge_pending(kStandIn.string(), {{"action", "local-runtime.connect"}, {"params", {{"password", wrong}}}});
    ASSERT_FALSE(refused.ok()) << wrong;
    EXPECT_EQ(refused.error(), "The local administrator password was not accepted.");
  }
  ask({{"action", "local-runtime.connect"}, {"params", {{"password", " pw "}}}});
  EXPECT_EQ(ask({{"action", "local-runtime.check"}})["connected"], true);
  EXPECT_FALSE(sensor::bridge_pending(kStandIn.string(), {{"action", "local-runtime.credentials"}}).ok());
}

TEST_F(StandIn, LocalRuntimeFailuresAreSteered) {
  // Each key steers one failure: "docker" and "message" shape the check, "fail" maps an action to
  // its error text, and "setup_fails" spoils a step of the setup. The device starts enrolled, so
  // no connection has to be made first.
  scenario({{"device",
             {{"local_runtime",
               {{"docker", "unavailable"}, {"message", "Docker needs a newer kernel."},
                {"fail", {{"local-runtime.start", "The database did not start."}}}, {"setup_fails", true}}},
              {"enrolled", true}}}});
  json check = ask({{"action", "local-runtime.check"}});
  EXPECT_EQ(check["docker_action"], "none");
  EXPECT_EQ(check["message"], "Docker needs a newer kernel.");
  EXPECT_FALSE(sensor::bridge_pending(kStandIn.string(), {{"action", "local-runtime.docker-setup"}}).ok());
  auto start = sensor::bridge_pending(kStandIn.string(), {{"action", "local-runtime.start"}});
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error(), "The database did not start.");
  const json setup = ask({{"action", "desktop.update.setup"}});
  // The setup request itself succeeds, and the failure shows only in a step whose "ok" is false.
  // Since any step may carry it, the loop gathers them all.
  bool failed_step = false;
  for (const json& step : setup["steps"]) failed_step |= step["ok"] == false;
  EXPECT_TRUE(failed_step) << setup.dump();
}

// A missing Docker is to be installed, not started. When its setup fails the request still
// succeeds, and the caller learns of it only from docker_ready staying false and the same action
// being offered again.
TEST_F(StandIn, DockerThatStaysDownAfterItsSetUp) {
  scenario({{"device", {{"local_runtime", {{"docker", "missing"}, {"docker_setup_fails", true}}}}}});
  EXPECT_EQ(ask({{"action", "local-runtime.check"}})["docker_action"], "install");
  json after = ask({{"action", "local-runtime.docker-setup"}});
  EXPECT_EQ(after["docker_ready"], false);
  EXPECT_EQ(after["docker_action"], "install");
}

}  // namespace
