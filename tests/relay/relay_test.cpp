// The relay of page requests: locks, the cached status during an update, the status
// snapshot, routes to the usage helper and to sensor children, the replies the console
// finishes itself, and the update-status and dashboard steps.
#include "relay/console_rig.hpp"

#include <algorithm>
#include <thread>

#include "local_dashboard/port_users.hpp"
#include "platform/linux/storage/storage.hpp"

namespace halvenor::test {
namespace {

using Relay = ConsoleRig;

const json kStatus = {{"action", "status"}};
const std::string kScope(64, 'a');
const json kSnapshotData = {{"enrolled", true}, {"health", "ok"}};

json with_progress(json req, std::uint64_t channel) {
  return json{{"request", std::move(req)}, {"onProgress", "__CHANNEL__:" + std::to_string(channel)}};
}

TEST_F(Relay, StatusIsAnsweredFromTheSnapshotOnlyWhileAnUpdateInstallsOrRestarts) {
  sensor_data("status", kSnapshotData);
  EXPECT_EQ(value_of(kStatus), kSnapshotData);  // the updater has no status: nothing added
  auto update = hold_operation_lock();

  for (const std::string state : {"installing", "restarting"}) {
    SCOPED_TRACE(state);
    set_update_status(json{{"state", state}, {"latest", "2026.12.20+1234567"}});
    json expected = kSnapshotData;
    expected["status_cached"] = true;
    expected["desktop_update"] = {{"state", state}, {"latest", "2026.12.20+1234567"}, {"status_cached", true}};
    EXPECT_EQ(value_of(kStatus), expected);
  }

  for (const std::string state : {"downloading", "checking", "idle"}) {
    set_update_status(json{{"state", state}});
    EXPECT_EQ(refusal_of(kStatus), kBusy) << state;
  }
  set_update_status(std::nullopt);
  EXPECT_EQ(refusal_of(kStatus), kBusy);
  fail_update_status("Cannot read the update state.");
  EXPECT_EQ(refusal_of(kStatus), kBusy);

  // Every other action gets the busy sentence, the usage helper included.
  set_update_status(json{{"state", "installing"}});
  EXPECT_EQ(refusal_of({{"action", "proxy.status"}}), kBusy);
  EXPECT_EQ(refusal_of({{"action", "usage.summary"}, {"days", 7}}), kBusy);
  EXPECT_TRUE(usage_pids().empty());
  EXPECT_EQ(bridge_lines().size(), 1u);

  // A busy status is logged as a failure; the cached answers are successes and are not.
  std::size_t busy_status_lines = 0;
  for (const auto& line : log_lines()) {
    if (line["action"] == "status") {
      EXPECT_EQ(line["error"], kBusy);
      ++busy_status_lines;
    }
  }
  EXPECT_EQ(busy_status_lines, 5u);
}

TEST_F(Relay, StatusGoesToTheSensorWhileTheOperationLockIsFree) {
  set_update_status(json{{"state", "installing"}});
  sensor_data("status", kSnapshotData);
  json expected = kSnapshotData;
  expected["desktop_update"] = {{"state", "installing"}};
  EXPECT_EQ(value_of(kStatus), expected);

  // Null data becomes an object holding only the update status; the snapshot keeps null.
  sensor_replies("status", R"({"ok":true})");
  EXPECT_EQ(value_of(kStatus), (json{{"desktop_update", {{"state", "installing"}}}}));
  set_update_status(std::nullopt);
  EXPECT_EQ(value_of(kStatus), nullptr);
  {
    auto update = hold_operation_lock();
    set_update_status(json{{"state", "restarting"}});
    EXPECT_EQ(value_of(kStatus),
              (json{{"status_cached", true}, {"desktop_update", {{"state", "restarting"}, {"status_cached", true}}}}));
  }

  // Data that is neither an object nor null goes back unchanged and is never cached.
  sensor_replies("status", R"({"ok":true,"data":[1,2]})");
  EXPECT_EQ(value_of(kStatus), (json{1, 2}));
  auto update = hold_operation_lock();
  EXPECT_EQ(value_of(kStatus),
            (json{{"status_cached", true}, {"desktop_update", {{"state", "restarting"}, {"status_cached", true}}}}));
}

TEST_F(Relay, OtherRelayedActionsEmptyTheSnapshot) {
  sensor_data("status", kSnapshotData);
  set_update_status(json{{"state", "installing"}});

  // The usage helper and the simulation leave the snapshot alone.
  EXPECT_TRUE(value_of(kStatus).is_object());
  EXPECT_EQ(value_of({{"action", "usage.summary"}, {"days", 7}}), (json{{"days", 7}, {"total", 3}}));
  EXPECT_EQ(value_of({{"action", "simulation.status"}}), (json{{"enabled", false}}));
  {
    auto update = hold_operation_lock();
    EXPECT_EQ(value_of(kStatus)["status_cached"], true);
  }

  // Any other action empties it before it reaches the sensor, even when the sensor fails.
  sensor_replies("proxy.save", R"({"ok":false,"error":"Enter valid proxy settings."})");
  EXPECT_EQ(refusal_of({{"action", "proxy.save"}, {"mode", "direct"}}), "Enter valid proxy settings.");
  {
    auto update = hold_operation_lock();
    EXPECT_EQ(refusal_of(kStatus), kBusy);
  }
  // Until a later status succeeds again.
  EXPECT_TRUE(value_of(kStatus).is_object());
  auto update = hold_operation_lock();
  EXPECT_EQ(value_of(kStatus)["status_cached"], true);
}

TEST_F(Relay, SimulationTakesNoLock) {
  auto update = hold_operation_lock();
  auto held = gate_->lock();
  EXPECT_EQ(value_of({{"action", "simulation.status"}}), (json{{"enabled", false}}));
  EXPECT_EQ(refusal_of({{"action", "simulation.start"}}), "Device simulation is unavailable in this build.");
  EXPECT_EQ(refusal_of({{"action", "simulation.stop"}}), "Device simulation is unavailable in this build.");
}

TEST_F(Relay, RemovalIsRefusedOnceTheSensorLockIsHeld) {
  auto update = hold_operation_lock();  // never reached: the refusal comes first
  const std::string refusal = "Use the Linux installation procedure to remove Halvenor.";
  EXPECT_EQ(refusal_of({{"action", "desktop.remove"}}), refusal);
  EXPECT_EQ(refusal_of({{"action", "desktop.resume"}}), refusal);

  // Not before the lock: while another request holds it, the removal waits.
  auto held = std::make_optional(gate_->lock());
  auto pending = start("sensor_request", with_progress({{"action", "desktop.trash"}, {"delete_data", true}}, 7));
  fake_->pump_until([&] { return pending.reply.ready(); }, 200ms);
  EXPECT_FALSE(pending.reply.ready());
  held.reset();
  EXPECT_EQ(wait(pending).error, refusal);
  EXPECT_TRUE(bridge_lines().empty());

  // The page's channel sees "waiting" complete, "locks" opened and failed, then its end.
  std::vector<std::string> seen;
  for (const auto& m : fake_->channel_messages()) {
    EXPECT_EQ(m.id, 7u);
    EXPECT_EQ(m.window_label, "main");
    if (!m.message) {
      seen.push_back("end");
      continue;
    }
    seen.push_back((*m.message)["stage"].get<std::string>() + " " + (*m.message)["event"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"waiting start", "waiting complete", "locks start", "locks failed", "end"}));

  // The log holds the same stages and the refused request.
  std::vector<std::string> logged;
  for (const auto& line : log_lines()) {
    logged.push_back(line["action"].get<std::string>() +
                     (line.contains("stage") ? " " + line["stage"].get<std::string>() + " " + line["event"].get<std::string>()
                                             : ""));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"desktop.remove", "desktop.resume", "desktop.trash.progress waiting start",
                                              "desktop.trash.progress waiting complete",
                                              "desktop.trash.progress locks start",
                                              "desktop.trash.progress locks failed", "desktop.trash"}));
}

