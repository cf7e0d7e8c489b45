/*
 * Answers one JSON request at a time on behalf of a pretend sensor whose state is kept in a JSON
 * file under the user's data folder. handle_request checks the request's shape, StateFile locks
 * and loads the state, Device picks a branch by action name, and the reply is either data or a
 * refusal with a message. Handlers edit the loaded state in place through a shared reference and
 * must call touch(), or their edits are dropped when the request ends. Credit figures are computed
 * from a stored random seed and the clock, so repeated calls agree. Several actions refuse, or
 * answer "supported": false, until a connect action has marked the device as enrolled.
 */
#include "device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

#include <openssl/evp.h>

#include "halvenor/build_identity.hpp"

namespace standin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kDirectoryName = "halvenor-standin";

// The id doubles as the key in the state's "guardrails" object and as the folder name under
// "agents", so renaming one orphans what is already stored.
struct Agent {
  const char* id;
  const char* config_file;  // relative to the agent's folder
  bool detected;            // installed on this pretend computer
};
constexpr std::array<Agent, 8> kAgents = {{
    {"codex", "config.toml", true},
    {"claude", "settings.json", true},
    {"copilot", "hooks.json", false},
    {"cursor", "hooks.json", true},
    {"antigravity", "settings.json", false},
    {"opencode", "opencode.json", true},
    {"hermes", "config.yaml", false},
    {"workbuddy", "settings.json", false},
}};

// Matches the id exactly. The pointer refers to the constant table, so it stays valid; a missing
// "agent" parameter arrives as an empty string and gives nullptr.
const Agent* find_agent(const std::string& id) {
  for (const Agent& a : kAgents) {
    if (id == a.id) return &a;
  }
  return nullptr;
}

json ok(json data) { return {{"ok", true}, {"data", std::move(data)}}; }
// A refusal is an ordinary reply with "ok" false and a message instead of "data"; handlers return
// it rather than throw.
json refuse(std::string message) { return {{"ok", false}, {"error", std::move(message)}}; }

