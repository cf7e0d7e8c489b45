// Writes the seed corpus of every fuzz target into the given folder, one sub-folder per
// reader, with the console's own writers: the files the console saves, the signed release
// material its tests sign, the texts its peers send. Seeds that the readers accept let the
// fuzzer start from inputs that reach every check.
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../binaries/device.hpp"
#include "../tests/platform/support/release_fixture.hpp"
#include "fuzz_seeds.hpp"
#include "fuzz_support.hpp"
#include "halvenor/build_identity.hpp"
#include "../tests/local_dashboard/kernel_sockets.hpp"
#include "links/origin.hpp"
#include "notifications/desktop_notifier.hpp"
#include "platform/linux/menu_bar/preferences.hpp"
#include "platform/linux/tray_host/watch.hpp"
#include "platform/linux/updater/updater.hpp"
#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/colour_scheme.hpp"
#include "usage/lines.hpp"

namespace fs = std::filesystem;
namespace native = halvenor::platform::updater::native;
namespace release = native::release;
using halvenor::test::ReleaseFixture;

namespace {

fs::path root;
bool failed = false;

void seed(const std::string& reader, const std::string& name, const std::string& bytes) {
  const fs::path folder = root / reader;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out << bytes;
  if (!out.flush()) {
    std::cerr << "cannot write " << (folder / name) << "\n";
    failed = true;
  }
}

void expect(bool condition, const char* what) {
  if (!condition) {
    std::cerr << "seed writer: " << what << "\n";
    failed = true;
  }
}

release::Release verified(const nlohmann::json& manifest) {
  auto record = release::from_manifest(manifest, halvenor::fuzz::seed_key());
  expect(record.ok(), "a seed manifest does not verify");
  return record ? *record : release::Release{};
}

// The peer-owner input's head: the reader, the two ends, a state and an account.
std::string peer_owner_head(bool datagram, const halvenor::local_dashboard::Endpoint& peer,
                            const halvenor::local_dashboard::Endpoint& local, std::uint8_t state, std::uint32_t uid) {
  std::string out(1, datagram ? '\1' : '\0');
  for (const auto* end : {&peer, &local}) {
    out.append(reinterpret_cast<const char*>(end->address.data()), end->address.size());
    out += static_cast<char>(end->port >> 8);
    out += static_cast<char>(end->port & 0xff);
  }
  out += static_cast<char>(state);
  return out + std::string(reinterpret_cast<const char*>(&uid), sizeof uid);
}

// The first lines of this machine's own table, asked about the first connection they list.
void seed_machine_table() {
  std::ifstream in("/proc/net/tcp");
  std::string table, line;
  for (int n = 0; n < 16 && std::getline(in, line); ++n) table += line + "\n";
  std::istringstream lines(table);
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    unsigned own = 0, own_port = 0, far = 0, far_port = 0, state = 0;
    if (std::sscanf(line.c_str(), "%*s %8X:%4X %8X:%4X %2X", &own, &own_port, &far, &far_port, &state) != 5 ||
        state == 0x0A)
      continue;
    namespace dashboard = halvenor::local_dashboard;
    // The table writes the address in the machine's byte order: the bytes as they are in memory.
    const auto end = [](std::uint32_t word, unsigned port) {
      std::array<std::uint8_t, 16> address{};
      address[10] = address[11] = 0xff;
      std::memcpy(address.data() + 12, &word, sizeof word);
      return dashboard::ipv6_endpoint(address, static_cast<std::uint16_t>(port));
    };
    seed("peer_owner", "machine-tcp.txt", peer_owner_head(false, end(own, own_port), end(far, far_port), 1, 1000) + table);
    return;
  }
}