TEST_F(Relay, APoisonedSensorLockRefusesEveryRelayedRequest) {
  gate_->poison();
  auto pending = start("sensor_request", with_progress({{"action", "desktop.trash"}}, 3));
  EXPECT_EQ(wait(pending).error, "Sensor request lock unavailable.");
  EXPECT_EQ(refusal_of(kStatus), "Sensor request lock unavailable.");
  std::vector<std::string> seen;
  for (const auto& m : fake_->channel_messages()) {
    seen.push_back(m.message ? (*m.message)["stage"].get<std::string>() + " " + (*m.message)["event"].get<std::string>()
                             : "end");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"waiting start", "waiting failed", "end"}));
  EXPECT_TRUE(bridge_lines().empty());
}

TEST_F(Relay, RequestsReachTheSensorOneAtATimeWithTheirExactPayload) {
  put_file(root() / "hold.proxy.status", "");
  auto first = start("sensor_request", {{"request", {{"action", "proxy.status"}}}});
  ASSERT_TRUE(fake_->pump_until([&] { return bridge_lines().size() == 1; }));
  std::vector<shell::testing::FakeCall> queued;
  queued.push_back(start("sensor_request", {{"request", {{"action", "rororid.configure"}, {"automatic", true}, {"scope", kScope}}}}));
  queued.push_back(start("sensor_request", {{"request", {{"action", "guardrails.summary"}, {"days", 30}}}}));
  queued.push_back(start("sensor_request", {{"request", kStatus}}));
  fake_->pump_until([] { return false; }, 200ms);
  EXPECT_EQ(bridge_lines().size(), 1u);  // the others wait for the sensor request lock
  fs::remove(root() / "hold.proxy.status");

  EXPECT_TRUE(wait(first).ok);
  for (auto& c : queued) EXPECT_TRUE(wait(c).ok);
  auto lines = bridge_lines();
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"action":"proxy.status"})",
                       R"({"action":"guardrails.summary","params":{"days":30}})",
                       R"({"action":"rororid.configure","params":{"automatic":true,"scope":")" + kScope + R"("}})",
                       R"({"action":"status"})"}));
  EXPECT_FALSE(fs::exists(root() / "overlap"));
}