// A missing key and a value of another type both come back as an empty string, so callers need
// only one check for bad input.
std::string text_param(const json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 64 lowercase hex digits, the high half of each byte first: byte 0xaf becomes "af".
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// A UUID-shaped identifier derived from a text, so that the same link always names the
// same organization.
std::string uuid_from(std::string_view text) {
  std::string h = sha256_hex(text);
  // Index 12 opens the third group, where a UUID carries its version digit. The groups of 8, 4, 4,
  // 4 and 12 use the first 32 of the 64 digits.
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Hashes two random draws and the time, so unlike uuid_from with a fixed text it gives a new value
// on each call. Callers store the result to keep an identity stable.
std::string random_uuid() {
  std::random_device rd;
  return uuid_from(std::to_string(rd()) + std::to_string(rd()) + std::to_string(::time(nullptr)));
}

fs::path data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG convention asks; otherwise the folder would
  // depend on the current directory.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / kDirectoryName;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".local/share" / kDirectoryName;
}

// Lists a default for the keys that the handlers read without checking. StateFile lays the stored
// file over this object, so a key added here also appears for state files saved before it existed.
json fresh_state() {
  json guardrails = json::object();
  for (const Agent& a : kAgents) guardrails[a.id] = true;
  std::random_device rd;
  return {
      {"enrolled", false},
      {"connection_mode", nullptr},
      {"sensor_id", ""},
      {"server_url", ""},
      {"tenant_name", ""},
      {"tenant_id", ""},
      {"google_account", nullptr},
      {"google_polls", 0},
      {"setup_done", false},
      {"service_running", true},
      {"guardrails", guardrails},
      {"proxy", {{"mode", "direct"}, {"url", ""}, {"bypass", json::array()}, {"username", ""},
                 {"password_saved", false}}},
      {"alerts", json::array()},
      {"free_rate_limited", false},
      // Automatic security checks of the local inventory: they cost credits, so they start
      // paused until the user turns them on.
      {"rororid_checks", false},
      {"enrolled_at", 0},
      {"seed", rd()},
      // The pretend local runtime: Docker "ready", "stopped" (started by the Docker set-up),
      // "missing" (installed by it) or "unavailable" (no automatic set-up, `message` says
      // why); the runtime "none", "managed" (made by the app) or "existing" (made by someone
      // else: connecting takes `password`); `docker_setup_fails` keeps Docker not ready after
      // its set-up; `fail` maps a "local-runtime." action to its refusal; `setup_fails` makes
      // the sensor set-up report a failed step.
      {"local_runtime", {{"docker", "stopped"},
                         {"message", "Docker with Compose is not available on this computer."},
                         {"docker_setup_fails", false},
                         {"runtime", "none"},
                         {"running", false},
                         {"connected", false},
                         {"password", "local-admin"},
                         {"dashboard_password", "hv-local-4821"},
                         {"fail", json::object()},
                         {"setup_fails", false}}},
  };
}

// The state file, read and written under an exclusive lock for the length of one request.
class StateFile {
 public:
  // Loads under the lock, in this order: folder, lock, stored text, defaults, then the stored
  // values on top. The seed counts only when there is no usable stored state, and it has to be an
  // object, because merging any other value would replace the defaults entirely.
  explicit StateFile(const json& seed) : dir_(data_directory()) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    ::chmod(dir_.c_str(), 0700);
    // The lock sits on its own file because save() replaces state.json by renaming. A lock on
    // state.json would stay with the old file and would not exclude a process that opens the new
    // one.
    lock_fd_ = ::open((dir_ / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until another process handling a request lets go, so reading, changing and saving
    // form one unit.
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    std::ifstream in(dir_ / "state.json");
    json stored = nullptr;
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      // With exceptions turned off, broken text yields a discarded value. That is not an object,
      // so a damaged file is treated like a missing one and the seed applies.
      stored = json::parse(text.str(), nullptr, false);
    }
    state_ = fresh_state();
    if (stored.is_object()) {
      // A merge patch removes members whose patch value is null, so a stored null
      // "connection_mode" or "google_account" vanishes here and reads as null again through
      // operator[]. Arrays are replaced whole, which keeps the nulls inside stored alerts.
      state_.merge_patch(stored);
    } else {
      state_.merge_patch(seed);
      // A seed may say only that the device is enrolled; the identity and server that connect()
      // would have set are filled in here.
      if (state_["enrolled"] == true && state_["sensor_id"] == "") state_["sensor_id"] = random_uuid();
      if (state_["enrolled"] == true && state_["server_url"] == "") {
        state_["server_url"] = "https://" + std::string(halvenor::build::web_console_host);
      }
      // Forces a save even for a read-only request. Without it the random "seed" and sensor id
      // would differ on the next call, and the figures and scopes with them.
      changed_ = true;
    }
  }
  // Saves before closing, since closing the descriptor releases the lock and the next process may
  // read at once.
  ~StateFile() {
    if (changed_) save();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  json& state() { return state_; }
  const fs::path& directory() const { return dir_; }
  // Marks the state for saving when this object is destroyed. Changes made through state() without
  // this call last only for the current request.
  void touch() { changed_ = true; }

 private:
  // Writes a sibling file and renames it over state.json, so a process that dies halfway leaves
  // the previous state readable. Both names must be in the same folder for the rename to replace
  // the file in one step.
  void save() {
    fs::path tmp = dir_ / ("state.json." + std::to_string(::getpid()));
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << state_.dump(2) << '\n';
      // A failure seen here leaves the old state.json untouched.
      if (!out) return;
    }
    // The inner block has closed the stream by now, so its buffer was written out before the
    // rename.
    std::error_code ec;
    fs::rename(tmp, dir_ / "state.json", ec);
  }

  fs::path dir_;
  int lock_fd_ = -1;
  json state_;
  bool changed_ = false;
};

// Cuts a link down to scheme, host and optional port, and returns an empty string for anything it
// does not accept. Only lowercase "http" and "https" pass.
std::string server_origin(std::string_view link) {
  std::size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view s = link.substr(0, scheme);
  if (s != "https" && s != "http") return {};
  // Steps over "://": for "https" the scheme ends at 5, so the host starts at 8.
  std::size_t host_start = scheme + 3;
  std::size_t end = link.find_first_of("/?#", host_start);
  std::string_view host = link.substr(host_start, end == std::string_view::npos ? link.npos : end - host_start);
  // An "@" would mean user details in front of the host, making the text before it look like the
  // server's name.
  if (host.empty() || host.find('@') != std::string_view::npos || host.find(' ') != std::string_view::npos) {
    return {};
  }
  return std::string(link.substr(0, host_start)) + std::string(host);
}

// "acme.example.test" → "Acme"; a link may also name the organization with "org=".
std::string organization_name(std::string_view link, std::string_view origin) {
  // The value runs to the next "&" or to the end of the link. An empty value falls through to the
  // name taken from the host.
  if (std::size_t org = link.find("org="); org != std::string_view::npos) {
    std::string_view v = link.substr(org + 4);
    v = v.substr(0, v.find('&'));
    if (!v.empty()) {
      std::string name;
      // Only "+" is decoded, to a space; percent escapes stay as they are.
      for (char c : v) name.push_back(c == '+' ? ' ' : c);
      return name;
    }
  }
  // Expects an origin made by server_origin that is not empty, since it relies on "://" being
  // present. The caller refuses an empty origin before it gets here.
  std::string_view host = origin.substr(origin.find("://") + 3);
  std::string word(host.substr(0, host.find_first_of(".:")));
  // 32 is the distance between lower and upper case in ASCII; other first characters, such as
  // digits, are left alone.
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word.empty() ? "Your organization" : word;
}

// A credit amount as the service writes it: a decimal text of exact millionths, without a
// sign, leading zeros or trailing zero decimals ("12.5", "0", "189.25").
std::string credit_text(std::uint64_t millionths) {
  // 12'500'000 gives "12" and a fraction of 500000, which is trimmed to "12.5". A fraction of zero
  // adds no decimal point at all.
  std::string text = std::to_string(millionths / 1'000'000);
  if (const std::uint64_t fraction = millionths % 1'000'000; fraction != 0) {
    std::string decimals = std::to_string(fraction);
    // Restores the leading zeros that to_string drops: 1'050'000 leaves 50000, padded to "050000"
    // and trimmed to "05", so the text is "1.05" and not "1.5". The trimming loop ends because the
    // fraction is not zero.
    decimals.insert(0, 6 - decimals.size(), '0');
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return text;
}

// The first instant of the UTC month `offset` months after the one holding `t`.
std::time_t month_start(std::time_t t, int offset) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // The month may run past December: timegm carries month 12 over into January of the next year.
  tm.tm_mon += offset;
  return ::timegm(&tm);
}

constexpr std::uint64_t kCredit = 1'000'000;  // millionths in one credit
// One hundredth of a credit, 10'000 millionths; the generated amounts are multiples of it.
constexpr std::uint64_t kCent = kCredit / 100;

json time_or_null(const std::optional<std::time_t>& t) { return t ? json(iso_time(*t)) : json(nullptr); }

// The connection's credit account. The free plans' allowance is exactly used + reserved +
// available, as the page checks before it shows anything.
struct Credits {
  std::string plan;    // "free" or "paid"
  std::string policy;  // "anonymous_trial", "google_weekly", or empty for the paid plan
  std::uint64_t used = 0, reserved = 0, available = 0;
  std::time_t starts_at = 0;
  std::optional<std::time_t> resets_at;
  // Summed instead of stored, so the total cannot drift from its parts. credits() sets "available"
  // as the remainder, which makes this 50 or 200 credits for the free policies and 10000 for the
  // paid plan.
  std::uint64_t allowance() const { return used + reserved + available; }
};

// Lives for one request and must not outlive its StateFile, to which it holds references. The time
// is taken once, so the timestamps within a reply agree.
class Device {
 public:
  Device(StateFile& file, std::time_t now) : file_(file), s_(file.state()), now_(now) {}

  json handle(const std::string& action, const json& params);

 private:
  bool enrolled() const { return s_["enrolled"] == true; }
  std::string mode() const {
    return s_["connection_mode"].is_string() ? s_["connection_mode"].get<std::string>() : "";
  }
  // A fingerprint of the current connection. The alert list hands it out and the actions that mark
  // alerts demand it back, so marks made against an earlier server or sensor are refused.
  std::string alert_scope() const {
    return sha256_hex(s_["server_url"].get<std::string>() + "|" + s_["sensor_id"].get<std::string>());
  }
  fs::path agent_config(const Agent& a) const {
    return file_.directory() / "agents" / a.id / a.config_file;
  }

  json hooks() const;
  json telemetry() const;
  // Both of these modes count as personal here, whichever credit plan credits() picks for them.
  bool free_type() const { return mode() == "free" || mode() == "api_key"; }
  Credits credits() const;
  json credits_summary() const;
  // The prefix keeps this scope different from alert_scope() for the same server and sensor, so
  // one cannot be passed for the other.
  std::string rororid_scope() const {
    return sha256_hex("rororid|" + s_["server_url"].get<std::string>() + "|" + s_["sensor_id"].get<std::string>());
  }
  json rororid_summary() const;
  json rororid_configure(const json& params);
  json cloud_protection() const;
  json status() const;
  json connect(const std::string& mode, const std::string& server_url);
  json seed_alerts() const;
  json proxy_status() const;
  json setup();
  json local_runtime(const std::string& action, const json& params);
  json runtime_state() const;

  StateFile& file_;
  // Because this is a reference to a mutable object, const methods still reach the operator[] that
  // creates a null for an absent key. They depend on that for the keys that loading removes.
  json& s_;
  std::time_t now_;
};

json Device::hooks() const {
  json hooks = json::object();
  const bool setup = s_["setup_done"] == true;
  for (const Agent& a : kAgents) {
    const bool enabled = s_["guardrails"].value(a.id, true);
    // Three conditions must hold: the agent is present, setup has run since the last connection,
    // and its guardrail is switched on. A switched-off agent that is present shows as opted out
    // instead.
    const bool installed = a.detected && setup && enabled;
    json h = {{"available", a.detected},
              {"installed", installed},
              {"current", installed},
              {"partial", false},
              {"trusted", true},
              {"opted_out", a.detected && !enabled},
              {"disabled", false},
              {"approval_pending", false},
              {"config_exists", a.detected},
              {"control_events", a.detected ? json{"UserPromptSubmit", "PreToolUse", "PostToolUse"}
                                            : json::array()}};
    if (a.detected) h["config_path"] = agent_config(a).string();
    hooks[a.id] = std::move(h);
  }
  return hooks;
}

json Device::telemetry() const {
  const bool setup = s_["setup_done"] == true;
  // Whole minutes since connecting drive the counters: after 10 minutes they show 70 received, 70
  // forwarded and 30 processed locally. Before enrollment the stored start is 0, so the value is
  // meaningless and the lines below report 0 instead.
  const std::uint64_t minutes = static_cast<std::uint64_t>(now_ - s_["enrolled_at"].get<std::time_t>()) / 60;
  json t = {{"enabled", true},
            {"last_error", ""},
            {"queue_depth", 0},
            {"received", enrolled() ? minutes * 7 : 0},
            {"forwarded", enrolled() ? minutes * 7 : 0},
            {"processed_locally", enrolled() ? minutes * 3 : 0},
            {"authentication_failed", false},
            {"authentication_clients", json::array()}};
  // The key names are built from the agent's id, for example "codex_installed". They follow setup
  // alone and ignore the guardrail switches.
  for (const char* id : {"codex", "claude"}) {
    const std::string p(id);
    t[p + "_available"] = true;
    t[p + "_opted_out"] = false;
    t[p + "_current"] = setup;
    t[p + "_installed"] = setup;
  }
  return t;
}

// Derives the account from the stored seed, so the same device shows the same use on every call.
// The unsigned subtractions depend on the limits: use is at most 39.99 credits and reserved at
// most 1.49, together 41.48, below the smallest allowance of 50. Raising either range could wrap
// "available" to a huge number.
Credits Device::credits() const {
  const std::uint64_t seed = s_["seed"].get<std::uint64_t>();
  const bool google = s_["google_account"].is_object();
  Credits c;
  // Whole cents of a credit, so that the figures read like the service's.
  c.used = mix(seed) % 4000 * kCent;
  // An API key alone is on the paid plan; linking a Google account moves it to the free weekly
  // one. Organization connections take the paid branch.
  if (mode() == "free" || (mode() == "api_key" && google)) {
    c.plan = "free";
    // The seed plus one gives a figure unrelated to the use above, yet still repeatable.
    c.reserved = mix(seed + 1) % 150 * kCent;
    if (google) {
      c.policy = "google_weekly";
      // 604800 seconds are one week. Rounding down from the epoch, which was a Thursday, makes
      // every week start on Thursday at 00:00 UTC.
      c.starts_at = now_ - now_ % 604800;
      c.resets_at = c.starts_at + 604800;
      c.available = 200 * kCredit - c.used - c.reserved;
    } else {
      // The one-time starter allowance runs from the connection on.
      c.policy = "anonymous_trial";
      // The earlier of the two keeps the start out of the future if the clock has been set back
      // since connecting. No reset time is set, so replies show null.
      c.starts_at = std::min(now_, s_["enrolled_at"].get<std::time_t>());
      c.available = 50 * kCredit - c.used - c.reserved;
    }
  } else {
    c.plan = "paid";
    // At most 39.99 times 60, or 2399.40 credits, well inside the 10000 from which it is
    // subtracted.
    c.used *= 60;
    c.starts_at = month_start(now_, 0);
    c.resets_at = month_start(now_, 1);
    c.available = 10000 * kCredit - c.used;
  }
  return c;
}

json Device::credits_summary() const {
  const Credits c = credits();
  json reply = {{"sensor_id", s_["sensor_id"]}, {"server_url", s_["server_url"]}, {"plan", c.plan}};
  // The paid plan leaves the key out entirely instead of sending an empty text.
  if (!c.policy.empty()) reply["policy"] = c.policy;
  reply["usage"] = {{"status", c.available == 0 ? "exhausted" : "active"},
                    {"checked_at", iso_time(now_)},
                    {"used", credit_text(c.used)},
                    {"available", credit_text(c.available)},
                    {"allowance", credit_text(c.allowance())},
                    {"reserved", credit_text(c.reserved)},
                    {"starts_at", iso_time(c.starts_at)},
                    {"resets_at", time_or_null(c.resets_at)}};
  return reply;
}

// Personal connections keep their inventory on this device and may have its assets checked
// automatically, on the connection's own credits; organization inventories are reviewed by
// the organization instead.
json Device::rororid_summary() const {
  // The inventory itself depends on whether the connection is personal, and only then does the
  // reply carry "assessments"; a client must expect that key to be absent.
  const bool local = free_type();
  json reply = rororid_inventory(local, now_);
  reply["supported"] = true;
  reply["sensor_id"] = s_["sensor_id"];
  reply["server_url"] = s_["server_url"];
  reply["scope"] = rororid_scope();
  if (local) {
    const Credits c = credits();
    const bool enabled = s_["rororid_checks"] == true;
    // The charge is rounded down to whole cents of a credit: a use of 12.34 is 12'340'000, a tenth
    // is 1'234'000, and dividing and multiplying by 10'000 leaves 1'230'000, shown as "1.23".
    reply["assessments"] = {
        {"enabled", enabled},
        {"state", enabled ? "idle" : "disabled"},
        {"billing", {{"status", c.available == 0 ? "exhausted" : "active"},
                     {"available", credit_text(c.available)},
                     {"reserved", credit_text(c.reserved)},
                     {"used", credit_text(c.used)},
                     {"resets_at", time_or_null(c.resets_at)},
                     {"checked_at", iso_time(now_)}}},
        // A tenth of the account's use went to these checks.
        {"usage", {{"credits_charged", credit_text(c.used / 10 / kCent * kCent)},
                   {"credits_reserved", "0"},
                   {"unknown_attempts", 0}}}};
  }
  return reply;
}

json Device::rororid_configure(const json& params) {
  if (!enrolled() || !free_type()) return refuse("Automatic checks are not available for this connection.");
  // The caller must send back the scope from its last summary, so a switch meant for one
  // connection cannot land on another.
  if (text_param(params, "scope") != rororid_scope()) {
    return refuse("The inventory changed. Refresh it and try again.");
  }
  const auto automatic = params.find("automatic");
  // Only a real JSON boolean is accepted; 1 or "true" is refused and the setting stays as it was.
  if (automatic == params.end() || !automatic->is_boolean()) return refuse("Choose whether to run automatic checks.");
  s_["rororid_checks"] = *automatic;
  file_.touch();
  return ok({{"scope", rororid_scope()}, {"enabled", *automatic}, {"state", *automatic == true ? "idle" : "disabled"}});
}

json Device::cloud_protection() const {
  const bool personal = free_type();
  // Here "checked_at" is a number of epoch seconds, rounded down to the minute, while "reset_at"
  // is ISO text. The latter is null for organizations and for the starter allowance.
  return {{"schema_version", 1},
          {"state", "active"},
          {"checked_at", now_ - now_ % 60},
          {"guardrail_configured", true},
          {"guardrail_available", true},
          {"credit_status", personal ? "active" : "disabled"},
          {"credits_per_usd", "100"},
          {"reset_at", personal ? time_or_null(credits().resets_at) : json(nullptr)}};
}

// Builds the snapshot that several actions return after changing state, so those handlers must
// finish their edits before calling it.
json Device::status() const {
  const std::string version(halvenor::build::version);
  json st = {
      {"enrolled", enrolled()},
      {"version", version},
      {"service_version", version},
      {"foreground", false},
      {"disabled", false},
      {"settings_stale", false},
      {"hooks", hooks()},
      {"telemetry", telemetry()},
      {"network_proxy", {{"mode", s_["proxy"]["mode"]}, {"url", s_["proxy"]["url"]}}},
  };
  // Without a connection the service is reported as stopped whatever "service_running" holds, and
  // the identity keys are left out.
  if (!enrolled()) {
    st["running"] = false;
    st["service"] = {{"status", "stopped"}, {"running", false}, {"installed", true}};
    return st;
  }
  const bool running = s_["service_running"] == true;
  st["running"] = running;
  st["service"] = {{"status", running ? "running" : "stopped"}, {"running", running}, {"installed", true}};
  st["connection_mode"] = s_["connection_mode"];
  st["sensor_id"] = s_["sensor_id"];
  st["server_url"] = s_["server_url"];
  if (!s_["tenant_name"].get<std::string>().empty()) st["tenant_name"] = s_["tenant_name"];
  if (s_["google_account"].is_object()) st["google_account"] = s_["google_account"];
  // Rounded down to the half minute, so the time moves forward in 30-second steps instead of on
  // every call.
  st["heartbeat"] = {{"last_success_at", iso_time(now_ - now_ % 30)}, {"error", ""}};
  st["activity"] = {{"last_error", ""}, {"queue_depth", 0}};
  st["cloud_protection"] = cloud_protection();
  return st;
}

json Device::seed_alerts() const {
  // The alert's id comes from the sensor id, so reconnecting the same sensor yields the same
  // alert. The sensor id must therefore be set first, as connect() does.
  const std::string base = s_["sensor_id"].get<std::string>();
  return json::array({
      {{"id", uuid_from(base + "/alert/1")},
       {"title", "Update your coding agent"},
       {"message", "A security fix is available for Codex. Update it before your next session."},
       {"created_at", iso_time(now_)},
       {"expires_at", iso_time(now_ + 7 * 86400)},
       {"received_at", nullptr},
       {"acknowledged_at", nullptr},
       {"installed_version", "0.41.0"},
       {"required_version", "0.46.0"},
       {"command", "npm install -g @openai/codex@latest"},
       {"sender_name", "Security team"}},
  });
}

// The shared last step of every way to connect. Callers set the tenant name and Google account
// beforehand, because the status returned here already includes them.
json Device::connect(const std::string& connection_mode, const std::string& server_url) {
  s_["enrolled"] = true;
  s_["connection_mode"] = connection_mode;
  s_["server_url"] = server_url;
  // An existing sensor id survives a change of connection; a new one is drawn only when none is
  // stored.
  if (s_["sensor_id"].get<std::string>().empty()) s_["sensor_id"] = random_uuid();
  s_["enrolled_at"] = now_;
  // A new connection has to be set up again, so the hooks show as not installed until setup()
  // runs.
  s_["setup_done"] = false;
  s_["alerts"] = connection_mode == "organization" ? seed_alerts() : json::array();
  file_.touch();
  return ok(status());
}

json Device::proxy_status() const {
  const json& p = s_["proxy"];
  json out = {{"mode", p["mode"]}, {"url", p["url"]}, {"bypass", p["bypass"]},
              {"username", p["username"]}, {"password_saved", p["password_saved"]}};
  return out;
}

// Lists a step only for work it actually does: with the service running and setup done, a repeat
// call reports just "service.status", plus the forced failure if that is configured.
json Device::setup() {
  json steps = json::array();
  steps.push_back({{"step", "service.status"}, {"ok", true}});
  if (s_["service_running"] != true) {
    s_["service_running"] = true;
    steps.push_back({{"step", "service.start"}, {"ok", true}});
  }
  if (s_["setup_done"] != true) {
    steps.push_back({{"step", "telemetry.install"}, {"ok", true}, {"agents", {"codex", "claude"}}});
    json hooked = json::array();
    for (const Agent& a : kAgents) {
      // Uses the same test as hooks(), so the agents named in this step are the ones the status
      // then shows as installed.
      if (a.detected && s_["guardrails"].value(a.id, true)) hooked.push_back(a.id);
    }
    steps.push_back({{"step", "hooks.install"}, {"ok", true}, {"agents", hooked}});
    // Has to be set before status() is called below, or the reply would list the hooks as missing
    // right after installing them.
    s_["setup_done"] = true;
  }
  // A failed step does not fail the request: the reply stays "ok" and setup remains recorded as
  // done, so callers must look inside "steps".
  if (s_["local_runtime"].value("setup_fails", false)) {
    steps.push_back({{"step", "guardrails.policy"}, {"ok", false},
                     {"error", "The guardrail policy could not be written."}});
  }
  file_.touch();
  json st = status();
  st["steps"] = steps;
  st["restart_required"] = false;
  return ok(st);
}

json Device::runtime_state() const {
  const json& lr = s_["local_runtime"];
  const std::string docker = lr.value("docker", "");
  const std::string runtime = lr.value("runtime", "none");
  // The stored flag alone is not enough. After connecting to another server it is still true, but
  // the address no longer matches and this reports false.
  const bool connected = lr.value("connected", false) && enrolled() &&
                         s_["server_url"] == std::string(halvenor::build::local_dashboard);
  return {{"docker_ready", docker == "ready"},
          {"docker_action", docker == "missing" ? "install" : docker == "stopped" ? "start" : "none"},
          {"existing", runtime != "none"},
          {"managed", runtime == "managed"},
          {"connected", connected},
          {"message", docker == "ready" ? "" : lr.value("message", "")}};
}

// The local runtime's actions, each one step of the page's set-up against the pretend runtime.
json Device::local_runtime(const std::string& action, const json& params) {
  json& lr = s_["local_runtime"];
  // Checked before anything else, so a scenario can force a refusal of any action in this group,
  // including the plain check. The text stored under the action's name becomes the message.
  if (const json& fail = lr["fail"]; fail.is_object() && fail.contains(action) && fail[action].is_string()) {
    return refuse(fail[action].get<std::string>());
  }
  const std::string runtime = lr.value("runtime", "none");
  const bool docker_ready = lr.value("docker", "") == "ready";
  if (action == "local-runtime.check") return ok(runtime_state());
  if (action == "local-runtime.docker-setup") {
    const std::string docker = lr.value("docker", "");
    if (docker == "unavailable") return refuse("Docker cannot be set up automatically on this computer.");
    // With "docker_setup_fails" set, the reply is still "ok", but its "docker_ready" stays false;
    // that field is how a caller learns the outcome.
    if (docker != "ready" && !lr.value("docker_setup_fails", false)) lr["docker"] = "ready";
    file_.touch();
    return ok(runtime_state());
  }
  if (action == "local-runtime.dashboard") return ok({{"managed", false}});
  // From here on Docker has to be ready. The check, Docker setup and dashboard actions are
  // answered above because they must work without it.
  if (!docker_ready) return refuse("Docker is not running. Start Docker and try again.");
  if (action == "local-runtime.prepare") {
    // An existing or already managed runtime is kept, so preparing twice changes nothing.
    if (runtime == "none") lr["runtime"] = "managed";
    file_.touch();
    return ok(json::object());
  }
  // Placed after "prepare", the one action that may turn "none" into "managed".
  if (runtime == "none") return refuse("No local runtime exists on this computer yet.");
  if (action == "local-runtime.start") {
    lr["running"] = true;
    file_.touch();
    return ok(json::object());
  }
  // A managed runtime needs "prepare", then "start", then this. An existing one skips both and
  // needs its password, where a missing parameter is compared as an empty text.
  if (action == "local-runtime.connect") {
    // A runtime made by someone else is already running; joining it takes its password.
    if (runtime == "existing") {
      if (text_param(params, "password") != lr.value("password", "")) {
        return refuse("The local administrator password was not accepted.");
      }
    } else if (!lr.value("running", false)) {
      return refuse("The local runtime is not running. Retry setup.");
    }
    // This group's own flag and the tenant details are written before connect(), which returns a
    // finished status.
    lr["connected"] = true;
    s_["tenant_name"] = "Local runtime";
    s_["tenant_id"] = uuid_from(std::string(halvenor::build::local_dashboard));
    s_["google_account"] = nullptr;
    return connect("organization", std::string(halvenor::build::local_dashboard));
  }
  if (action == "local-runtime.credentials") {
    if (runtime != "managed") return refuse("This runtime was not created by Halvenor; sign in with its own account.");
    return ok({{"email", std::string(halvenor::build::local_admin)}, {"password", lr.value("dashboard_password", "")}});
  }
  return refuse("The sensor does not know the action \"" + action + "\".");
}

// Tries the action names in turn; each branch returns, and a name that matches none reaches the
// refusal at the end.
json Device::handle(const std::string& action, const json& params) {
  const std::string console = "https://" + std::string(halvenor::build::web_console_host);

  if (action == "status") return ok(status());

  if (action == "desktop.update.setup") {
    if (!enrolled()) return refuse("Connect this device before setting it up.");
    return setup();
  }

  if (action == "free.connect") {
    if (s_["free_rate_limited"] == true) {
      return refuse("Free setup is rate limited. Use an API key or try again later.");
    }
    s_["google_account"] = nullptr;
    s_["tenant_name"] = "";
    return connect("free", console);
  }
  if (action == "api-key.connect") {
    const std::string key = text_param(params, "api_key");
    // Length is the sole test, at least 8 bytes, and the key itself is not stored.
    if (key.size() < 8) return refuse("The API key was not accepted. Check the key and try again.");
    s_["tenant_name"] = "";
    return connect("api_key", console);
  }
  if (action == "enrollment.preview" || action == "enrollment.connect") {
    const std::string link = text_param(params, "link");
    const std::string origin = server_origin(link);
    if (origin.empty()) return refuse("This enrollment link is not valid. Ask your administrator for a new one.");
    // Derived from the origin alone, so preview and connect compute the same id without storing
    // anything in between.
    const std::string tenant_id = uuid_from(origin);
    const std::string name = organization_name(link, origin);
    if (action == "enrollment.preview") {
      return ok({{"tenant", {{"id", tenant_id}, {"name", name}}},
                 {"server_url", origin},
                 {"expires_at", iso_time(now_ + 7 * 86400)}});
    }
    // The caller repeats the id from the preview. A link to another server gives another id and is
    // refused, while a different path on the same server still matches.
    if (text_param(params, "tenant_id") != tenant_id) {
      return refuse("The organization changed since the preview. Paste the link again.");
    }
    s_["tenant_name"] = name;
    s_["tenant_id"] = tenant_id;
    s_["google_account"] = nullptr;
    return connect("organization", origin);
  }
  if (action == "google.start") {
    if (!enrolled() || (mode() != "free" && mode() != "api_key")) {
      return refuse("Connect to the free service before signing in with Google.");
    }
    // Starting again resets the count, so an approval from an earlier attempt does not carry over.
    s_["google_polls"] = 0;
    file_.touch();
    return ok({{"status", "pending"},
               {"verification_uri", console + "/device?user_code=HLVN-2048"},
               {"user_code", "HLVN-2048"},
               {"expires_in", 600}});
  }
  if (action == "google.poll") {
    // The first poll answers "pending" and the second, with the count at 2, "approved". The count
    // is saved because each request loads its state afresh.
    int polls = s_["google_polls"].get<int>() + 1;
    s_["google_polls"] = polls;
    file_.touch();
    return ok({{"status", polls >= 2 ? "approved" : "pending"}});
  }
  if (action == "google.connect") {
    if (s_["google_polls"].get<int>() < 2) return refuse("Finish signing in with Google in your browser first.");
    s_["google_account"] = {{"email", "developer@example.test"}};
    file_.touch();
    return ok(status());
  }

  if (action.starts_with("local-runtime.")) return local_runtime(action, params);

  if (action == "proxy.status") return ok(proxy_status());
  if (action == "proxy.test" || action == "proxy.save") {
    // Anything other than "manual", including a missing mode, is treated as a direct connection.
    const std::string m = text_param(params, "mode");
    const std::string url = text_param(params, "url");
    if (m == "manual" && !url.starts_with("http://") && !url.starts_with("https://")) {
      // A test reports a bad address as a successful reply whose data says "ok" false, whereas
      // saving refuses the whole request.
      if (action == "proxy.test") return ok({{"ok", false}, {"message", "The proxy URL must start with http:// or https://."}});
      return refuse("The proxy URL must start with http:// or https://.");
    }
    if (action == "proxy.test") {
      return ok({{"ok", true},
                 {"message", m == "manual" ? "The proxy answered and reached the Halvenor service."
                                           : "The Halvenor service is reachable without a proxy."}});
    }
    json& p = s_["proxy"];
    if (m == "manual") {
      const std::string user = text_param(params, "username");
      // Must be worked out before the assignment below, which overwrites the old user name and
      // flag through the same reference.
      const bool keep = user == p["username"] && p["password_saved"] == true;
      // Records only whether a password exists, not its text. Saving the same user without a
      // password keeps the flag, a new user without one clears it, and an empty user name clears
      // it always.
      p = {{"mode", "manual"}, {"url", url}, {"bypass", params.value("bypass", json::array())},
           {"username", user}, {"password_saved", !user.empty() && (params.contains("password") || keep)}};
    } else {
      p = {{"mode", "direct"}, {"url", ""}, {"bypass", json::array()}, {"username", ""}, {"password_saved", false}};
    }
    file_.touch();
    return ok(proxy_status());
  }

  if (action == "usage.summary") {
    // A value that is not a number makes the JSON library throw, which handle_request turns into a
    // refusal.
    int days = params.value("days", 30);
    return ok(usage_summary(s_, days, now_));
  }
  if (action == "guardrails.summary") {
    if (!enrolled()) return ok({{"supported", false}});
    json g = guardrails_summary(s_, params.value("days", 1), now_);
    g["sensor_id"] = s_["sensor_id"];
    g["server_url"] = s_["server_url"];
    return ok(g);
  }
  if (action == "guardrails.denials") {
    if (!enrolled()) return ok({{"supported", false}});
    return ok({{"supported", true}, {"sensor_id", s_["sensor_id"]}, {"server_url", s_["server_url"]},
               {"scope", alert_scope()}, {"review_version", 1}, {"items", json::array()},
               {"next_cursor", ""}});
  }
  // The denial list is always empty, so there is no stored check that these two could find.
  if (action == "guardrails.check" || action == "guardrails.review") {
    return refuse("That check is no longer stored on this device.");
  }
  if (action == "guardrails.configure" || action == "guardrails.configuration") {
    const Agent* agent = find_agent(text_param(params, "agent"));
    if (agent == nullptr) return refuse("Unknown coding agent.");
    if (action == "guardrails.configuration") {
      // Opening the configuration needs a detected agent, but switching its guardrail below does
      // not.
      if (!agent->detected) return refuse("This coding agent is not installed on this computer.");
      fs::path path = agent_config(*agent);
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (!fs::exists(path, ec)) std::ofstream(path) << "# Halvenor guardrail hooks\n";
      return ok({{"path", path.string()}});
    }
    // Leaving out "enabled" switches the guardrail on.
    s_["guardrails"][agent->id] = params.value("enabled", true);
    file_.touch();
    return ok(status());
  }

  if (action == "alerts.list") {
    if (!enrolled() || mode() != "organization") return ok({{"supported", false}, {"items", json::array()}});
    return ok({{"supported", true}, {"server_url", s_["server_url"]}, {"sensor_id", s_["sensor_id"]},
               {"scope", alert_scope()}, {"items", s_["alerts"]}});
  }
  if (action == "alerts.received" || action == "alerts.acknowledge") {
    if (!enrolled() || text_param(params, "scope") != alert_scope()) {
      return refuse("The alert inbox changed. Refresh it and try again.");
    }
    // Brings both actions to one list: many ids for "received", a single one for "acknowledge".
    json ids = action == "alerts.received" ? params.value("ids", json::array())
                                           : json::array({text_param(params, "id")});
    json items = json::array();
    for (json& alert : s_["alerts"]) {
      // Walking the stored alerts instead of the ids means that unknown ids are skipped silently
      // and a repeated id yields one item.
      if (std::find(ids.begin(), ids.end(), alert["id"]) == ids.end()) continue;
      // The first time is kept, so repeating the call returns the same answer. Acknowledging an
      // alert also marks it as received if nothing did so before.
      if (alert["received_at"].is_null()) alert["received_at"] = iso_time(now_);
      json item = {{"alert_id", alert["id"]}, {"received_at", alert["received_at"]}};
      if (action == "alerts.acknowledge") {
        if (alert["acknowledged_at"].is_null()) alert["acknowledged_at"] = iso_time(now_);
        item["acknowledged_at"] = alert["acknowledged_at"];
      }
      items.push_back(item);
    }
    file_.touch();
    return ok({{"items", items}});
  }

  if (action == "credits.summary") {
    if (!enrolled()) return refuse("Connect this device to see its credits.");
    return ok(credits_summary());
  }
  if (action == "free.usage") {
    // Between 0 and 39, fixed by the stored seed, and 0 before enrollment.
    return ok({{"used", enrolled() ? mix(s_["seed"].get<std::uint64_t>()) % 40 : 0}, {"allowance", 200}});
  }
  if (action == "rororid.summary") {
    if (!enrolled()) return refuse("Connect this device to see its inventory.");
    return ok(rororid_summary());
  }
  // Does its own enrollment check, so none is needed here.
  if (action == "rororid.configure") return rororid_configure(params);

  if (action == "desktop.remove" || action == "desktop.resume" || action == "desktop.trash") {
    return refuse("Use the Linux installation procedure to remove Halvenor.");
  }
  return refuse("The sensor does not know the action \"" + action + "\".");
}

}  // namespace