// A bus value as the type string, a line feed and its serialised bytes in normal form.
void seed_bus_value(const std::string& name, GVariant* built) {
  GVariant* value = g_variant_ref_sink(built);
  GVariant* normal = g_variant_get_normal_form(value);
  const auto* bytes = static_cast<const char*>(g_variant_get_data(normal));
  seed("dbus_values", name,
       std::string(g_variant_get_type_string(normal)) + "\n" + std::string(bytes ? bytes : "", g_variant_get_size(normal)));
  g_variant_unref(normal);
  g_variant_unref(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: halvenor_fuzz_seeds <folder>\n";
    return 2;
  }
  root = argv[1];
  const auto& signer = halvenor::fuzz::seed_signer();

  // Release material, as the release server publishes it and the updater stores it.
  const ReleaseFixture current;
  const ReleaseFixture next = current.with_version("2026.12.01+0a1b2c3", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567", 86'400);
  nlohmann::json legacy = next.manifest_with(next.metadata().dump(), signer.sign(next.metadata().dump(), false));
  // Rollouts: paused, staged from 0 % through 38 % to everyone, and one whose start is not
  // written in UTC.
  nlohmann::json paused = current.manifest();
  paused["rollout"] = {{"schema_version", 1},
                       {"starts_at", "2026-11-12T08:00:00Z"},
                       {"paused", true},
                       {"steps", nlohmann::json::array({{{"after_hours", 0}, {"percent", 10}},
                                                        {{"after_hours", 24}, {"percent", 50}},
                                                        {{"after_hours", 48}, {"percent", 100}}})}};
  nlohmann::json staged = next.manifest();
  staged["rollout"] = {{"schema_version", 1},
                       {"starts_at", halvenor::test::utc_text(next.published)},
                       {"paused", false},
                       {"steps", nlohmann::json::array({{{"after_hours", 0}, {"percent", 0}},
                                                        {{"after_hours", 24}, {"percent", 38}},
                                                        {{"after_hours", 72}, {"percent", 100}}})}};
  nlohmann::json offset = paused;
  offset["rollout"]["starts_at"] = "2026-11-12T08:00:00+01:00";
  const std::vector<nlohmann::json> manifests = {current.manifest(), next.manifest(), legacy, paused, staged, offset};
  std::vector<release::Release> records;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    seed("release_manifest", "manifest-" + std::to_string(i) + ".json", manifests[i].dump(2));
    records.push_back(verified(manifests[i]));
    const std::string stored = release::to_json(records.back())->dump();
    seed("release_record", "record-" + std::to_string(i) + ".json", stored);
    seed("installation_record", "installation-" + std::to_string(i) + ".json", stored);
  }

  // minisign texts and the Base64 they travel in.
  seed("minisign_key", "key-1.pub", signer.public_key_text());
  seed("minisign_key", "key-2.pub", halvenor::test::TestSigner{2}.public_key_text());
  seed("minisign_signature", "prehashed.minisig", signer.sign(halvenor::fuzz::signed_message).text());
  seed("minisign_signature", "legacy.minisig", signer.sign(halvenor::fuzz::signed_message, false).text());
  seed("minisign_signature", "other-key.minisig",
       halvenor::test::TestSigner{2}.sign(halvenor::fuzz::signed_message).text());
  seed("base64", "key.txt", halvenor::fuzz::seed_key());
  seed("base64", "signature.txt", signer.sign("x").base64());
  for (std::size_t n = 0; n < 4; ++n) seed("base64", "short-" + std::to_string(n) + ".txt", release::encode_base64(std::string(n, '\xfb')));

  // Dates as the release server and the build identity write them.
  const std::vector<std::string> dates = {halvenor::test::utc_text(current.published), "2026-11-12T08:40:00+00:00",
                                          "2026-11-12T10:46:34.0+02:00", "2016-12-31T23:59:60Z",
                                          "1969-12-31t23:59:59.250-00:30", "0000-01-01T00:00:00+23:59"};
  for (std::size_t i = 0; i < dates.size(); ++i) seed("date_time", "date-" + std::to_string(i) + ".txt", dates[i]);

  // The update state file in each shape the updater saves.
  std::vector<native::State> states(5);
  states[0].state = std::string(native::state_idle);
  states[0].latest = "2026.11.12+6ec31af";
  states[0].attempted_at = 1'794'473'194;
  states[1].state = std::string(native::state_downloading);
  states[1].downloaded_bytes = 1'048'576;
  states[1].total_bytes = 73'400'320;
  states[2].state = std::string(native::state_error);
  states[2].error = std::string(native::unreachable_message);
  states[2].check_health.unreachable_since = 1'794'400'000;
  states[3].state = std::string(native::state_restarting);
  states[3].latest = next.version;
  states[3].pending = native::Pending{records[1], records[0], true, false};
  // A page-started update whose swap failed once the window had stepped aside.
  states[4].state = std::string(native::state_error);
  states[4].latest = current.version;
  states[4].error = "Cannot replace the AppImage. The current app was kept.";
  states[4].pending = native::Pending{records[1], records[0], true, true};
  states[4].failed_swap = native::FailedSwap{records[1].sha256, "2049:1310731:127541344:1797000000:0:1797000000:0",
                                             *states[4].error};
  for (std::size_t i = 0; i < states.size(); ++i) {
    auto text = native::encode(states[i]);
    expect(text.ok(), "a seed state does not encode");
    if (text) seed("update_state", "state-" + std::to_string(i) + ".json", *text);
  }
  // The failure record as other builds or hands may leave it: the reader passes over it.
  if (auto text = native::encode(states[4])) {
    const auto read = native::storage::json_text(*text);
    const auto back = read ? native::decode(*read) : halvenor::util::Result<native::State>(halvenor::util::fail(std::string()));
    expect(back && back->failed_swap == states[4].failed_swap, "the failure record does not read back");
    const std::vector<std::pair<std::string, nlohmann::ordered_json>> odd = {
        {"not-an-object", nlohmann::ordered_json::array({records[1].sha256})},
        {"no-error", {{"release", records[1].sha256}, {"image", "1:2:3:4:5:6:7"}}},
        {"number", {{"release", 7}, {"image", "1:2:3:4:5:6:7"}, {"error", "x"}}},
        {"null", nullptr},
    };
    for (const auto& [name, record] : odd) {
      auto edited = nlohmann::ordered_json::parse(*text);
      edited["failed_swap"] = record;
      seed("update_state", "failed-swap-" + name + ".json", edited.dump());
    }
  }

  // The window session as a window process saves it.
  const auto session = [](std::vector<std::pair<std::string, std::string>> values) {
    return native::installation::session_of([values](const char* name) -> const char* {
      for (const auto& [key, value] : values)
        if (key == name) return value.c_str();
      return nullptr;
    });
  };
  seed("window_session", "x11.json",
       session({{"DISPLAY", ":0"}, {"XAUTHORITY", "/run/user/1000/.Xauthority"}, {"XDG_RUNTIME_DIR", "/run/user/1000"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}})
           .dump());
  seed("window_session", "wayland.json",
       session({{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}).dump());

  // The preferences file.
  namespace menu_bar = halvenor::platform::menu_bar;
  seed("preferences", "shown.json", menu_bar::show_preference_text(true));
  seed("preferences", "hidden.json", menu_bar::show_preference_text(false));
  // The record's array form, one with a member of another version, and one that names its
  // choice twice (refused).
  seed("preferences", "array.json", nlohmann::json::array({true}).dump());
  nlohmann::json wider = nlohmann::json::parse(menu_bar::show_preference_text(true));
  wider["theme"] = "dark";
  seed("preferences", "wider.json", wider.dump(2));
  const std::string hidden = menu_bar::show_preference_text(false), shown = menu_bar::show_preference_text(true);
  seed("preferences", "twice.json", hidden.substr(0, hidden.size() - 1) + "," + shown.substr(1));
  // A record behind a byte order mark, which some editors write (refused).
  seed("preferences", "marked.json", "\xEF\xBB\xBF" + shown);

  // Versions and build identities: this build's own, the release fixture's, and the forms the
  // order knows.
  const std::string own_identity(halvenor::build::identity_json);
  seed("version_order", "builds.txt",
       next.version + "\n" + current.version + "\n" + next.build().dump() + "\n" + current.build().dump());
  seed("version_order", "own.txt", std::string(halvenor::build::version) + "\n" + current.version + "\n" + own_identity +
                                       "\n" + current.build().dump());
  seed("version_order", "forms.txt", "1.0rc2\n1.0.post1.dev3\nnull\nnull");
  seed("version_order", "pre.txt", "2.0a1\n2.0b2.dev1\n{}\n{}");

  // What the sensor answers: its version line, its build identity, its bridge replies.
  seed("sensor_version", "version.txt", "halvenor-sensor " + current.version + "\n");
  seed("sensor_version", "plain.txt", "sensor 1.4.2rc1\r\n");
  seed("sensor_version", "build-info.json", current.build().dump());
  const auto reply = [](bool exited_ok, const nlohmann::json& value) { return std::string(1, exited_ok ? '\1' : '\0') + value.dump() + "\n"; };
  seed("sensor_reply", "ok.json", reply(true, {{"ok", true}, {"data", {{"state", "running"}, {"version", current.version}}}}));
  seed("sensor_reply", "ok-no-data.json", reply(true, {{"ok", true}}));
  seed("sensor_reply", "refused.json", reply(false, {{"ok", false}, {"error", "The sensor is not enrolled."}}));

  // The request head a browser sends to the sign-in listener.
  const std::string request_line = "GET /" + std::string(halvenor::fuzz::sign_in_nonce) + " HTTP/1.1\r\n";
  const std::string host = "Host: " + halvenor::fuzz::sign_in_host() + "\r\n";
  seed("dashboard_sign_in", "browser.txt",
       request_line + host +
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html\r\nSec-Fetch-Site: none\r\n"
           "Sec-Fetch-Mode: navigate\r\nConnection: keep-alive\r\n\r\n");
  seed("dashboard_sign_in", "minimal.txt", request_line + host + "\r\n");

  // Messages from the page.
  seed("page_call", "request.json",
       nlohmann::json{{"cmd", "sensor_request"}, {"args", {{"request", {"status"}}}}}.dump());
  seed("page_call", "plugin.json",
       nlohmann::json{{"cmd", "plugin:event|listen"}, {"args", {{"event", "update-status"}, {"handler", 3}}}}.dump());
  seed("page_call", "bare.json", nlohmann::json{{"cmd", "window_fit"}}.dump());

  // The page's calls of each command, after the byte that says where they come from (0: the
  // main window's own frameless document).
  const auto channel = [](int id) { return std::string(halvenor::shell::kChannelPrefix) + std::to_string(id); };
  const std::vector<nlohmann::json> calls = {
      {{"cmd", "fit_window"}, {"args", {{"height", 312.5}}}},
      {{"cmd", "menu_bar_health"}, {"args", {{"label", "Protected"}, {"attention", false}}}},
      {{"cmd", "menu_bar_settings"}, {"args", {{"enabled", nullptr}}}},
      {{"cmd", "menu_bar_settings"}, {"args", {{"enabled", true}}}},
      {{"cmd", "sensor_request"}, {"args", {{"request", {{"action", "usage.summary"}, {"days", 7}}}, {"onProgress", channel(7)}}}},
      {{"cmd", "plugin:notification|notify"}, {"args", {{"options", {{"title", "Halvenor"}, {"body", "Alert"}}}}}},
      {{"cmd", "plugin:notification|register_listener"}, {"args", {{"event", "actionPerformed"}, {"handler", channel(3)}}}},
      {{"cmd", "plugin:notification|is_permission_granted"}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    seed("page_command", "call-" + std::to_string(i) + ".json", std::string(1, '\0') + calls[i].dump());
  }

  // Dashboard addresses: the managed one as configured and as written back, and origins in
  // each host form the writer produces.
  namespace links = halvenor::links;
  seed("dashboard_origin", "configured.txt", std::string(halvenor::build::local_dashboard));
  if (const auto managed = links::parse_origin(halvenor::build::local_dashboard)) {
    seed("dashboard_origin", "managed.txt", managed->serialise());
  } else {
    expect(false, "the configured dashboard is not an origin");
  }
  seed("dashboard_origin", "console.txt", links::Origin{"https", std::string(halvenor::build::web_console_host), {}}.serialise());
  seed("dashboard_origin", "ipv4.txt", links::Origin{"http", "127.0.0.1", 8080}.serialise());
  seed("dashboard_origin", "ipv6.txt", links::Origin{"https", "[2001:db8::1]", 8443}.serialise());

  // What the usage helper prints: the stand-in's summaries and refusals in reply lines, after
  // two bytes that pick the line limit (0xff: the shipped one) and how the reads split them.
  namespace usage = halvenor::usage;
  const std::time_t usage_now = 1'794'473'194;
  const nlohmann::json idle_device = {{"enrolled", false}};
  const std::string good = usage::request_line({{"ok", true}, {"data", standin::usage_summary(idle_device, 7, usage_now)}});
  const std::string refused = usage::request_line({{"ok", false}, {"error", "The sensor is not enrolled."}});
  seed("usage_reply", "summary.txt", "\xff\x01" + good);
  seed("usage_reply", "replies.txt", "\xff\x02" + good + refused);
  seed("usage_reply", "small-limit.txt", "\x04\x03" + refused + good);
  seed("usage_reply", "cut.txt", "\xff\x04" + good.substr(0, good.size() / 2));

  // The kernel's accounts of a loopback connection: its TCP tables and its diagnostics answers.
  namespace dashboard = halvenor::local_dashboard;
  using halvenor::test::table_line;
  const dashboard::Endpoint peer = dashboard::ipv4_endpoint(0x7F000001, 40000);
  const dashboard::Endpoint local = dashboard::ipv4_endpoint(0x7F000001, 8080);
  const dashboard::Endpoint peer6 = dashboard::ipv6_endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40001);
  const dashboard::Endpoint local6 = dashboard::ipv6_endpoint(peer6.address, 8080);
  const dashboard::Endpoint nowhere = dashboard::ipv4_endpoint(0, 0);
  seed("peer_owner", "tcp.txt",
       peer_owner_head(false, peer, local, 1, 2000) + halvenor::test::tcp_table_header +
           table_line(0, peer, nowhere, 0x0A, 1001, false) + table_line(1, local, peer, 1, 1001, false) +
           table_line(2, peer, local, 1, 2000, false));
  seed("peer_owner", "tcp6.txt",
       peer_owner_head(false, peer6, local6, 1, 3000) + halvenor::test::tcp6_table_header +
           table_line(0, peer6, local6, 0x0A, 1001, true) + table_line(1, peer6, local6, 1, 3000, true) +
           table_line(2, peer, local, 1, 4000, true));
  seed_machine_table();
  seed("peer_owner", "record.bin",
       peer_owner_head(true, peer, local, 1, 2000) + halvenor::test::netlink_message(NLMSG_NOOP, "", 0) +
           halvenor::test::socket_record(false, peer, local, 1, 2000) + halvenor::test::done_message());
  seed("peer_owner", "record6.bin",
       peer_owner_head(true, peer6, local6, 1, 3000) + halvenor::test::socket_record(true, peer6, local6, 1, 3000));
  seed("peer_owner", "listener.bin",
       peer_owner_head(true, peer, local, 10, 2000) + halvenor::test::socket_record(false, peer, nowhere, 10, 2000));
  seed("peer_owner", "listener6-kind.bin",
       peer_owner_head(true, peer6, local6, 10, 3000) +
           halvenor::test::socket_record(true, local6, dashboard::ipv6_endpoint({}, 0), 10, 3000, false) +
           halvenor::test::done_message());
  seed("peer_owner", "no-socket.bin", peer_owner_head(true, peer, local, 1, 2000) + halvenor::test::error_message(-ENOENT));
  seed("peer_owner", "refused.bin", peer_owner_head(true, peer, local, 1, 2000) + halvenor::test::error_message(-EPERM));

  // Bus values as the portal, the notification service and the status-icon watcher send them.
  seed_bus_value("portal-read.bin", g_variant_new("(v)", g_variant_new_uint32(1)));
  seed_bus_value("portal-read-wrapped.bin", g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(2))));
  seed_bus_value("setting-changed.bin", g_variant_new("(ssv)", halvenor::shell::gtk::kAppearanceNamespace,
                                                      halvenor::shell::gtk::kColourSchemeKey, g_variant_new_uint32(1)));
  seed_bus_value("action-invoked.bin", g_variant_new("(us)", 7u, halvenor::notifications::kDefaultAction));
  seed_bus_value("notification-closed.bin", g_variant_new("(uu)", 7u, 2u));
  seed_bus_value("host-registered.bin", g_variant_new("(v)", g_variant_new_boolean(TRUE)));

  // Build identities as an image prints them for the update check (through the console's own
  // "--update-build-info"), each after the signed identity and a NUL byte.
  std::ostringstream printed, ignored;
  const char* build_info_args[] = {"halvenor-desktop", "--update-build-info", nullptr};
  expect(native::early_command(build_info_args, printed, ignored) == 0, "--update-build-info failed");
  const std::string own_build = nlohmann::json::parse(halvenor::build::identity_json).dump();
  seed("image_build_info", "own.txt", own_build + std::string(1, '\0') + printed.str());
  seed("image_build_info", "published.txt", next.build().dump() + std::string(1, '\0') + next.build().dump(2) + "\n");
  seed("image_build_info", "other.txt", current.build().dump() + std::string(1, '\0') + printed.str());

  // Update checks: "<now> <installation id> <installed>" and a manifest, staged or not.
  const std::string zeros(32, '0');
  const std::string during = std::to_string(next.published + 30 * 3600);
  seed("release_selection", "next.txt", during + " " + zeros + " 1\n" + next.manifest().dump(2));
  seed("release_selection", "staged.txt", during + " " + zeros + " 1\n" + staged.dump(2));
  seed("release_selection", "paused.txt", during + " 0f3b2c1daaaa4bbb8ccc123456789abc 0\n" + paused.dump(2));
  seed("release_selection", "current.txt", "0 " + zeros + " 0\n" + current.manifest().dump());

  return failed ? 1 : 0;
}