// An update takes the same lock to replace the sensor or the console: while a relayed call
// runs (a "local-runtime.prepare" may take half an hour) the lock stays with the relay, from
// before the sensor starts until its answer is in.
TEST_F(Relay, TheOperationLockIsHeldUntilTheSensorAnswers) {
  namespace storage = platform::updater::native::storage;
  const fs::path directory = operation_lock_file().parent_path();
  put_file(root() / "hold.local-runtime.prepare", "");
  auto pending = start("sensor_request", {{"request", {{"action", "local-runtime.prepare"}}}});
  // The stand-in records the request once it runs; the relay took the lock before starting it.
  ASSERT_TRUE(fake_->pump_until([&] { return bridge_lines().size() == 1; }, 60s));
  {
    auto update = storage::lock(directory, storage::operation_lock_file);
    EXPECT_FALSE(update) << "the relay let go of the operation lock before the sensor answered: an update "
                            "could replace the sensor in the middle of the call";
    if (!update) {
      EXPECT_EQ(update.error(), kBusy);
    }
  }
  fs::remove(root() / "hold.local-runtime.prepare");
  EXPECT_TRUE(wait(pending).ok);
  EXPECT_TRUE(storage::lock(directory, storage::operation_lock_file))
      << "the relay kept the operation lock after the sensor answered";
}