// Always UTC, which is what the literal "Z" promises: 0 gives "1970-01-01T00:00:00Z". The 20
// characters and the terminator fit the buffer.
std::string iso_time(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string iso_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The SplitMix64 step: a fixed, one-to-one scrambling in which neighbouring inputs give unrelated
// results. Unsigned overflow is part of it. Changing a constant would change every figure derived
// from a stored seed.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Turns any parsed JSON value into a reply. The shape is checked before the state is opened, so a
// request without an action neither waits for the lock nor creates files.
json handle_request(const json& request, const json& seed) {
  if (!request.is_object() || !request.contains("action") || !request["action"].is_string()) {
    return refuse("The request names no action.");
  }
  const std::string action = request["action"].get<std::string>();
  json params = request.value("params", json::object());
  // Handlers look keys up directly, so null, a list or any other shape is replaced by an empty
  // object.
  if (!params.is_object()) params = json::object();
  // The removal request carries its flag beside the action.
  if (request.contains("delete_data")) params["delete_data"] = request["delete_data"];
  try {
    // Declared before the Device that refers to it, and therefore destroyed after it. The save and
    // the release of the lock happen once the reply has been built.
    StateFile file(seed);
    Device device(file, ::time(nullptr));
    return device.handle(action, params);
  } catch (const std::exception& e) {
    // By now the StateFile has been destroyed, so the lock is free, and edits that were not yet
    // marked with touch() are gone unless the state was already due for saving.
    return refuse(std::string("The stand-in sensor failed: ") + e.what() + ".");
  }
}

}  // namespace standin