TEST_F(Relay, UsageSummariesGoToTheHelperWhichStopsBeforeConnectAndSetup) {
  const json summary = {{"action", "usage.summary"}, {"days", 7}};
  EXPECT_EQ(value_of(summary), (json{{"days", 7}, {"total", 3}}));
  EXPECT_EQ(value_of(summary), (json{{"days", 7}, {"total", 3}}));
  EXPECT_EQ(usage_pids().size(), 1u);  // one helper, reused
  EXPECT_EQ(usage_lines(), std::vector<std::string>(2, R"({"action":"usage.summary","params":{"days":7}})"));
  EXPECT_TRUE(bridge_lines().empty());

  const json stoppers[] = {{{"action", "free.connect"}},
                           {{"action", "google.connect"}},
                           {{"action", "api-key.connect"}, {"api_key", "k"}},
                           {{"action", "enrollment.connect"}, {"link", "l"}, {"tenant_id", std::string(36, 't')}},
                           {{"action", "local-runtime.connect"}, {"password", "p"}},
                           {{"action", "setup"}}};
  std::size_t helpers = 1;
  for (const auto& stopper : stoppers) {
    SCOPED_TRACE(stopper.dump());
    const auto before = usage_pids();
    ASSERT_TRUE(request(stopper).ok);
    EXPECT_NE(::kill(std::stoi(before.back()), 0), 0);  // the helper is gone
    EXPECT_TRUE(value_of(summary).is_object());
    EXPECT_EQ(usage_pids().size(), ++helpers);
  }
  // Other actions leave the helper running.
  ASSERT_TRUE(request({{"action", "proxy.status"}}).ok);
  EXPECT_EQ(::kill(std::stoi(usage_pids().back()), 0), 0);
}

TEST_F(Relay, ExitDoesNotWaitForAUsageRequestInFlight) {
  usage_never_answers();
  auto pending = start("sensor_request", {{"request", {{"action", "usage.summary"}, {"days", 14}}}});
  ASSERT_TRUE(fake_->pump_until([&] { return usage_lines().size() == 1; }));

  // The helper never answers: a shutdown or a reply that waited for it would take the
  // 60-second reply time-out. Without it they take a kill and a reap, far below 15 s and
  // 30 s however loaded the machine.
  const auto started = std::chrono::steady_clock::now();
  usage::shutdown(*usage_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_NE(::kill(std::stoi(usage_pids().back()), 0), 0);

  const auto reply = wait(pending);
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The relay let go of its locks: the next request goes through.
  fs::remove(root() / "usage.silent");
  EXPECT_TRUE(value_of({{"action", "usage.summary"}, {"days", 7}}).is_object());
}

TEST_F(Relay, GoogleSignInOpensTheBrowserOnlyForAPendingSignIn) {
  const std::string address = "https://console.halvenor.test/connect/?request=0f8fad5b-d9cb-469f-a165-70867728950e";
  const json pending = {{"status", "pending"}, {"verification_uri", address}, {"user_code", "X"}};
  sensor_data("google.start", pending);
  EXPECT_EQ(value_of({{"action", "google.start"}}), pending);
  EXPECT_EQ(opened(), std::vector<std::string>{address});

  sensor_data("google.start", {{"status", "connected"}, {"verification_uri", "https://elsewhere.test/"}});
  EXPECT_EQ(value_of({{"action", "google.start"}})["status"], "connected");
  EXPECT_EQ(opened().size(), 1u);

  for (const json& uri : {json(nullptr), json(42), json("https://elsewhere.test/connect/?request=x")}) {
    sensor_data("google.start", {{"status", "pending"}, {"verification_uri", uri}});
    EXPECT_EQ(refusal_of({{"action", "google.start"}}), "Invalid Google sign-in address.") << uri.dump();
  }
  sensor_data("google.start", {{"status", "pending"}});
  EXPECT_EQ(refusal_of({{"action", "google.start"}}), "Invalid Google sign-in address.");
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(Relay, GuardrailsConfigurationOpensItsFolderAndAnswersAnEmptyObject) {
  const fs::path config = root() / "agents" / "codex" / "config.toml";
  put_file(config, "x = 1\n");
  sensor_data("guardrails.configuration", {{"path", config.string()}, {"other", 1}});
  EXPECT_EQ(value_of({{"action", "guardrails.configuration"}, {"agent", "codex"}}), json::object());
  EXPECT_EQ(opened(), std::vector<std::string>{config.parent_path().string()});

  sensor_data("guardrails.configuration", {{"other", 1}});
  EXPECT_EQ(refusal_of({{"action", "guardrails.configuration"}, {"agent", "codex"}}), "Missing configuration path.");
  sensor_data("guardrails.configuration", {{"path", (root() / "missing.toml").string()}});
  EXPECT_EQ(refusal_of({{"action", "guardrails.configuration"}, {"agent", "codex"}}),
            "Configuration file is unavailable.");
}

TEST_F(Relay, APreviewInvalidatedWhileWaitingForTheLockNeverStartsTheSensor) {
  auto held = std::make_optional(gate_->lock());
  auto preview = start("sensor_request", {{"request", {{"action", "enrollment.preview"}, {"link", "l"}, {"generation", 0u}}}});
  fake_->pump_until([] { return false; }, 100ms);
  EXPECT_EQ(value_of({{"action", "enrollment.preview.invalidate"}}), (json{{"generation", 1u}}));
  held.reset();
  EXPECT_EQ(wait(preview).error, "The enrollment preview was cancelled.");
  EXPECT_TRUE(bridge_lines().empty());
}

TEST_F(Relay, AFailureWhileTheLocksAreHeldDoesNotPoisonThem) {
  sensor_data("status", kSnapshotData);
  ASSERT_TRUE(request(kStatus).ok);
  auto update = std::make_optional(hold_operation_lock());
  const auto original = options_->relay.read_update_status;
  options_->relay.read_update_status = [](const shell::App&) -> util::Result<std::optional<json>> {
    throw std::runtime_error("status reader failed");
  };
  EXPECT_EQ(refusal_of(kStatus), "Sensor request task failed.");
  EXPECT_FALSE(gate_->poisoned());

  update.reset();
  options_->relay.read_update_status = original;
  EXPECT_TRUE(request({{"action", "proxy.status"}}).ok);
}

TEST_F(Relay, UpdatedStatusIsAnsweredWhateverTheLocks) {
  const json updated = {{"state", "updated"}, {"latest", "2026.12.20+1234567"}};
  set_update_status(updated);
  EXPECT_EQ(value_of({{"action", "desktop.update.status"}}), updated);
  {
    auto update = hold_operation_lock();
    EXPECT_EQ(value_of({{"action", "desktop.update.status"}}), updated);
    auto held = gate_->lock();
    EXPECT_EQ(value_of({{"action", "desktop.update.status"}}), updated);
  }
  gate_->poison();
  EXPECT_EQ(value_of({{"action", "desktop.update.status"}}), updated);
}

// The relay hands the console's own dashboard settings on, so the sign-in below asks who
// listens on the managed dashboard's real port, 8080, as the console does.
TEST_F(Relay, DashboardOpensOriginsAndSignsInToTheManagedOne) {
  const std::string busy = other_accounts_on(8080, "the managed local dashboard's port");
  ASSERT_TRUE(busy.empty()) << busy;
  const json address_cases[] = {
      {"https://Dash.Example.test", "https://dash.example.test/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
  };
  for (const auto& c : address_cases) {
    EXPECT_EQ(value_of({{"action", "desktop.dashboard"}, {"server_url", c[0]}}), nullptr);
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://dash.example.test/", "http://127.0.0.1:8080/"}));
  for (const std::string bad : {"https://dash.example.test/app", "ftp://dash.example.test/", "https://u@dash.test/",
                                "https://dash.test/?q=1"}) {
    EXPECT_EQ(refusal_of({{"action", "desktop.dashboard"}, {"server_url", bad}}),
              "The dashboard address must be an HTTP(S) server origin.")
        << bad;
  }
  EXPECT_TRUE(bridge_lines().empty());

  // The managed local dashboard asks the sensor first, under both locks.
  const json managed = {{"action", "desktop.dashboard"}, {"server_url", "HTTP://LOCALHOST:8080"}};
  {
    auto update = hold_operation_lock();
    EXPECT_EQ(refusal_of(managed), kBusy);
    EXPECT_TRUE(bridge_lines().empty());
  }
  sensor_data("local-runtime.dashboard", {{"managed", false}});
  EXPECT_EQ(value_of(managed), nullptr);
  EXPECT_EQ(bridge_lines(), std::vector<std::string>{R"({"action":"local-runtime.dashboard"})"});
  EXPECT_EQ(opened().back(), "http://localhost:8080/");

  sensor_data("local-runtime.dashboard", {{"managed", true}, {"nonce", std::string(43, 'n')}});
  EXPECT_EQ(refusal_of(managed), "Invalid local dashboard session.");
  sensor_data("local-runtime.dashboard", {{"session", "hvls_" + std::string(43, 's')}});
  EXPECT_EQ(refusal_of(managed), "Invalid local dashboard handoff.");
  sensor_data("local-runtime.dashboard", {{"session", "hvls_short"}, {"nonce", std::string(43, 'n')}});
  EXPECT_EQ(refusal_of(managed), "Could not prepare local dashboard sign-in.");

  // A good session: the browser is sent to a one-shot listener on the loopback interface.
  options_->relay.dashboard_sign_in_limit = 300ms;
  sensor_data("local-runtime.dashboard", {{"session", "hvls_" + std::string(43, 's')}, {"nonce", std::string(43, 'n')}});
  EXPECT_EQ(value_of(managed), nullptr);
  const std::string handoff = opened().back();
  EXPECT_TRUE(handoff.starts_with("http://localhost:")) << handoff;
  EXPECT_TRUE(handoff.ends_with("/" + std::string(43, 'n'))) << handoff;
  EXPECT_EQ(handoff.find("hvls_"), std::string::npos);
  EXPECT_FALSE(gate_->poisoned());
  EXPECT_TRUE(gate_->try_lock().has_value());  // released before the browser was opened
}

}  // namespace
}  // namespace halvenor::test

namespace halvenor::test {
namespace {

// The same road with the development stand-in of the sensor program and its own device.
TEST_F(Relay, TheStandInDeviceFollowsTheConsolesRequests) {
  const std::string standin = std::string(HALVENOR_BUILD_DIR) + "/halvenor";
  ASSERT_TRUE(fs::exists(standin));
  options_->relay.stable_binary = [standin] { return util::Result<std::string>(standin); };
  ::setenv("HALVENOR_STANDIN_RECORD", (root() / "standin.record").c_str(), 1);

  EXPECT_EQ(value_of(kStatus)["enrolled"], false);
  EXPECT_TRUE(request({{"action", "free.connect"}}).ok);
  const json status = value_of(kStatus);
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["connection_mode"], "free");
  EXPECT_TRUE(value_of({{"action", "usage.summary"}, {"days", 7}}).is_object());

  EXPECT_EQ(read_lines(root() / "standin.record"),
            (std::vector<std::string>{R"({"action":"status"})", R"({"action":"free.connect"})",
                                      R"({"action":"status"})", R"({"action":"usage.summary","params":{"days":7}})"}));
  std::vector<std::string> logged;
  for (const auto& line : log_lines()) logged.push_back(line["action"].get<std::string>());
  EXPECT_EQ(logged, (std::vector<std::string>{"free.connect", "usage.summary"}));
}

}  // namespace
}  // namespace halvenor::test
